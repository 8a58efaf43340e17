// The shared pieces of the session's operations: background hashing, local files, events.

#include "session_support.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/exec_fn.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/digest/sha256sum.hpp"
#include "quorvane/remote_link/remote_link.hpp"
#include "quorvane/remote_link/target_claims.hpp"
#include "quorvane/remote_link/transport.hpp"
#include "sftp_client.hpp"

namespace quorvane::remote_link {

// --- BackgroundSha256 ----------------------------------------------------------------

namespace {
constexpr std::size_t HASH_QUEUE_LIMIT = 64;  // pieces of at most 64 KiB
}  // namespace

BackgroundSha256::BackgroundSha256(Sha256& digest) : digest_(digest), thread_([this] { work(); }) {}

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
    return digest_.hex_digest();
}

void BackgroundSha256::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return !queue_.empty() || stopping_; });
        if (queue_.empty()) return;
        std::string piece = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        changed_.notify_all();
        lock.unlock();
        digest_.update(piece);
        lock.lock();
        busy_ = false;
        changed_.notify_all();
    }
}

// --- LocalFile ----------------------------------------------------------------------

namespace {

RuntimeFailure foreign_partial(const std::string& path) {
    return RuntimeFailure("Refusing the partial file " + path + ": it is not a regular file owned by this user.");
}

}  // namespace

bool local_file_is_ours(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

namespace {

// Another process writes this partial file, or has just put it in its
// target's place: it is not touched.
void lock_partial(int fd, const std::string& path) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) throw RuntimeFailure(path + ": " + TRANSFER_IN_PROGRESS);
        throw SystemFailure(path, errno);
    }
    struct stat opened {}, named {};
    if (::fstat(fd, &opened) != 0) throw SystemFailure(path, errno);
    if (::lstat(path.c_str(), &named) != 0 || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino)
        throw RuntimeFailure(path + ": " + TRANSFER_IN_PROGRESS);
}

// A partial file for writing: created exclusively, the owner's alone until
// it is renamed, when absent; an existing one only when it is a regular file
// of ours, never through a link. Either is locked (flock) before a byte of
// it changes, for as long as a descriptor of its open stays.
UniqueFd open_partial(const std::string& path, bool append) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) {
        lock_partial(fd.get(), path);
        return fd;
    }
    if (errno != EEXIST) throw SystemFailure(path, errno);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw SystemFailure(path, errno);
    if (!local_file_is_ours(st)) throw foreign_partial(path);
    // Non-blocking, so that a FIFO swapped in meanwhile cannot hold the open.
    fd.reset(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (append ? O_APPEND : 0)));
    if (!fd) {
        if (errno == ELOOP || errno == ENXIO) throw foreign_partial(path);
        throw SystemFailure(path, errno);
    }
    if (::fstat(fd.get(), &st) != 0) throw SystemFailure(path, errno);
    if (!local_file_is_ours(st)) throw foreign_partial(path);
    lock_partial(fd.get(), path);
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0 || (!append && ::ftruncate(fd.get(), 0) != 0))
        throw SystemFailure(path, errno);
    return fd;
}

// The file to send, only when it is a regular file; failures name the path
// alone, as every other failure of a LocalFile does.
UniqueFd open_to_read(const std::string& path) {
    try {
        return open_regular_file(path);
    } catch (const SystemFailure& e) {
        if (e.error_code() == EINVAL) throw SystemFailure(EINVAL, path + ": not a regular file");
        throw SystemFailure(path, e.error_code());
    }
}

}  // namespace

LocalFile::LocalFile(std::string path, Mode mode) : path_(std::move(path)) {
    switch (mode) {
        case Mode::read: fd_ = open_to_read(path_); break;
        case Mode::truncate: fd_ = open_partial(path_, false); break;
        case Mode::append: fd_ = open_partial(path_, true); break;
    }
}

std::optional<std::uint64_t> own_partial_size(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !local_file_is_ours(st)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

bool set_partial_mode(const std::string& path, mode_t mode) {
    struct stat st {};
    UniqueFd fd;
    try {
        // No link followed, and a FIFO swapped in cannot hold the open.
        fd = open_regular_file(path, &st, true);
    } catch (const SystemFailure&) {
        return false;
    }
    return local_file_is_ours(st) && ::fchmod(fd.get(), mode) == 0;
}

std::string LocalFile::read(std::size_t max) {
    std::string buffer(max, '\0');
    for (;;) {
        const ssize_t n = ::read(fd_.get(), buffer.data(), max);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw SystemFailure(path_, errno);
        buffer.resize(static_cast<std::size_t>(n));
        return buffer;
    }
}

void LocalFile::write(std::string_view data) {
    if (const int err = write_all(fd_.get(), data)) throw SystemFailure(path_, err);
}

UniqueFd LocalFile::share() const {
    UniqueFd copy(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy) throw SystemFailure(path_, errno);
    return copy;
}

void LocalFile::seek(std::uint64_t offset) {
    if (::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) throw SystemFailure(path_, errno);
}

void LocalFile::close() {
    if (fd_.close() != 0 && errno != EINTR) throw SystemFailure(path_, errno);
}

// --- Digests --------------------------------------------------------------------------

void hash_prefix(int fd, const std::string& path, std::uint64_t length, Sha256& digest) {
    std::string buffer(RemoteLink::SFTP_CHUNK, '\0');
    for (std::uint64_t at = 0; at < length;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(RemoteLink::SFTP_CHUNK, length - at));
        const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw SystemFailure(path, errno);
        if (n == 0) break;
        digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        at += static_cast<std::uint64_t>(n);
    }
}

std::uint64_t file_size(int fd, const std::string& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw SystemFailure(path, errno);
    return static_cast<std::uint64_t>(st.st_size);
}

void hash_prefix(const std::string& path, std::uint64_t length, Sha256& digest) {
    LocalFile file(path, LocalFile::Mode::read);
    while (length > 0) {
        const std::string piece = file.read(static_cast<std::size_t>(std::min<std::uint64_t>(RemoteLink::SFTP_CHUNK, length)));
        if (piece.empty()) break;
        digest.update(piece);
        length -= piece.size();
    }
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

// --- Events -------------------------------------------------------------------------------

bool ProgressPace::due() {
    const auto now = std::chrono::steady_clock::now();
    if (std::chrono::duration<double>(now - last_).count() < RemoteLink::PROGRESS_INTERVAL) return false;
    last_ = now;
    return true;
}

double round_places(double value, int places) {
    // printf rounds the exact binary value, ties to even.
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", places, value);
    return std::strtod(text, nullptr);
}

namespace {

Json collected_result(std::string out, std::string err, const Json& exit_code) {
    return Json{{"type", "result"}, {"stdout", std::move(out)}, {"stderr", std::move(err)}, {"exit_code", exit_code}};
}

}  // namespace

Generator<Json> collect_output(Generator<Json> realtime_events) {
    OutputCollector collected({.limit = RemoteLink::COLLECTED_OUTPUT_LIMIT});
    while (auto event = realtime_events.next()) {
        switch (collected.add(*event)) {
            case OutputCollector::Took::output: break;
            case OutputCollector::Took::too_large:
                realtime_events = {};  // stops the command: its channel closes now
                throw SSHError("OUTPUT_TOO_LARGE",
                               "Command output exceeded the collected-mode limit of " +
                                   std::to_string(RemoteLink::COLLECTED_OUTPUT_LIMIT / (1024 * 1024)) +
                                   " MiB; the command was stopped. Realtime mode streams output of any size.");
            case OutputCollector::Took::end: {
                ExecOutcome& outcome = collected.outcome();
                Json result = collected_result(std::move(outcome.out), std::move(outcome.err), outcome.exit_code);
                if (auto replaced = event->find("replaced_bytes"); replaced != event->end())
                    result["replaced_bytes"] = *replaced;
                co_yield std::move(result);
                break;
            }
            case OutputCollector::Took::other: co_yield std::move(*event); break;
        }
    }
}

Json reconnected_event(const Json& connect_result) {
    return Json{{"type", "reconnected"}, {"host", connect_result.at("host")}, {"port", connect_result.at("port")}};
}

Json resumed_mismatch_warning() {
    return Json{{"type", "warning"},
                {"message", "The resumed copy does not match the source: the bytes kept from the interrupted copy "
                            "are not the source's first bytes. Its partial file was removed; run the transfer again "
                            "to copy the whole file afresh."}};
}

Json transfer_progress_event(std::string_view direction, std::uint64_t transferred, std::uint64_t total) {
    const Json percent = total == 0 ? Json(100)
                                    : Json(round_places(static_cast<double>(transferred) / static_cast<double>(total) * 100, 1));
    return Json{{"type", "transfer_progress"},
                {"direction", direction},
                {"bytes_transferred", transferred},
                {"total_bytes", total},
                {"percent", percent}};
}

Json final_progress_event(std::string_view direction, std::uint64_t total) {
    return Json{{"type", "transfer_progress"},
                {"direction", direction},
                {"bytes_transferred", total},
                {"total_bytes", total},
                {"percent", 100.0}};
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
    std::shared_ptr<SshChannel> channel;
    try {
        // A refused channel is not waited for: the copy waits on this.
        channel = transport->open_session_channel(std::chrono::milliseconds{0});
    } catch (const LibsshError& e) {
        log.debug("No channel for an early remote digest: %s", e.what());
        return std::nullopt;
    }
    _start_exec(*channel, digest::sha256sum_command(remote_path));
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
