// The SFTP version 3 client: request encoding, reply parsing and waits that never hold the I/O mutex.

#include "files/sftp_client.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>

#include "quorvane/base/shell.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/remote_link/transport.hpp"

namespace quorvane::remote_link {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

enum : std::uint8_t {
    FXP_INIT = 1,
    FXP_VERSION = 2,
    FXP_OPEN = 3,
    FXP_CLOSE = 4,
    FXP_READ = 5,
    FXP_WRITE = 6,
    FXP_LSTAT = 7,
    FXP_FSTAT = 8,
    FXP_SETSTAT = 9,
    FXP_FSETSTAT = 10,
    FXP_OPENDIR = 11,
    FXP_READDIR = 12,
    FXP_REMOVE = 13,
    FXP_MKDIR = 14,
    FXP_RMDIR = 15,
    FXP_REALPATH = 16,
    FXP_STAT = 17,
    FXP_RENAME = 18,
    FXP_STATUS = 101,
    FXP_HANDLE = 102,
    FXP_DATA = 103,
    FXP_NAME = 104,
    FXP_ATTRS = 105,
    FXP_EXTENDED = 200,
    FXP_EXTENDED_REPLY = 201,
};

constexpr std::uint32_t SFTP_VERSION = 3;
constexpr std::uint32_t ATTR_SIZE = 0x1;
constexpr std::uint32_t ATTR_UID_GID = 0x2;
constexpr std::uint32_t ATTR_PERMISSIONS = 0x4;
constexpr std::uint32_t ATTR_TIMES = 0x8;
constexpr std::uint32_t ATTR_EXTENDED = 0x80000000u;
constexpr std::uint32_t STATUS_OK = 0;
constexpr std::uint32_t STATUS_EOF = 1;
// Larger than any reply a server sends for the requests made here.
constexpr std::size_t MAX_PACKET = 1u << 20;
// Longest single wait before the link, and whether to stop, are looked at again.
constexpr auto WAIT_SLICE = 1s;
// Bytes of stray text before the version reply that an error shows.
constexpr std::size_t STRAY_TEXT_SHOWN = 60;

void put_u32(std::string& out, std::uint32_t v) {
    const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    out.append(bytes, 4);
}

void put_u64(std::string& out, std::uint64_t v) {
    put_u32(out, static_cast<std::uint32_t>(v >> 32));
    put_u32(out, static_cast<std::uint32_t>(v));
}

void put_string(std::string& out, std::string_view s) {
    put_u32(out, static_cast<std::uint32_t>(s.size()));
    out.append(s);
}

// Reads the fields of a reply body in order.
class Cursor {
public:
    explicit Cursor(std::string_view data) : data_(data) {}
    std::uint32_t u32() {
        need(4);
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(data_[pos_++]);
        return v;
    }
    std::uint64_t u64() {
        const std::uint64_t high = u32();
        return (high << 32) | u32();
    }
    std::size_t left() const { return data_.size() - pos_; }
    std::string_view string() {
        const std::uint32_t n = u32();
        need(n);
        auto s = data_.substr(pos_, n);
        pos_ += n;
        return s;
    }
    bool empty() const { return pos_ >= data_.size(); }
    std::size_t rest() const { return data_.size() - pos_; }
    // Passes over one attributes structure.
    void skip_attributes() {
        const std::uint32_t flags = u32();
        if (flags & ATTR_SIZE) u64();
        if (flags & ATTR_UID_GID) u64();
        if (flags & ATTR_PERMISSIONS) u32();
        if (flags & ATTR_TIMES) u64();
        if (flags & ATTR_EXTENDED)
            for (std::uint32_t x = u32(); x > 0; --x) {
                string();
                string();
            }
    }

private:
    void need(std::size_t n) const {
        if (data_.size() - pos_ < n) throw SftpError("Malformed SFTP reply.");
    }
    std::string_view data_;
    std::size_t pos_ = 0;
};

// The error a status reply stands for.
SftpError status_error(const SftpClient::Reply& reply, std::string_view what) {
    Cursor c(reply.body);
    const std::uint32_t code = c.u32();
    std::string text = c.empty() ? std::string() : std::string(c.string());
    if (text.empty()) text = "SFTP status " + std::to_string(code);
    return SftpError(std::string(what) + ": " + text, code);
}

// The size and mode an attributes reply reports, each none when it reports none.
SftpClient::Attributes attributes_of(const SftpClient::Reply& reply, std::string_view what) {
    if (reply.type != FXP_ATTRS) throw SftpError(std::string(what) + ": unexpected SFTP reply.");
    Cursor c(reply.body);
    SftpClient::Attributes out;
    const std::uint32_t flags = c.u32();
    if (flags & ATTR_SIZE) out.size = c.u64();
    if (flags & ATTR_UID_GID) {
        out.uid = c.u32();
        c.u32();  // gid
    }
    if (flags & ATTR_PERMISSIONS) out.permissions = c.u32();
    if (flags & ATTR_TIMES) {
        c.u32();  // atime
        out.mtime = c.u32();
    }
    return out;
}

// The link count in a listing's long name, "ls -l" style: a ten-letter mode,
// then the count. None for any other shape (a server may write anything there).
std::optional<std::uint32_t> links_in_long_name(std::string_view long_name) {
    constexpr std::size_t MODE_LETTERS = 10;
    constexpr std::size_t MOST_DIGITS = 9;
    if (long_name.size() <= MODE_LETTERS || long_name[MODE_LETTERS] != ' ') return std::nullopt;
    std::size_t at = long_name.find_first_not_of(' ', MODE_LETTERS);
    if (at == std::string_view::npos) return std::nullopt;
    std::uint32_t links = 0;
    std::size_t digits = 0;
    for (; at < long_name.size() && long_name[at] >= '0' && long_name[at] <= '9'; ++at, ++digits) {
        if (digits == MOST_DIGITS) return std::nullopt;
        links = links * 10 + static_cast<std::uint32_t>(long_name[at] - '0');
    }
    if (digits == 0 || at >= long_name.size() || long_name[at] != ' ') return std::nullopt;
    return links;
}

// A name that stands for one entry of its folder: a listed "../x", "a/b",
// "" or a name with NUL in it would lead a caller that joins it to the
// folder's path somewhere else.
bool one_component(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// The entries of a name reply, "." and ".." left out; names that are not a
// single path component go to listing.refused instead.
void append_names(const SftpClient::Reply& reply, std::string_view what, SftpClient::DirListing& listing) {
    if (reply.type != FXP_NAME) throw SftpError(std::string(what) + ": unexpected SFTP reply.");
    Cursor c(reply.body);
    for (std::uint32_t n = c.u32(); n > 0; --n) {
        SftpClient::DirEntry entry;
        entry.name = std::string(c.string());
        c.string();  // the long listing, for people only
        const std::uint32_t flags = c.u32();
        if (flags & ATTR_SIZE) entry.size = c.u64();
        if (flags & ATTR_UID_GID) {
            entry.uid = c.u32();
            c.u32();  // gid
        }
        if (flags & ATTR_PERMISSIONS) entry.permissions = c.u32();
        if (flags & ATTR_TIMES) {
            c.u32();
            entry.mtime = c.u32();
        }
        if (flags & ATTR_EXTENDED)
            for (std::uint32_t x = c.u32(); x > 0; --x) {
                c.string();
                c.string();
            }
        if (entry.name == "." || entry.name == "..") continue;
        listing.name_bytes += entry.name.size();
        if (one_component(entry.name))
            listing.entries.push_back(std::move(entry));
        else
            listing.refused.push_back(std::move(entry.name));
    }
}

// What the server sent in place of its version reply: text that a shell
// start-up file printed before sftp-server ran (it goes down the same
// channel), or no SFTP at all.
SftpError not_sftp(std::string_view received) {
    // A packet length (under 16 MiB) starts with a zero byte; text does not.
    // Its first line is shown (the protocol's first packet may follow).
    if (!received.empty() && received.front() == '\0')
        return SftpError("the server's SFTP subsystem did not answer with an SFTP version reply");
    const std::string_view line = received.substr(0, received.find_first_of(std::string_view("\r\n\0", 3)));
    std::string shown(line.substr(0, STRAY_TEXT_SHOWN));
    if (line.size() > STRAY_TEXT_SHOWN) shown += "...";
    return SftpError(
        "the server's shell start-up printed text before the SFTP protocol started (" + quoted_form(shown) +
        "); make it print nothing for non-interactive logins");
}

// The words held_in's shell says before the SFTP server takes the channel,
// or in its place.
constexpr std::string_view HELD_STARTS = "@qvsftp", HELD_NO_FOLDER = "@qvsftp-nocd", HELD_NO_SERVER = "@qvsftp-none";
// The longest word the shell says.
constexpr std::size_t HELD_WORD_LIMIT = 16;

// The shell of held_in: it enters the folder, finds the SFTP server that
// the server's sshd configuration names (QUORVANE_SFTP_SERVER, when the
// login's environment has it, in its place; internal-sftp lives only inside
// sshd, so its options go to the sftp-server program; none named, none
// started), says its word and becomes that server, which gets the channel
// as the subsystem would: stdin and stdout.
std::string held_start_command(const std::string& folder) {
    return remote_sh_line(
        "exec 2>/dev/null; cd -P -- " + shell_quote(folder) + " || { echo " + std::string(HELD_NO_FOLDER) +
        "; exit 0; }; s=${QUORVANE_SFTP_SERVER-}; "
        "if [ -z \"${QUORVANE_SFTP_SERVER+set}\" ]; then s=$(cat /etc/ssh/sshd_config.d/*.conf /etc/ssh/sshd_config "
        "2>/dev/null | sed -n "
        "'s/^[[:space:]]*[Ss][Uu][Bb][Ss][Yy][Ss][Tt][Ee][Mm][[:space:]][[:space:]]*sftp[[:space:]][[:space:]]*//p' "
        "| head -n 1); fi; "
        "set -f; set -- $s; set +f; p=${1-}; [ $# -gt 0 ] && shift; "
        "if [ \"$p\" = internal-sftp ]; then p=; for c in /usr/lib/openssh/sftp-server "
        "/usr/libexec/openssh/sftp-server /usr/lib/ssh/sftp-server /usr/libexec/ssh/sftp-server "
        "/usr/libexec/sftp-server /usr/local/libexec/sftp-server /usr/lib/sftp-server; do "
        "if [ -f \"$c\" ] && [ -x \"$c\" ]; then p=$c; break; fi; done; fi; "
        "case $p in /*) if [ -f \"$p\" ] && [ -x \"$p\" ]; then echo " + std::string(HELD_STARTS) +
        "; exec \"$p\" \"$@\"; fi ;; esac; echo " + std::string(HELD_NO_SERVER));
}

// held_in's shell said no SFTP server follows, or an SFTP server answered
// without it (the login forced to SFTP, in some other folder).
struct NotHeld {};

std::string body_of(std::initializer_list<std::string_view> strings) {
    std::string body;
    for (auto s : strings) put_string(body, s);
    return body;
}

}  // namespace

SftpClient::SftpClient(std::shared_ptr<Transport> transport, std::function<bool()> stop)
    : SftpClient(std::move(transport), std::move(stop), nullptr) {}

std::unique_ptr<SftpClient> SftpClient::held_in(std::shared_ptr<Transport> transport, const std::string& folder,
                                                std::function<bool()> stop) {
    const std::string command = held_start_command(folder);
    std::unique_ptr<SftpClient> client;
    try {
        client.reset(new SftpClient(std::move(transport), std::move(stop), &command));
    } catch (const NotHeld&) {
        return nullptr;
    }
    // The server's own account of where it stands: getcwd, links resolved.
    client->held_folder_ = client->realpath(".");
    return client;
}

SftpClient::SftpClient(std::shared_ptr<Transport> transport, std::function<bool()> stop,
                       const std::string* held_command)
    : transport_(std::move(transport)), stop_(std::move(stop)) {
    if (!transport_) throw SftpError("");
    quiet_limit_ = std::chrono::seconds(std::max(transport_->call_timeout_seconds(), 1L));
    wake_fd_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake_fd_) throw_errno("eventfd");
    try {
        channel_ = transport_->open_raw_session_channel();
    } catch (const NoAnswer& e) {
        throw SftpError::no_answer(e.what());
    } catch (const LibsshError& e) {
        throw SftpError(e.what());
    }
    start_on_channel(held_command);
    held_start_ = awaiting_held_word_ = held_command != nullptr;
    try {
        // Sent at once: the shell reads nothing, so the server finds it waiting.
        std::string init;
        put_u32(init, 5);
        init.push_back(static_cast<char>(FXP_INIT));
        put_u32(init, SFTP_VERSION);
        try {
            send_bytes(init);
        } catch (const SftpError&) {
            // A held start whose program would not start may have ended the
            // channel before the INIT went: what its shell said, read below,
            // tells which it was.
            if (!held_start_ || !ended_by_server()) throw;
        }
        wait_until([this] { return version_.has_value(); });
        parse_version();
    } catch (...) {
        close_channel();
        throw;
    }
}

void SftpClient::start_on_channel(const std::string* command) {
    // The server's answer is waited for without the I/O mutex, and no longer
    // than any other wait here: on a link that has stopped answering, the
    // keepalive must still probe it (and give it up), and this wait end.
    const auto limit = Clock::now() + quiet_limit_;
    std::string error;
    bool unanswered = false, refused = false;
    for (;;) {
        std::optional<Transport::Watcher> watcher;
        {
            auto io = transport_->io_for_check();
            if (transport_->closed()) {
                error = "The SSH transport is closed.";
                break;
            }
            // Asked again while pending, the library only looks for the reply.
            ssh_set_blocking(io.session(), 0);
            const int rc = command ? ssh_channel_request_exec(channel_, command->c_str())
                                   : ssh_channel_request_subsystem(channel_, "sftp");
            ssh_set_blocking(io.session(), 1);
            if (rc == SSH_OK) return;
            if (rc == SSH_ERROR) {
                refused = transport_->is_active();
                error = refused ? "the server offers no SFTP subsystem (" + io.error() + ")" : io.error();
                break;
            }
            watcher.emplace(*transport_);
        }
        if (!transport_->is_active()) {
            error = "The SSH transport is closed.";
            break;
        }
        if (Clock::now() >= limit) {
            error = "The server did not answer within " + std::to_string(quiet_limit_.count()) + " s.";
            unanswered = true;
            break;
        }
        transport_->wait_for_activity(*watcher, limit, wake_fd_.get());
    }
    {
        auto io = transport_->io();
        ssh_channel_free(channel_);
        channel_ = nullptr;
        transport_->session_channel_freed();
    }
    if (unanswered) throw SftpError::no_answer(error);
    if (refused && command) throw NotHeld{};  // a login that takes no command may still take the subsystem
    throw SftpError(error);
}

SftpClient::~SftpClient() {
    settle_changes();
    close_channel();
}

// The server carries out what it has been sent even after the channel goes:
// writes still queued there would land in a file that the next transfer may
// have taken over by then. So every request but a read is answered first,
// whether or not its answer is still wanted (bounded as every wait is).
void SftpClient::settle_changes() noexcept {
    if (!channel_ || failure_ || outstanding_.size() == outstanding_reads_.size()) return;
    stop_ = {};
    try {
        wait_until([this] { return outstanding_.size() == outstanding_reads_.size(); });
    } catch (...) {
        // The link is gone or silent: nothing more can be done from here.
    }
}

void SftpClient::parse_version() {
    Cursor c(version_->body);
    c.u32();  // the server's version; 3 is all that is spoken here
    while (!c.empty()) {
        const std::string name(c.string());
        extensions_[name] = std::string(c.string());
    }
}

void SftpClient::close_channel() noexcept {
    if (channel_) {
        auto io = transport_->io();
        if (!transport_->closed()) ssh_channel_close(channel_);
        ssh_channel_free(channel_);
        channel_ = nullptr;
        transport_->session_channel_freed();
    }
    wake_fd_.reset();
}

bool SftpClient::ended_by_server() {
    auto io = transport_->io();
    return !transport_->closed() && (ssh_channel_is_eof(channel_) || ssh_channel_is_closed(channel_));
}

bool SftpClient::has_extension(std::string_view name) const { return extensions_.find(name) != extensions_.end(); }

void SftpClient::send_bytes(std::string_view bytes) {
    auto quiet_until = Clock::now() + quiet_limit_;
    while (!bytes.empty()) {
        std::optional<Transport::Watcher> watcher;
        std::uint32_t window;
        {
            auto io = transport_->io_for_check();
            watcher.emplace(*transport_);
            if (transport_->closed()) throw SftpError("The SSH transport is closed.");
            transport_->pump(io);
            window = ssh_channel_window_size(channel_);
            if (window == 0 && (ssh_channel_is_closed(channel_) || !transport_->is_active()))
                throw SftpError(io.error());
        }
        if (window == 0) {
            // The server has not taken what it was sent yet: wait for its
            // window adjust. A packet once begun is sent whole, stop or not:
            // half of one would make the rest of the channel garbage.
            pause(*watcher, quiet_until, false);
            continue;
        }
        auto io = transport_->io();
        const auto part = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), window));
        const int n = ssh_channel_write(channel_, bytes.data(), part);
        if (n == SSH_ERROR) throw SftpError(io.error());
        bytes.remove_prefix(static_cast<std::size_t>(n));
        if (n > 0) quiet_until = Clock::now() + quiet_limit_;
    }
}

bool SftpClient::read_available() {
    auto io = transport_->io_for_check();
    if (transport_->closed()) throw SftpError("The SSH transport is closed.");
    transport_->pump(io);
    bool got = false;
    for (;;) {
        const int available = ssh_channel_poll(channel_, 0);
        if (available == SSH_ERROR) throw SftpError(io.error());
        if (available == SSH_EOF && !version_ && held_start_) {
            // A shell that ran nothing of ours (a login that takes no
            // command), or a program named that would not start.
            if (input_.size() == input_pos_) throw NotHeld{};
            take_held_word();
            if (input_.size() == input_pos_) throw NotHeld{};
        }
        if (available == SSH_EOF && !version_ && input_.size() > input_pos_)
            throw not_sftp(std::string_view(input_).substr(input_pos_));
        if (available == SSH_EOF)
            throw SftpError(version_ ? "The SFTP channel was closed by the server."
                                     : "the server's SFTP subsystem ended before the SFTP protocol started");
        if (available <= 0) break;
        // A read that asks for more than the window holds makes libssh grow
        // the window to that count; what it returns is only what is buffered
        // (at least one byte is, so it does not wait). Asking for the whole
        // window after every 128 KiB taken keeps it near WINDOW_SIZE: a
        // window that sinks to half before it grows halves a long link's speed.
        const bool grow = read_since_grow_ >= WINDOW_SIZE / 16;
        const auto count = grow ? std::max<std::size_t>(static_cast<std::size_t>(available), WINDOW_SIZE)
                                : static_cast<std::size_t>(available);
        if (scratch_size_ < count) {
            scratch_ = std::make_unique_for_overwrite<char[]>(count);
            scratch_size_ = count;
        }
        const int n = ssh_channel_read_timeout(channel_, scratch_.get(), static_cast<std::uint32_t>(count), 0, 0);
        if (n == SSH_ERROR) throw SftpError(io.error());
        if (n <= 0) break;
        if (grow) read_since_grow_ = 0;
        read_since_grow_ += static_cast<std::size_t>(n);
        input_.append(scratch_.get(), static_cast<std::size_t>(n));
        got = true;
    }
    if (!got && !transport_->is_active()) throw SftpError(io.error());
    return got;
}

bool SftpClient::take_held_word() {
    if (!awaiting_held_word_) return true;
    const std::string_view rest = std::string_view(input_).substr(input_pos_);
    // A packet's length starts with a zero byte: an SFTP server answered
    // without the shell, so it stands wherever the login put it.
    if (!rest.empty() && rest.front() == '\0') throw NotHeld{};
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) {
        if (rest.size() > HELD_WORD_LIMIT) throw not_sftp(rest);
        return false;
    }
    const std::string_view word = rest.substr(0, end);
    if (word == HELD_NO_FOLDER || word == HELD_NO_SERVER) throw NotHeld{};
    // Anything else first is a start-up file's text, in the way of the
    // protocol as it is of the subsystem's.
    if (word != HELD_STARTS) throw not_sftp(rest);
    input_pos_ += end + 1;
    awaiting_held_word_ = false;
    return true;
}

void SftpClient::parse_replies() {
    if (awaiting_held_word_ && !take_held_word()) return;
    for (;;) {
        const std::size_t left = input_.size() - input_pos_;
        if (left < 4) break;
        const std::uint32_t length = Cursor(std::string_view(input_).substr(input_pos_, 4)).u32();
        // The first packet is the version reply, or this is no SFTP at all.
        if (!version_ && (length == 0 || length > MAX_PACKET || (left > 4 && input_[input_pos_ + 4] != FXP_VERSION)))
            throw not_sftp(std::string_view(input_).substr(input_pos_));
        if (length == 0 || length > MAX_PACKET) throw SftpError("Malformed SFTP reply.");
        if (left < 4 + std::size_t{length}) break;
        std::string_view packet = std::string_view(input_).substr(input_pos_ + 4, length);
        input_pos_ += 4 + std::size_t{length};
        const auto type = static_cast<std::uint8_t>(packet[0]);
        if (type == FXP_VERSION) {
            version_ = Reply{type, std::string(packet.substr(1))};
            continue;
        }
        if (packet.size() < 5) throw SftpError("Malformed SFTP reply.");
        const std::uint32_t id = Cursor(packet.substr(1, 4)).u32();
        // Only an asked question has an answer: anything else would pile up.
        if (outstanding_.erase(id) == 0) throw SftpError("Malformed SFTP reply.");
        outstanding_reads_.erase(id);
        if (forgotten_.erase(id) > 0) continue;
        replies_[id] = Reply{type, std::string(packet.substr(5))};
    }
    if (input_pos_ == input_.size()) {
        input_.clear();
        input_pos_ = 0;
    } else if (input_pos_ > MAX_PACKET) {
        input_.erase(0, input_pos_);
        input_pos_ = 0;
    }
}

void SftpClient::take_arrived() {
    read_available();
    parse_replies();
}

void SftpClient::throw_if_stopped() const {
    if (stop_ && stop_()) throw SftpError("Stopped: the client has gone.");
}

void SftpClient::pause(const Transport::Watcher& watcher, Clock::time_point quiet_until, bool stoppable) {
    if (stoppable) throw_if_stopped();
    const auto now = Clock::now();
    if (now >= quiet_until) {
        failure_ = "The server did not answer within " + std::to_string(quiet_limit_.count()) + " s.";
        throw SftpError::no_answer(*failure_);
    }
    transport_->wait_for_activity(watcher, std::min(quiet_until, now + WAIT_SLICE), wake_fd_.get());
}

// Waits on the link's socket, never in a loop that does not sleep: what
// arrives is read, and only a reply that ready wants ends the wait.
void SftpClient::wait_until(const std::function<bool()>& ready) {
    auto quiet_until = Clock::now() + quiet_limit_;
    while (!ready()) {
        if (failure_) throw SftpError(*failure_);
        const Transport::Watcher watcher(*transport_);
        if (read_available()) {
            quiet_until = Clock::now() + quiet_limit_;
        } else {
            pause(watcher, quiet_until);
        }
        parse_replies();
    }
}

SftpClient::Reply SftpClient::wait_reply(std::uint32_t id) {
    wait_until([&] { return replies_.count(id) > 0; });
    const auto it = replies_.find(id);
    Reply reply = std::move(it->second);
    replies_.erase(it);
    return reply;
}

std::uint32_t SftpClient::send_request(std::uint8_t type, std::string_view body, std::string_view data) {
    if (failure_) throw SftpError(*failure_);
    const std::uint32_t id = next_id_++;
    std::string packet;
    packet.reserve(9 + body.size() + data.size());
    put_u32(packet, static_cast<std::uint32_t>(5 + body.size() + data.size()));
    packet.push_back(static_cast<char>(type));
    put_u32(packet, id);
    packet.append(body);
    packet.append(data);
    outstanding_.insert(id);
    send_bytes(packet);
    return id;
}

void SftpClient::expect_ok(const Reply& reply, std::string_view what) {
    if (reply.type != FXP_STATUS) throw SftpError(std::string(what) + ": unexpected SFTP reply.");
    if (Cursor(reply.body).u32() != STATUS_OK) throw status_error(reply, what);
}

std::optional<std::string_view> SftpClient::read_data(const Reply& reply, std::string_view what) {
    if (reply.type == FXP_STATUS) {
        if (Cursor(reply.body).u32() == STATUS_EOF) return std::nullopt;
        throw status_error(reply, what);
    }
    if (reply.type != FXP_DATA) throw SftpError(std::string(what) + ": unexpected SFTP reply.");
    return Cursor(reply.body).string();
}

SftpClient::Attributes SftpClient::stat(const std::string& path) {
    const Reply reply = wait_reply(send_request(FXP_STAT, body_of({path})));
    if (reply.type == FXP_STATUS) throw status_error(reply, path);
    return attributes_of(reply, path);
}

std::optional<SftpClient::Attributes> SftpClient::stat_if_exists(const std::string& path) {
    try {
        return stat(path);
    } catch (const SftpError& e) {
        if (e.no_such_file()) return std::nullopt;
        throw;
    }
}

std::optional<SftpClient::Attributes> SftpClient::lstat_if_exists(const std::string& path) {
    return attributes_if_exists(wait_reply(send_lstat(path)), path);
}

std::uint32_t SftpClient::send_lstat(const std::string& path) { return send_request(FXP_LSTAT, body_of({path})); }

std::optional<SftpClient::Attributes> SftpClient::attributes_if_exists(const Reply& reply, std::string_view what) {
    if (reply.type == FXP_STATUS) {
        const SftpError error = status_error(reply, what);
        if (error.no_such_file()) return std::nullopt;
        throw error;
    }
    return attributes_of(reply, what);
}

SftpClient::Attributes SftpClient::fstat(const std::string& handle) {
    const Reply reply = wait_reply(send_request(FXP_FSTAT, body_of({handle})));
    if (reply.type == FXP_STATUS) throw status_error(reply, "fstat");
    return attributes_of(reply, "fstat");
}

std::optional<std::uint64_t> SftpClient::size_if_exists(const std::string& path) {
    const auto attributes = stat_if_exists(path);
    if (!attributes) return std::nullopt;
    return attributes->size.value_or(0);
}

std::string SftpClient::open(const std::string& path, std::uint32_t flags, std::optional<std::uint32_t> permissions) {
    return handle_of(wait_reply(send_open(path, flags, permissions)), path);
}

void SftpClient::close(const std::string& handle) {
    expect_ok(wait_reply(send_request(FXP_CLOSE, body_of({handle}))), "close");
}

void SftpClient::remove(const std::string& path) {
    expect_ok(wait_reply(send_request(FXP_REMOVE, body_of({path}))), path);
}

void SftpClient::rename(const std::string& from, const std::string& to) {
    expect_ok(wait_reply(send_request(FXP_RENAME, body_of({from, to}))), from);
}

std::string SftpClient::realpath(const std::string& path) {
    const Reply reply = wait_reply(send_request(FXP_REALPATH, body_of({path})));
    if (reply.type == FXP_STATUS) throw status_error(reply, path);
    if (reply.type != FXP_NAME) throw SftpError(path + ": unexpected SFTP reply.");
    Cursor c(reply.body);
    if (c.u32() != 1) throw SftpError(path + ": the server's realpath gave no single name.");
    std::string resolved(c.string());
    if (resolved.empty() || resolved.front() != '/' || resolved.find('\0') != std::string::npos)
        throw SftpError(path + ": the server's realpath gave no absolute path.");
    return resolved;
}

void SftpClient::each_listing_reply(const std::string& folder, const std::function<bool(const Reply&)>& more) {
    const std::string handle = handle_of(wait_reply(send_request(FXP_OPENDIR, body_of({folder}))), folder);
    // The listing is read two requests at a time: a folder of one reply's
    // names, the common case, gets them and its end in one round trip. Both
    // replies of a pair are taken before an end counts, so a server that
    // answers them in either order loses no names.
    std::deque<std::uint32_t> asked;
    const auto drop_asked = [&] {
        for (const std::uint32_t id : asked) forget(id);
        asked.clear();
    };
    try {
        for (bool ended = false, wanted = true; !ended && wanted;) {
            for (int i = 0; i < 2; ++i) asked.push_back(send_request(FXP_READDIR, body_of({handle})));
            while (!asked.empty() && wanted) {
                const Reply reply = wait_reply(asked.front());
                asked.pop_front();
                if (reply.type == FXP_STATUS) {
                    if (Cursor(reply.body).u32() != STATUS_EOF) throw status_error(reply, folder);
                    ended = true;
                    continue;
                }
                wanted = more(reply);
            }
        }
    } catch (...) {
        drop_asked();
        try {
            close(handle);
        } catch (const std::exception&) {
        }
        throw;
    }
    drop_asked();
    // Nothing waits on a folder's close: the server has it done before any later request.
    forget(send_close(handle));
}

std::optional<std::uint32_t> SftpClient::listed_links(const std::string& folder, const std::string& name,
                                                      const Attributes& seen, std::size_t max_names) {
    std::optional<std::uint32_t> links;
    bool found = false;
    std::size_t names = 0;
    each_listing_reply(folder, [&](const Reply& reply) {
        if (reply.type != FXP_NAME) throw SftpError(folder + ": unexpected SFTP reply.");
        Cursor c(reply.body);
        for (std::uint32_t n = c.u32(); n > 0 && !found; --n, ++names) {
            const std::string_view listed = c.string();
            const std::string_view long_name = c.string();
            Reply attrs{FXP_ATTRS, std::string(reply.body.substr(reply.body.size() - c.rest()))};
            const Attributes a = attributes_of(attrs, folder);
            c.skip_attributes();
            if (listed != name) continue;
            found = true;
            if (a.size == seen.size && a.mtime == seen.mtime && a.uid == seen.uid)
                links = links_in_long_name(long_name);
        }
        return !found && names < max_names;
    });
    return links;
}

SftpClient::DirListing SftpClient::read_dir(const std::string& path, std::size_t max_names,
                                            std::size_t max_name_bytes) {
    auto read = read_dirs({path}, max_names, max_name_bytes);
    if (read.front().error) std::rethrow_exception(read.front().error);
    return std::move(read.front().listing);
}

void SftpClient::finish_dir(OpenDir& f) {
    f.done = true;
    if (f.opening) forget(*f.opening);
    for (const std::uint32_t id : f.asked) forget(id);
    f.asked.clear();
    // Nothing waits on a folder's close: the server has it done before any later request.
    if (!f.handle.empty()) forget(send_close(f.handle));
}

// Two reads at a time, as read_dir asks: one round trip for most folders.
void SftpClient::ask_dir(OpenDir& f) {
    for (int i = 0; i < 2; ++i) f.asked.push_back(send_request(FXP_READDIR, body_of({f.handle})));
}

// Both replies of a pair are taken before an end counts, whichever order they came in.
void SftpClient::take_dir_replies(OpenDir& f, const std::string& path, DirRead& read, DirTally& tally) {
    if (f.opening) {
        if (!has_reply(*f.opening)) return;
        const Reply reply = wait_reply(*std::exchange(f.opening, std::nullopt));
        try {
            f.handle = handle_of(reply, path);
        } catch (const SftpError&) {
            read.error = std::current_exception();
            finish_dir(f);
            return;
        }
        ask_dir(f);
        return;
    }
    while (!f.asked.empty() && has_reply(f.asked.front())) {
        const Reply reply = wait_reply(f.asked.front());
        f.asked.pop_front();
        if (reply.type == FXP_STATUS && Cursor(reply.body).u32() == STATUS_EOF) {
            f.ended = true;
            continue;
        }
        const std::size_t had = read.listing.entries.size() + read.listing.refused.size();
        const std::size_t had_bytes = read.listing.name_bytes;
        try {
            if (reply.type == FXP_STATUS) throw status_error(reply, path);
            append_names(reply, path, read.listing);
        } catch (const SftpError&) {
            read.error = std::current_exception();
            break;
        }
        tally.names += read.listing.entries.size() + read.listing.refused.size() - had;
        tally.name_bytes += read.listing.name_bytes - had_bytes;
    }
    if (read.error || (f.asked.empty() && f.ended)) {
        finish_dir(f);
    } else if (f.asked.empty() && !tally.past()) {
        ask_dir(f);
    }
}

std::vector<SftpClient::DirRead> SftpClient::read_dirs(const std::vector<std::string>& paths, std::size_t max_names,
                                                       std::size_t max_name_bytes) {
    // A server holds an open folder a handle: only so many at a time.
    constexpr std::size_t OPEN_AT_ONCE = 16;
    std::vector<DirRead> out(paths.size());
    std::vector<OpenDir> active;  // begun and not done
    std::size_t begun = 0;
    DirTally tally{.max_names = max_names, .max_name_bytes = max_name_bytes};
    try {
        for (;;) {
            for (; active.size() < OPEN_AT_ONCE && begun < paths.size() && !tally.past(); ++begun)
                active.push_back({.k = begun, .opening = send_request(FXP_OPENDIR, body_of({paths[begun]}))});
            if (active.empty()) break;
            std::vector<std::uint32_t> awaited;
            for (const OpenDir& f : active) awaited.push_back(f.opening ? *f.opening : f.asked.front());
            wait_for_any(awaited);
            for (OpenDir& f : active) take_dir_replies(f, paths[f.k], out[f.k], tally);
            std::erase_if(active, [](const OpenDir& f) { return f.done; });
            if (tally.past()) {
                for (OpenDir& f : active) finish_dir(f);
                active.clear();
                for (std::size_t k = begun; k < paths.size(); ++k)
                    out[k].error = std::make_exception_ptr(
                        SftpError(paths[k] + ": not listed: the listings before it passed the bound"));
                break;
            }
        }
    } catch (...) {
        for (OpenDir& f : active) {
            if (f.done) continue;
            try {
                finish_dir(f);
            } catch (const std::exception&) {
            }
        }
        throw;
    }
    return out;
}

void SftpClient::mkdir(const std::string& path) {
    std::string body = body_of({path});
    put_u32(body, 0);  // the server's default mode
    expect_ok(wait_reply(send_request(FXP_MKDIR, body)), path);
}

void SftpClient::rmdir(const std::string& path) {
    expect_ok(wait_reply(send_request(FXP_RMDIR, body_of({path}))), path);
}

void SftpClient::set_times(const std::string& path, std::uint32_t atime, std::uint32_t mtime) {
    std::string body = body_of({path});
    put_u32(body, ATTR_TIMES);
    put_u32(body, atime);
    put_u32(body, mtime);
    expect_ok(wait_reply(send_request(FXP_SETSTAT, body)), path);
}

void SftpClient::set_times_of_handle(const std::string& handle, std::uint32_t atime, std::uint32_t mtime) {
    expect_ok(wait_reply(send_set_times_of_handle(handle, atime, mtime)), "fsetstat");
}

std::uint32_t SftpClient::send_set_times_of_handle(const std::string& handle, std::uint32_t atime,
                                                   std::uint32_t mtime) {
    std::string body = body_of({handle});
    put_u32(body, ATTR_TIMES);
    put_u32(body, atime);
    put_u32(body, mtime);
    return send_request(FXP_FSETSTAT, body);
}

void SftpClient::posix_rename(const std::string& from, const std::string& to) {
    expect_ok(wait_reply(send_request(FXP_EXTENDED, body_of({"posix-rename@openssh.com", from, to}))), from);
}

void SftpClient::rename_over(const std::string& from, const std::string& to, bool* target_removed) {
    if (target_removed) *target_removed = false;
    if (has_extension("posix-rename@openssh.com")) {
        posix_rename(from, to);
        return;
    }
    // The version 3 rename refuses an existing target, so it goes first.
    try {
        remove(to);
        if (target_removed) *target_removed = true;
    } catch (const SftpError& e) {
        if (!e.no_such_file()) throw;
    }
    rename(from, to);
}

std::optional<SftpClient::FileSystemLook> SftpClient::file_system(const std::string& path) {
    if (!has_extension("statvfs@openssh.com")) return std::nullopt;
    const Reply reply = wait_reply(send_request(FXP_EXTENDED, body_of({"statvfs@openssh.com", path})));
    if (reply.type == FXP_STATUS) throw status_error(reply, path);
    if (reply.type != FXP_EXTENDED_REPLY) throw SftpError(path + ": unexpected SFTP reply.");
    Cursor c(reply.body);
    FileSystemLook look;
    c.u64();  // f_bsize
    look.fragment = c.u64();
    c.u64();  // f_blocks
    c.u64();  // f_bfree
    look.available = c.u64();
    // f_files, f_ffree, f_favail, f_fsid and f_flag, then f_namemax, where the reply holds them.
    constexpr std::size_t TO_NAME_MAX = 6 * 8;
    if (c.left() >= TO_NAME_MAX) {
        for (int skipped = 0; skipped < 5; ++skipped) c.u64();
        look.name_max = c.u64();
    }
    return look;
}

std::optional<std::uint64_t> SftpClient::free_bytes(const std::string& path) {
    const auto look = file_system(path);
    if (!look) return std::nullopt;
    // A server may report anything: a product past 64 bits is none.
    if (look->fragment != 0 && look->available > UINT64_MAX / look->fragment) return std::nullopt;
    return look->available * look->fragment;
}

std::optional<std::uint64_t> SftpClient::name_limit(const std::string& path) {
    const auto look = file_system(path);
    // 0 tells nothing.
    if (!look || look->name_max == 0) return std::nullopt;
    return look->name_max;
}

std::string SftpClient::handle_of(const Reply& reply, std::string_view what) {
    if (reply.type == FXP_STATUS) throw status_error(reply, what);
    if (reply.type != FXP_HANDLE) throw SftpError(std::string(what) + ": unexpected SFTP reply.");
    return std::string(Cursor(reply.body).string());
}

std::uint32_t SftpClient::send_open(const std::string& path, std::uint32_t flags,
                                    std::optional<std::uint32_t> permissions) {
    std::string body = body_of({path});
    put_u32(body, flags);
    put_u32(body, permissions ? ATTR_PERMISSIONS : 0);
    if (permissions) put_u32(body, *permissions);
    return send_request(FXP_OPEN, body);
}

std::uint32_t SftpClient::send_close(const std::string& handle) { return send_request(FXP_CLOSE, body_of({handle})); }

std::uint32_t SftpClient::send_set_times(const std::string& path, std::uint32_t atime, std::uint32_t mtime) {
    std::string body = body_of({path});
    put_u32(body, ATTR_TIMES);
    put_u32(body, atime);
    put_u32(body, mtime);
    return send_request(FXP_SETSTAT, body);
}

std::uint32_t SftpClient::send_remove(const std::string& path) { return send_request(FXP_REMOVE, body_of({path})); }

std::uint32_t SftpClient::send_rename(const std::string& from, const std::string& to) {
    return send_request(FXP_RENAME, body_of({from, to}));
}

std::uint32_t SftpClient::send_posix_rename(const std::string& from, const std::string& to) {
    return send_request(FXP_EXTENDED, body_of({"posix-rename@openssh.com", from, to}));
}

void SftpClient::wait_for_any(const std::vector<std::uint32_t>& ids) {
    wait_until([&] { return std::any_of(ids.begin(), ids.end(), [&](std::uint32_t id) { return replies_.count(id) > 0; }); });
}

void SftpClient::forget(std::uint32_t id) {
    if (replies_.erase(id) == 0 && outstanding_.count(id) > 0) forgotten_.insert(id);
}

std::uint32_t SftpClient::send_read(const std::string& handle, std::uint64_t offset, std::uint32_t length) {
    std::string body = body_of({handle});
    put_u64(body, offset);
    put_u32(body, length);
    const std::uint32_t id = send_request(FXP_READ, body);
    outstanding_reads_.insert(id);
    return id;
}

std::uint32_t SftpClient::send_write(const std::string& handle, std::uint64_t offset, std::string_view data) {
    std::string body = body_of({handle});
    put_u64(body, offset);
    put_u32(body, static_cast<std::uint32_t>(data.size()));
    return send_request(FXP_WRITE, body, data);
}

void SftpClient::decode_server_bytes(std::string_view bytes) {
    SftpClient client;
    // Answers are taken only for asked questions: a pipeline of requests 1 to 64.
    for (std::uint32_t id = 1; id <= 64; ++id) client.outstanding_.insert(id);
    // In pieces, as a channel hands them over: a packet may span several.
    constexpr std::size_t PIECE = 4096;
    while (!bytes.empty()) {
        const std::size_t n = std::min(bytes.size(), PIECE);
        client.input_.append(bytes.substr(0, n));
        bytes.remove_prefix(n);
        client.parse_replies();
    }
    if (client.version_) client.parse_version();
    for (const auto& entry : client.replies_) {
        const Reply& reply = entry.second;
        const auto quietly = [](auto&& read) {
            try {
                read();
            } catch (const SftpError&) {
            }
        };
        quietly([&] { expect_ok(reply, "fuzz"); });
        quietly([&] { (void)read_data(reply, "fuzz"); });
        quietly([&] { (void)handle_of(reply, "fuzz"); });
        quietly([&] { (void)attributes_of(reply, "fuzz"); });
        quietly([&] {
            DirListing listing;
            append_names(reply, "fuzz", listing);
        });
    }
}

}  // namespace quorvane::remote_link
