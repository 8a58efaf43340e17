// The digests that verify a transfer: background hashing, and the server's
// checksum command beside the SFTP channel or after it.

#include "files/transfer_digests.hpp"

#include <cmath>
#include <functional>
#include <optional>
#include <utility>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/digest/sha256sum.hpp"
#include "quorvane/remote_link/remote_link.hpp"
#include "quorvane/remote_link/transport.hpp"
#include "files/sftp_client.hpp"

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

RemoteDigestAhead::RemoteDigestAhead(std::shared_ptr<RemoteLink> link, std::shared_ptr<Transport> transport,
                                     std::string path, std::uint64_t size)
    : thread_([this, link = std::move(link), transport = std::move(transport), path = std::move(path), size] {
          try {
              digest_ = link->_remote_sha256_on(
                  transport, path, size, [this] { return cancel_.load(); }, [this] { started_.count_down(); });
              // Its channel is gone by now: one may take the spare's place.
              link->_want_spare();
          } catch (...) {
              error_ = std::current_exception();
          }
      }) {
    started_.wait();
}

RemoteDigestAhead::~RemoteDigestAhead() {
    cancel_ = true;
    if (thread_.joinable()) thread_.join();
}

std::optional<std::string> RemoteDigestAhead::take() {
    thread_.join();
    if (error_) std::rethrow_exception(error_);
    return digest_;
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

std::string remote_digest_beside_sftp(RemoteLink& link, std::unique_ptr<SftpClient>& sftp, const std::string& path,
                                      std::uint64_t size, bool reopen) {
    const std::shared_ptr<Transport> transport = sftp->transport();
    // The spare holds a session beside the SFTP channel already.
    if (transport->has_spare()) return link._remote_sha256(path, size);
    const auto never = [] { return false; };
    const auto nothing = [] {};
    std::optional<std::string> early = link._remote_sha256_on(transport, path, size, never, nothing);
    link._want_spare();
    if (early) return *early;
    sftp.reset();
    std::string digest = link._remote_sha256(path, size);
    if (reopen) sftp = std::make_unique<SftpClient>(transport);
    return digest;
}

}  // namespace quorvane::remote_link

// --- The session's digest operations ------------------------------------------------------

namespace quorvane::remote_link {

std::string RemoteLink::_local_sha256(const std::string& path) { return digest::sha256_file(path); }

std::string RemoteLink::_remote_sha256(const std::string& remote_path) {
    return _remote_sha256(remote_path, 0);
}

double RemoteLink::remote_digest_timeout(std::uint64_t size) {
    // sha256sum reads a few hundred MB a second on a healthy disk; a slow one
    // must not make a large file impossible to verify.
    return REMOTE_DIGEST_TIMEOUT + std::ceil(static_cast<double>(size) / REMOTE_DIGEST_BYTES_PER_SECOND);
}

namespace {

constexpr std::size_t DIGEST_LENGTH = digest::SHA256_HEX_LENGTH;
constexpr std::size_t EXCERPT_BYTES = 80;  // of output that is no digest, for the log

// The digest at the head of sha256sum's output, or "" (which never verifies)
// when the server said anything else: its output is not to be trusted to
// be short or printable.
std::string digest_in(const std::optional<std::string>& output, const std::string& remote_path, Logger& log) {
    if (!output) return "";
    std::string word = first_word(std::string_view(*output).substr(0, DIGEST_LENGTH + 2));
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

constexpr std::size_t DIGEST_OUTPUT_KEPT = 64 * 1024;  // bytes

// The head of a digest command's standard output from its realtime events,
// or none when it never finished. Past DIGEST_OUTPUT_KEPT bytes it is no
// digest whatever follows, so the command is not waited for: dropping the
// sequence stops it.
std::optional<std::string> digest_output(Generator<SessionEvent> events) {
    std::string head;
    while (auto event = events.next()) {
        const std::string type = event->value("type", "");
        if (type == "done") return head;
        if (type != "output" || event->value("stream", "") != "stdout") continue;  // past a "reconnected"
        const auto data = event->find("data");
        if (data == event->end() || !data->is_string()) continue;
        head += data->get_ref<const std::string&>().substr(0, DIGEST_OUTPUT_KEPT - head.size());
        if (head.size() >= DIGEST_OUTPUT_KEPT) return head;
    }
    return std::nullopt;
}

}  // namespace

std::string RemoteLink::_remote_sha256(const std::string& remote_path, std::uint64_t size) {
    // "done" is the command's last event, so returning on it lets go of the
    // exec lock right after it.
    const auto output =
        digest_output(execute(digest::sha256sum_command(remote_path), {.timeout = remote_digest_timeout(size)}));
    return digest_in(output, remote_path, log);
}

std::optional<std::string> RemoteLink::_remote_sha256_on(const std::shared_ptr<Transport>& transport,
                                                         const std::string& remote_path, std::uint64_t size,
                                                         const std::function<bool()>& cancelled,
                                                         const std::function<void()>& started) {
    struct Started {
        const std::function<void()>& call;
        bool done = false;
        void operator()() {
            if (!std::exchange(done, true)) call();
        }
        ~Started() { (*this)(); }
    } announce{started};
    // A command that holds the lock now may hold it for long: then the
    // caller asks later, the usual way.
    if (!_exec_lock.try_acquire()) return std::nullopt;
    struct Permit {
        std::binary_semaphore& lock;
        ~Permit() { lock.release(); }
    } permit{_exec_lock};
    if (!transport || cancelled()) return std::nullopt;
    const std::string command = digest::sha256sum_command(remote_path);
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
            log.debug("The spare channel could not run an early remote digest: %s", e.what());
            return std::nullopt;
        }
    }
    if (!channel) {
        try {
            // A refused channel is not waited for: the copy waits on this.
            channel = transport->open_session_channel(std::chrono::milliseconds{0});
        } catch (const LibsshError& e) {
            log.debug("No channel for an early remote digest: %s", e.what());
            return std::nullopt;
        }
        _start_exec(*channel, command);
    }
    announce();
    std::optional<std::string> output;
    try {
        output = digest_output(
            _read_channel(channel,
                          {.timeout = whole_seconds(remote_digest_timeout(size)),
                           .terminal = channel->terminal(),
                           .abandoned = cancelled}));
    } catch (const SSHError& e) {
        if (e.code() != "NOT_CONNECTED") throw;
        return std::nullopt;
    }
    return digest_in(output, remote_path, log);
}

}  // namespace quorvane::remote_link
