// Plain SFTP file operations for directory synchronisation.

#include "quorvane/remote_link/remote_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>

#include "quorvane/base/random.hpp"
#include "quorvane/remote_link/errors.hpp"
#include "quorvane/remote_link/remote_link.hpp"
#include "session_support.hpp"
#include "sftp_client.hpp"

namespace quorvane::remote_link {

namespace {

constexpr std::size_t kWritesInFlight = 64;
constexpr std::size_t kReadsInFlight = 64;
// Keeps the file type bits of a POSIX mode: 0100644 masked gives 0100000, a regular file.
constexpr std::uint32_t kTypeMask = 0170000;
// Temporary names tried before an upload gives up (each has 48 random bits).
constexpr int kTemporaryAttempts = 8;
// The part of a target's name kept in its temporary name (NAME_MAX is 255).
constexpr std::size_t kTemporaryNameKept = 200;
// SSH_FX_FAILURE: what a version 3 server answers an exclusive open of a name that exists.
constexpr std::uint32_t kStatusFailure = 4;

// Devices, sockets and modes without type bits all become other.
RemoteEntry::Kind kind_of(std::uint32_t permissions) {
    switch (permissions & kTypeMask) {
        case 0100000: return RemoteEntry::Kind::file;
        case 0040000: return RemoteEntry::Kind::directory;
        case 0120000: return RemoteEntry::Kind::link;
        default: return RemoteEntry::Kind::other;
    }
}

// An SSHError passes through with its own code; other standard exceptions become TRANSFER_FAILED
// with the path in front. For "/a/b", the text "/a/b: denied" stays as it is, while "local write:
// full" becomes "/a/b: local write: full".
template <typename Fn>
auto guarded(const std::string& what, Fn&& fn) -> decltype(fn()) {
    try {
        return fn();
    } catch (const SSHError&) {
        throw;
    } catch (const std::exception& e) {
        // Most errors below name the path already: once is enough.
        const std::string text = e.what();
        const bool named = text.compare(0, what.size() + 2, what + ": ") == 0;
        throw SSHError("TRANSFER_FAILED", named ? text : what + ": " + text);
    }
}

// A hidden name beside path with a random part: ".NAME.<12 hex>.part".
std::string temporary_beside(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // With the longest kept name this is 1 + 200 + 1 + 12 + 5 = 219 bytes, below NAME_MAX. Staying
    // in the target's folder lets the final rename work within one directory.
    return folder + "." + name.substr(0, kTemporaryNameKept) + "." + random_hex(6) + ".part";
}

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw SystemFailure("local write", errno);
        // A write may take only part of the data, so the loop goes on with what is left.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Returns at most max bytes, possibly fewer before the end of the file; an empty string means the
// end.
std::string read_some(int fd, std::size_t max) {
    std::string buffer(max, '\0');
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), max);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw SystemFailure("local read", errno);
        buffer.resize(static_cast<std::size_t>(n));
        return buffer;
    }
}

// Gives the finished part its real name. The OpenSSH extension replaces an existing target in one
// step; a plain version 3 rename refuses an existing name, so the target is removed first, and its
// absence is no error.
void publish(SftpClient& sftp, const std::string& part, const std::string& target) {
    if (sftp.has_extension("posix-rename@openssh.com")) {
        sftp.posix_rename(part, target);
        return;
    }
    try {
        sftp.remove(target);
    } catch (const SftpError& e) {
        if (!e.no_such_file()) throw;
    }
    sftp.rename(part, target);
}

}  // namespace

RemoteFiles::RemoteFiles(RemoteLink& link) {
    auto transport = link.current_transport();
    if (!transport) throw SSHError("NOT_CONNECTED", "Not connected to any server.");
    guarded("SFTP", [&] { sftp_ = std::make_unique<SftpClient>(transport); });
}

// Defined here, where SftpClient is a complete type, as unique_ptr needs to delete it.
RemoteFiles::~RemoteFiles() = default;

RemoteFiles::Listing RemoteFiles::list(const std::string& path, std::size_t max_names, std::size_t max_name_bytes) {
    return guarded(path, [&] {
        auto listed = sftp_->read_dir(path, max_names, max_name_bytes);
        Listing out;
        out.refused = std::move(listed.refused);
        for (auto& e : listed.entries)
            out.entries.push_back({std::move(e.name), kind_of(e.permissions), e.size, e.mtime});
        return out;
    });
}

void RemoteFiles::make_dir(const std::string& path) {
    guarded(path, [&] { sftp_->mkdir(path); });
}

void RemoteFiles::remove_file(const std::string& path) {
    guarded(path, [&] { sftp_->remove(path); });
}

void RemoteFiles::remove_dir(const std::string& path) {
    guarded(path, [&] { sftp_->rmdir(path); });
}

// Uploads from the current position of fd, which stays open, and returns the bytes written. The
// data goes to a temporary name, and the target is touched only by publish, after every write was
// confirmed.
std::uint64_t RemoteFiles::put(int fd, const std::string& path, std::int64_t mtime, std::uint32_t mode) {
    return guarded(path, [&] {
        // Created exclusively: a name that exists, the user's or not, is never written.
        std::string part, handle;
        for (int attempt = 0; handle.empty(); ++attempt) {
            part = temporary_beside(path);
            try {
                handle = sftp_->open(part, SFTP_WRITE | SFTP_CREAT | SFTP_EXCL, mode & 0777);
            } catch (const SftpError& e) {
                // Only the generic failure, which may mean a taken name, leads to another name;
                // any other status, or the eighth failure, ends the upload.
                if (e.status() != kStatusFailure || attempt + 1 >= kTemporaryAttempts) throw;
            }
        }
        // Removes the part when anything after the open throws. A failed removal is swallowed,
        // because an exception leaving a destructor during unwinding would end the program.
        struct PartGuard {
            SftpClient& sftp;
            const std::string& path;
            bool armed = true;
            ~PartGuard() {
                if (!armed) return;
                try {
                    sftp.remove(path);
                } catch (const std::exception&) {
                }
            }
        } guard{*sftp_, part};
        std::uint64_t written = 0;
        std::deque<std::uint32_t> pending;
        // Checks replies in the order sent, blocking only while more than keep are outstanding and
        // otherwise taking just those already here. A refused write throws from here.
        auto collect = [&](std::size_t keep) {
            sftp_->take_arrived();
            while (!pending.empty() && (pending.size() > keep || sftp_->has_reply(pending.front()))) {
                SftpClient::expect_ok(sftp_->wait_reply(pending.front()), path);
                pending.pop_front();
            }
        };
        for (;;) {
            const std::string piece = read_some(fd, RemoteLink::SFTP_CHUNK);
            if (piece.empty()) break;
            pending.push_back(sftp_->send_write(handle, written, piece));
            written += piece.size();
            collect(kWritesInFlight);
        }
        // Waits for every remaining reply, so a late write error stops the upload before the
        // target changes.
        collect(0);
        sftp_->close(handle);
        const auto t = static_cast<std::uint32_t>(mtime);
        // Set after the last write, which would otherwise move the modification time again.
        sftp_->set_times(part, t, t);
        publish(*sftp_, part, path);
        guard.armed = false;
        return written;
    });
}

// Downloads into fd, which stays open, and returns the bytes received. Reads are sent ahead at
// consecutive chunk offsets and their replies taken in that order, so the data can be appended
// without seeking.
std::uint64_t RemoteFiles::get(const std::string& path, int fd) {
    return guarded(path, [&] {
        std::uint64_t received = 0;
        const std::string handle = sftp_->open(path, SFTP_READ);
        std::deque<std::pair<std::uint64_t, std::uint32_t>> pending;  // offset, request id
        std::uint64_t next = 0;
        bool at_end = false;
        // After the end is seen no new reads go out, but those already sent are still collected.
        // For a file of 2.5 chunks the third reply is short and sets at_end; the later ones come
        // back empty and add nothing.
        while (!at_end || !pending.empty()) {
            while (!at_end && pending.size() < kReadsInFlight) {
                pending.emplace_back(next, sftp_->send_read(handle, next, RemoteLink::SFTP_CHUNK));
                next += RemoteLink::SFTP_CHUNK;
            }
            const auto [offset, id] = pending.front();
            pending.pop_front();
            const SftpClient::Reply reply = sftp_->wait_reply(id);  // data points into it
            const auto data = SftpClient::read_data(reply, path);
            if (!data || data->empty()) {
                at_end = true;
                continue;
            }
            // Data after a short reply would leave a gap: if the read at 0 brought 100 bytes and
            // the next chunk still holds data, its offset differs from received and the download
            // fails.
            if (offset != received) throw SftpError(path + ": short read from the server.");
            write_all(fd, *data);
            received += data->size();
            if (data->size() < RemoteLink::SFTP_CHUNK) at_end = true;
        }
        sftp_->close(handle);
        return received;
    });
}

}  // namespace quorvane::remote_link
