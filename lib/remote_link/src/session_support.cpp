#include "session_support.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/shell.hpp"
#include "quorvane/remote_link/remote_link.hpp"
#include "quorvane/remote_link/transport.hpp"

namespace quorvane::remote_link {

// --- Sha256 -------------------------------------------------------------------------

Sha256::Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
        throw RuntimeFailure("Could not start a SHA-256 digest.");
}

void Sha256::update(std::string_view data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }

namespace {
constexpr std::size_t kHashQueueLimit = 64;  // pieces of at most 64 KiB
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
    changed_.wait(lock, [&] { return queue_.size() < kHashQueueLimit; });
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

std::string Sha256::hex_digest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &length);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0x0F];
    }
    return out;
}

// --- LocalFile ----------------------------------------------------------------------

LocalFile::LocalFile(std::string path, Mode mode) : path_(std::move(path)) {
    int flags = O_CLOEXEC;
    switch (mode) {
        case Mode::read: flags |= O_RDONLY; break;
        case Mode::truncate: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
        case Mode::append: flags |= O_WRONLY | O_CREAT | O_APPEND; break;
    }
    fd_ = ::open(path_.c_str(), flags, 0666);  // the process's default mode
    if (fd_ < 0) throw SystemFailure(path_, errno);
}

LocalFile::~LocalFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::string LocalFile::read(std::size_t max) {
    std::string buffer(max, '\0');
    for (;;) {
        const ssize_t n = ::read(fd_, buffer.data(), max);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw SystemFailure(path_, errno);
        buffer.resize(static_cast<std::size_t>(n));
        return buffer;
    }
}

void LocalFile::write(std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw SystemFailure(path_, errno);
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

void LocalFile::seek(std::uint64_t offset) {
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) throw SystemFailure(path_, errno);
}

void LocalFile::close() {
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) throw SystemFailure(path_, errno);
}

// --- Digests --------------------------------------------------------------------------

void hash_prefix(const std::string& path, std::uint64_t length, Sha256& digest) {
    LocalFile file(path, LocalFile::Mode::read);
    while (length > 0) {
        const std::string piece = file.read(static_cast<std::size_t>(std::min<std::uint64_t>(RemoteLink::SFTP_CHUNK, length)));
        if (piece.empty()) break;
        digest.update(piece);
        length -= piece.size();
    }
}

std::string local_file_sha256(const std::string& path) {
    Sha256 digest;
    LocalFile file(path, LocalFile::Mode::read);
    for (;;) {
        const std::string piece = file.read(RemoteLink::SFTP_CHUNK);
        if (piece.empty()) break;
        digest.update(piece);
    }
    return digest.hex_digest();
}

std::string remote_sha256_command(const std::string& remote_path) { return "sha256sum " + shell_operand(remote_path); }

std::string first_word(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\n\r\f\v";
    const auto start = text.find_first_not_of(kBlanks);
    if (start == std::string_view::npos) return "";
    const auto end = text.find_first_of(kBlanks, start);
    return std::string(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

// --- Events -------------------------------------------------------------------------------

double round_places(double value, int places) {
    // printf rounds the exact binary value, ties to even.
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", places, value);
    return std::strtod(text, nullptr);
}

Json reconnected_event(const Json& connect_result) {
    return Json{{"type", "reconnected"}, {"host", connect_result.at("host")}, {"port", connect_result.at("port")}};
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

std::string RemoteLink::_local_sha256(const std::string& path) { return local_file_sha256(path); }

std::string RemoteLink::_remote_sha256(const std::string& remote_path) {
    return _remote_sha256(remote_path, 0);
}

double RemoteLink::remote_digest_timeout(std::uint64_t size) {
    // sha256sum reads a few hundred MB a second on a healthy disk; a slow one
    // must not make a large file impossible to verify.
    return REMOTE_DIGEST_TIMEOUT + std::ceil(static_cast<double>(size) / REMOTE_DIGEST_BYTES_PER_SECOND);
}

namespace {

std::string digest_in(const std::optional<std::string>& output) {
    if (!output) return "";
    std::string digest = first_word(*output);
    // sha256sum marks a name holding a backslash or a line feed with a
    // backslash before the digest.
    if (!digest.empty() && digest.front() == '\\') digest.erase(0, 1);
    return digest;
}

}  // namespace

std::string RemoteLink::_remote_sha256(const std::string& remote_path, std::uint64_t size) {
    std::optional<std::string> output;
    // "result" is the command's last event, so taking the sequence to its
    // end lets go of the exec lock right after it.
    for (const auto& event : execute(remote_sha256_command(remote_path), false, remote_digest_timeout(size))) {
        if (!output && event.value("type", "") == "result") output = event.value("stdout", "");  // past a "reconnected"
    }
    return digest_in(output);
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
    _start_exec(*channel, remote_sha256_command(remote_path));
    announce();
    std::optional<std::string> output;
    try {
        for (const auto& event : _read_channel(channel, false, whole_seconds(remote_digest_timeout(size)), false, {},
                                               cancelled))
            if (!output && event.value("type", "") == "result") output = event.value("stdout", "");
    } catch (const SSHError& e) {
        if (e.code() != "NOT_CONNECTED") throw;
        return std::nullopt;
    }
    return digest_in(output);
}

}  // namespace quorvane::remote_link
