// The digests that verify a transfer: background hashing, and the server's
// checksum command beside the SFTP channel or after it.

#include "files/transfer_digests.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/shell.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/digest/sha256sum.hpp"
#include "quorvane/remote_link/channel_reader.hpp"
#include "quorvane/remote_link/session_link.hpp"
#include "quorvane/remote_link/transport.hpp"
#include "files/link_transfers.hpp"
#include "files/remote_file_identity.hpp"
#include "files/sftp_client.hpp"
#include "terminal/link_commands.hpp"
#include "session/room_access.hpp"

namespace quorvane::remote_link {

// --- BackgroundSha256 ----------------------------------------------------------------

namespace {
constexpr std::size_t HASH_QUEUE_LIMIT = 64;  // pieces of at most 64 KiB
}  // namespace

BackgroundSha256::BackgroundSha256(Sha256& digest, Prefix prefix)
    : digest_(digest), prefix_(std::move(prefix)), busy_(static_cast<bool>(prefix_)), thread_([this] { work(); }) {}

BackgroundSha256::~BackgroundSha256() { stop(); }

void BackgroundSha256::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void BackgroundSha256::update(std::string piece) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queue_.size() < HASH_QUEUE_LIMIT; });
    queue_.push_back(std::move(piece));
    changed_.notify_all();
}

std::string BackgroundSha256::hex_digest() {
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return queue_.empty() && !busy_; });
    }
    stop();
    if (failure_) std::rethrow_exception(failure_);
    return digest_.hex_digest();
}

void BackgroundSha256::work() {
    std::unique_lock lock(mutex_);
    if (prefix_) {
        lock.unlock();
        try {
            prefix_(digest_, [this] { return stopping_.load(); });
        } catch (...) {
            failure_ = std::current_exception();
        }
        lock.lock();
        busy_ = false;
        changed_.notify_all();
    }
    for (;;) {
        changed_.wait(lock, [&] { return !queue_.empty() || stopping_; });
        if (queue_.empty()) return;
        std::string piece = std::move(queue_.front());
        queue_.pop_front();
        if (failure_) {
            changed_.notify_all();
            continue;
        }
        busy_ = true;
        changed_.notify_all();
        lock.unlock();
        digest_.update(piece);
        lock.lock();
        busy_ = false;
        changed_.notify_all();
    }
}

// --- RemoteDigestAhead ---------------------------------------------------------------

RemoteDigestAhead::RemoteDigestAhead(std::shared_ptr<SessionLink> link, std::shared_ptr<Transport> transport,
                                     std::string path, std::uint64_t size, std::string held)
    : link_(link), path_(path), thread_([this, link, transport = std::move(transport), path, size, held] {
          const auto first_look_in = [this] {
              {
                  std::lock_guard lock(mutex_);
                  first_look_ = true;
              }
              looked_.notify_all();
          };
          bool first_seen = false;  // first_look_seen_ is set once, before the waiter reads it
          try {
              output_ = transfer_command_on(
                  *link, transport, looked_digest_command(path, size, held), remote_digest_timeout(size),
                  [this] { return cancel_.load(); },
                  [this](bool runs) {
                      running_ = runs;
                      started_.count_down();
                  },
                  [&](const std::string& head) {
                      if (first_seen) return;
                      // A start-up file's words may come first: the look's own line counts.
                      const auto look = first_look_line(head);
                      if (!look && head.size() < 4096) return;
                      if (look) first_look_seen_ = parse_look(look->line);
                      first_seen = true;
                      first_look_in();
                  });
              // Its channel is gone by now: one may take the spare's place.
              RoomAccess::want_spare(*link);
          } catch (...) {
              error_ = std::current_exception();
          }
          first_look_in();
      }) {
    started_.wait();
}

RemoteDigestAhead::~RemoteDigestAhead() {
    cancel_ = true;
    if (thread_.joinable()) thread_.join();
}

void RemoteDigestAhead::wait_first_look() {
    std::unique_lock lock(mutex_);
    looked_.wait(lock, [&] { return first_look_; });
}

std::optional<ServerDigest> RemoteDigestAhead::take() {
    thread_.join();
    if (error_) std::rethrow_exception(error_);
    if (!output_) return std::nullopt;
    return read_looked_digest(output_, path_, link_->log);
}

std::string first_word(std::string_view text) {
    constexpr std::string_view BLANKS = " \t\n\r\f\v";
    const auto start = text.find_first_not_of(BLANKS);
    if (start == std::string_view::npos) return "";
    const auto end = text.find_first_of(BLANKS, start);
    return std::string(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

std::string given_digest(std::string digest, const std::string& path) {
    if (digest.empty())
        throw SSHError("TRANSFER_FAILED", "the server's checksum command gave no checksum of " + quoted_form(path) +
                                              "; the copy was not verified");
    return digest;
}

std::string command_beside_sftp(SessionLink& link, std::unique_ptr<SftpClient>& sftp, const std::string& command,
                                double timeout, bool reopen, const std::function<void()>& before_close) {
    // Closed already (for a digest on a server of one session): the command has the session.
    if (!sftp) return transfer_command(link, command, timeout);
    const std::shared_ptr<Transport> transport = sftp->transport();
    // The spare holds a session beside the SFTP channel already.
    if (transport->has_spare()) return transfer_command(link, command, timeout);
    const auto never = [] { return false; };
    const auto nothing = [](bool) {};
    std::optional<std::string> early = transfer_command_on(link, transport, command, timeout, never, nothing);
    RoomAccess::want_spare(link);
    if (early) return *early;
    if (before_close) before_close();
    const std::string held = sftp->held_folder();
    sftp.reset();
    std::string output = transfer_command(link, command, timeout);
    if (reopen) sftp = reopen_sftp(transport, held);
    return output;
}

std::string held_folder_now(SftpClient& sftp) {
    try {
        return sftp.realpath(".");
    } catch (const SftpError& e) {
        if (!e.status()) throw;
        return {};
    }
}

std::unique_ptr<SftpClient> reopen_sftp(const std::shared_ptr<Transport>& transport, const std::string& held,
                                        std::function<bool()> stop) {
    if (held.empty()) return std::make_unique<SftpClient>(transport, std::move(stop));
    // Names without a slash must lead where they led before the close.
    auto sftp = SftpClient::held_in(transport, held, std::move(stop));
    if (!sftp || sftp->held_folder() != held)
        throw RuntimeFailure("the remote folder " + held +
                             " is not the folder it was when the transfer began (it is gone, or a link or another "
                             "folder took its place); nothing more was done in it.");
    return sftp;
}

ServerDigest remote_digest_beside_sftp(SessionLink& link, std::unique_ptr<SftpClient>& sftp, const std::string& path,
                                       std::uint64_t size, bool reopen, const std::function<void()>& before_close) {
    const std::string held = sftp ? sftp->held_folder() : std::string();
    return read_looked_digest(command_beside_sftp(link, sftp, looked_digest_command(path, size, held),
                                                  remote_digest_timeout(size), reopen, before_close),
                              path, link.log);
}

double remote_digest_timeout(std::uint64_t size) {
    // sha256sum reads a few hundred MB a second on a healthy disk; a slow one
    // must not make a large file impossible to verify.
    return REMOTE_DIGEST_TIMEOUT + std::ceil(static_cast<double>(size) / REMOTE_DIGEST_BYTES_PER_SECOND);
}

namespace {

constexpr std::size_t EXCERPT_BYTES = 80;  // of output that is no digest, for the log

// The digest at the head of sha256sum's output, or "" (which never verifies)
// when the server said anything else: its output is not to be trusted to
// be short or printable.
std::string digest_in(const std::optional<std::string>& output, const std::string& remote_path, Logger& log) {
    if (!output) return "";
    std::string word = first_word(std::string_view(*output).substr(0, digest::SHA256_HEX_LENGTH + 2));
    // sha256sum marks a name holding a backslash or a line feed with a
    // backslash before the digest.
    if (!word.empty() && word.front() == '\\') word.erase(0, 1);
    if (digest::is_sha256_hex(word)) return word;
    const std::string stripped = strip_unicode(std::string_view(*output).substr(0, 4096));
    if (!stripped.empty()) {
        std::string excerpt = stripped.substr(0, EXCERPT_BYTES);
        if (stripped.size() > EXCERPT_BYTES) excerpt += "...";
        log.warning("No SHA-256 digest of %r from the server: %r", remote_path, excerpt);
    }
    return "";
}

constexpr std::string_view LOOK_MARK = "@look ";
constexpr std::string_view NO_LOOK = "@nolook";

// The line at the start of text (without its line end and a terminal's
// carriage return) and where the next one starts.
std::pair<std::string_view, std::size_t> first_line(std::string_view text) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return {line, end == std::string_view::npos ? text.size() : end + 1};
}

bool is_look_line(std::string_view line) { return line.starts_with(LOOK_MARK) || line == NO_LOOK; }

std::optional<std::uint64_t> number_in(std::string_view word) {
    if (word.empty() || word.size() > 20 || word.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    std::uint64_t n = 0;
    for (char c : word) n = n * 10 + static_cast<std::uint64_t>(c - '0');
    return n;
}

}  // namespace

namespace {
std::string look_script(const std::string& operand) {
    return "stat -L -c '" + std::string(LOOK_FIELDS) + "' " + operand + " || echo " + std::string(NO_LOOK);
}

// How a command names path: by its name within held, where it is an entry
// of it, after a head that enters held and goes on only where held still
// stands at its path (else the command says nothing); else by the path.
struct Named {
    std::string head, operand;
};
Named named_in(const std::string& path, const std::string& held) {
    if (held.empty() || remote_folder(path) != held) return {"", shell_operand(path)};
    return {"cd -P -- " + shell_quote(held) + " && p=$(pwd -P; echo .) && [ \"$p\" = " + shell_quote(held + "\n.") +
                " ] || exit 0; ",
            shell_quote("./" + remote_name(path))};
}
}  // namespace

std::string look_command(const std::string& path, const std::string& held) {
    const Named named = named_in(path, held);
    return remote_sh_line(named.head + look_script(named.operand));
}

std::string looked_digest_command(const std::string& path, std::uint64_t size, const std::string& held) {
    // Opened once: a name that leads elsewhere by the time the hasher runs
    // cannot give the looks of one file and the bytes of another.
    const std::string look = look_script("/dev/fd/3");
    // Only an openssl that hashes nothing as sha256sum does is used; its
    // check says nothing, on a terminal neither, where there is none.
    const std::string hasher =
        size < LARGE_DIGEST_BYTES
            ? std::string("sha256sum")
            : "h=sha256sum; if [ \"$( { openssl dgst -sha256 -r </dev/null; } 2>/dev/null)\" = '" +
                  std::string(EMPTY_SHA256) + " *stdin' ]; then h='openssl dgst -sha256 -r'; fi; $h";
    const Named named = named_in(path, held);
    return remote_sh_line(named.head + "{ " + look + "; " + hasher + " <&3; " + look + "; } 3<" + named.operand);
}

void check_remote_path(const std::string& remote_path) {
    try {
        (void)looked_digest_command(remote_path + ".part");
    } catch (const InvalidArgument& e) {
        throw InvalidArgument("the remote path " + quoted_form(remote_path) +
                              " cannot be checked on the server: " + e.what() + "; nothing was transferred");
    }
}

std::optional<ServerLook> parse_look(std::string_view line) {
    constexpr std::size_t MOST_LOOK_BYTES = 200;
    if (!line.starts_with(LOOK_MARK) || line.size() > MOST_LOOK_BYTES) return std::nullopt;
    std::vector<std::string_view> words;
    std::string_view rest = line.substr(LOOK_MARK.size());
    while (!rest.empty()) {
        const std::size_t blank = rest.find(' ');
        words.push_back(rest.substr(0, blank));
        rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
    }
    // Device, inode, size, seconds, two times of three words each, the mode.
    if (words.size() != LOOK_WORDS) return std::nullopt;
    const auto device = number_in(words[0]), inode = number_in(words[1]), size = number_in(words[2]),
               mtime = number_in(words[3]);
    if (!device || !inode || !size || !mtime) return std::nullopt;
    const std::string_view mode_word = words[10];
    if (mode_word.empty() || mode_word.size() > 8 ||
        mode_word.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
        return std::nullopt;
    const auto mode = static_cast<std::uint32_t>(std::stoul(std::string(mode_word), nullptr, 16));
    return ServerLook{.device = std::string(words[0]),
                      .inode = std::string(words[1]),
                      .size = *size,
                      .mtime = *mtime,
                      .modified = std::string(words[4]) + " " + std::string(words[5]) + " " + std::string(words[6]),
                      .changed = std::string(words[7]) + " " + std::string(words[8]) + " " + std::string(words[9]),
                      .mode = mode,
                      .line = std::string(line)};
}

std::optional<ServerLook> look_in(std::string_view output) { return parse_look(first_line(output).first); }

bool ServerLook::to_the_nanosecond() const {
    // "2026-12-15 20:32:19.245882097 +0000": the fraction follows the clock's seconds.
    const std::size_t dot = changed.find('.');
    if (dot == std::string::npos) return false;
    const std::size_t end = changed.find(' ', dot);
    const std::string_view fraction =
        std::string_view(changed).substr(dot + 1, end == std::string::npos ? std::string::npos : end - dot - 1);
    return !fraction.empty() && fraction.find_first_not_of("0123456789") == std::string_view::npos &&
           fraction.find_first_not_of('0') != std::string_view::npos;
}

std::optional<LookLine> first_look_line(std::string_view output) {
    // On a terminal the command's errors come first on the same stream (a
    // missing stat's "not found"): lines before the look are passed over,
    // within a bound.
    constexpr std::size_t MOST_BYTES_BEFORE_LOOK = 4096;
    for (std::string_view rest = output; !rest.empty() && output.size() - rest.size() < MOST_BYTES_BEFORE_LOOK;) {
        if (rest.find('\n') == std::string_view::npos) return std::nullopt;  // a line still coming
        const auto [line, next] = first_line(rest);
        rest.remove_prefix(next);
        if (is_look_line(line)) return LookLine{line, output.size() - rest.size()};
    }
    return std::nullopt;
}

ServerDigest read_looked_digest(const std::optional<std::string>& output, const std::string& path, Logger& log) {
    if (!output) return {};
    std::string_view text = *output;
    ServerDigest result;
    // The look before.
    if (const auto look = first_look_line(text)) {
        result.before = parse_look(look->line);
        text.remove_prefix(look->rest);
    }
    // The look after ends the output; what lies between is sha256sum's (and
    // on a terminal the second look's errors, after the digest's line).
    std::string_view body = text;
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
    const std::size_t last_break = body.rfind('\n');
    const std::string_view last = last_break == std::string_view::npos ? body : body.substr(last_break + 1);
    if (const auto [line, next] = first_line(last); is_look_line(line)) {
        (void)next;
        result.after = parse_look(line);
        text = last_break == std::string_view::npos ? std::string_view() : body.substr(0, last_break + 1);
    } else {
        // A command cut short, or a server whose command printed too much: no look after.
        result.before.reset();
    }
    result.digest = digest_in(std::string(text.substr(0, 4096)), path, log);
    if (!result.before || !result.after) {
        result.before.reset();
        result.after.reset();
    }
    return result;
}

ServerDigest server_digest(SessionLink& link, const std::string& path, std::uint64_t size, const std::string& held) {
    return read_looked_digest(
        transfer_command(link, looked_digest_command(path, size, held), remote_digest_timeout(size)), path, link.log);
}

std::string remote_sha256(SessionLink& link, const std::string& remote_path) {
    return digest_in(transfer_command(link, digest::sha256sum_command(remote_path), REMOTE_DIGEST_TIMEOUT), remote_path,
                     link.log);
}

std::optional<std::string> command_head(Generator<SessionEvent> events, std::size_t kept,
                                        const std::function<void(const std::string&)>& output) {
    // Past kept bytes it is no digest whatever follows: returning drops the
    // sequence, which stops the command.
    std::string head;
    while (auto event = events.next()) {
        const std::string type = event->value("type", "");
        if (type == "done") return head;
        if (type != "output" || event->value("stream", "") != "stdout") continue;  // past a "reconnected"
        const auto data = event->find("data");
        if (data == event->end() || !data->is_string()) continue;
        head += data->get_ref<const std::string&>().substr(0, kept - head.size());
        if (output) output(head);
        if (head.size() >= kept) return head;
    }
    return std::nullopt;
}

std::string transfer_command(SessionLink& link, const std::string& command, double timeout) {
    // "done" is the command's last event, so returning on it lets go of the
    // exec lock right after it.
    return command_head(run_command(link.shared_from_this(), command, {.timeout = timeout, .beside_held = true}))
        .value_or("");
}

std::optional<std::string> transfer_command_on(SessionLink& link, const std::shared_ptr<Transport>& transport,
                                               const std::string& command, double timeout,
                                               const std::function<bool()>& cancelled,
                                               const std::function<void(bool)>& started,
                                               const std::function<void(const std::string&)>& output) {
    struct Started {
        const std::function<void(bool)>& call;
        bool done = false;
        void operator()(bool runs) {
            if (!std::exchange(done, true)) call(runs);
        }
        ~Started() { (*this)(false); }
    } announce{started};
    // A command that holds the lock now may hold it for long: then the
    // caller asks later, the usual way.
    const auto permit = RoomAccess::try_hold_exec(link, true);
    if (!permit) return std::nullopt;
    if (!transport || cancelled()) return std::nullopt;
    // The spare costs no round trip to open; one the server has closed just
    // now refuses the request, and a channel of its own is opened instead.
    std::shared_ptr<SshChannel> channel = transport->take_spare();
    if (channel) {
        try {
            channel->request_exec(command);
        } catch (const RequestRefused&) {
            channel.reset();
        } catch (const LibsshError& e) {
            channel->close();
            link.log.debug("The spare channel could not run a transfer's command: %s", e.what());
            return std::nullopt;
        }
    }
    if (!channel) {
        try {
            // A refused channel is not waited for: the copy waits on this.
            channel = transport->open_session_channel(std::chrono::milliseconds{0});
        } catch (const LibsshError& e) {
            link.log.debug("No channel for a transfer's command beside it: %s", e.what());
            return std::nullopt;
        }
        RoomAccess::start_exec(link, *channel, command);
    }
    announce(true);
    std::optional<std::string> head;
    try {
        head = command_head(read_link_channel(link.shared_from_this(), channel,
                                              {.timeout = whole_seconds(timeout),
                                               .terminal = channel->terminal(),
                                               .abandoned = cancelled}),
                            TRANSFER_OUTPUT_KEPT, output);
    } catch (const SSHError& e) {
        if (e.code() != "NOT_CONNECTED") throw;
        return std::nullopt;
    }
    return head.value_or("");
}

}  // namespace quorvane::remote_link
