// Plain SFTP file operations for directory synchronisation.

#include "quorvane/remote_link/remote_files.hpp"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <deque>

#include "quorvane/remote_link/errors.hpp"
#include "quorvane/remote_link/remote_link.hpp"
#include "session_support.hpp"
#include "sftp_client.hpp"

namespace quorvane::remote_link {

namespace {

constexpr std::size_t kWritesInFlight = 64;
constexpr std::size_t kReadsInFlight = 64;
constexpr std::uint32_t kTypeMask = 0170000;

RemoteEntry::Kind kind_of(std::uint32_t permissions) {
    switch (permissions & kTypeMask) {
        case 0100000: return RemoteEntry::Kind::file;
        case 0040000: return RemoteEntry::Kind::directory;
        case 0120000: return RemoteEntry::Kind::link;
        default: return RemoteEntry::Kind::other;
    }
}

template <typename Fn>
auto guarded(const std::string& what, Fn&& fn) -> decltype(fn()) {
    try {
        return fn();
    } catch (const SSHError&) {
        throw;
    } catch (const std::exception& e) {
        throw SSHError("TRANSFER_FAILED", what + ": " + e.what());
    }
}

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

RemoteFiles::~RemoteFiles() = default;

std::vector<RemoteEntry> RemoteFiles::list(const std::string& path) {
    return guarded(path, [&] {
        std::vector<RemoteEntry> out;
        for (auto& e : sftp_->read_dir(path))
            out.push_back({std::move(e.name), kind_of(e.permissions), e.size, e.mtime});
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

std::uint64_t RemoteFiles::put(const std::string& local_path, const std::string& path, std::int64_t mtime) {
    return guarded(path, [&] {
        const std::string part = path + ".part";
        LocalFile in(local_path, LocalFile::Mode::read);
        const std::string handle = sftp_->open(part, SFTP_WRITE | SFTP_CREAT | SFTP_TRUNC);
        std::uint64_t written = 0;
        std::deque<std::uint32_t> pending;
        auto collect = [&](std::size_t keep) {
            sftp_->take_arrived();
            while (!pending.empty() && (pending.size() > keep || sftp_->has_reply(pending.front()))) {
                SftpClient::expect_ok(sftp_->wait_reply(pending.front()), part);
                pending.pop_front();
            }
        };
        for (;;) {
            const std::string piece = in.read(RemoteLink::SFTP_CHUNK);
            if (piece.empty()) break;
            pending.push_back(sftp_->send_write(handle, written, piece));
            written += piece.size();
            collect(kWritesInFlight);
        }
        collect(0);
        sftp_->close(handle);
        in.close();
        const auto t = static_cast<std::uint32_t>(mtime);
        sftp_->set_times(part, t, t);
        publish(*sftp_, part, path);
        return written;
    });
}

std::uint64_t RemoteFiles::get(const std::string& path, const std::string& local_path, std::int64_t mtime) {
    return guarded(path, [&] {
        const std::string part = local_path + ".part";
        std::uint64_t received = 0;
        struct PartGuard {
            const std::string& path;
            bool armed = true;
            ~PartGuard() {
                if (armed) ::unlink(path.c_str());
            }
        } guard{part};
        {
            LocalFile out(part, LocalFile::Mode::truncate);
            const std::string handle = sftp_->open(path, SFTP_READ);
            std::deque<std::pair<std::uint64_t, std::uint32_t>> pending;  // offset, request id
            std::uint64_t next = 0;
            bool at_end = false;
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
                if (offset != received) throw SftpError(path + ": short read from the server.");
                out.write(*data);
                received += data->size();
                if (data->size() < RemoteLink::SFTP_CHUNK) at_end = true;
            }
            sftp_->close(handle);
            out.close();
        }
        const timeval times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
        if (::utimes(part.c_str(), times) != 0 || ::rename(part.c_str(), local_path.c_str()) != 0)
            throw SystemFailure(local_path, errno);
        guard.armed = false;
        return received;
    });
}

}  // namespace quorvane::remote_link
