// RemoteLink::download: a remote file into "<local_path>.part" over SFTP,
// hashed as it arrives, verified against the server's own digest and only
// then moved over the target.

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <exception>
#include <filesystem>

#include "quorvane/remote_link/remote_link.hpp"
#include "quorvane/remote_link/transport.hpp"
#include "sftp_client.hpp"
#include "session_support.hpp"

namespace quorvane::remote_link {

namespace {

// Reads kept in flight, so that the link never waits on one round trip.
constexpr std::size_t kReadsInFlight = 64;

std::optional<std::uint64_t> regular_file_size(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

Json download_complete(const std::string& remote_path, const std::string& local_path, std::uint64_t bytes,
                       const std::string& checksum, bool verified) {
    return Json{{"type", "transfer_complete"}, {"direction", "download"}, {"remote_path", remote_path},
                {"local_path", local_path},    {"bytes", bytes},          {"checksum", checksum},
                {"verified", verified}};
}

}  // namespace

Generator<SessionEvent> RemoteLink::download(std::string remote_path, std::string local_path, bool resume,
                                             std::string /*eol: bytes are copied unchanged*/) {
    return _run_download(shared_from_this(), std::move(remote_path), std::move(local_path), resume);
}

Generator<SessionEvent> RemoteLink::_run_download(std::shared_ptr<RemoteLink> self, std::string remote_path,
                                                  std::string local_path, bool resume) {
    if (auto info = self->_revive_if_dead()) co_yield reconnected_event(*info);
    const std::shared_ptr<Transport> transport = self->_transport_for_transfer();
    // Closed however the sequence ends, abandonment included.
    std::unique_ptr<SftpClient> sftp;
    try {
        if (!transport) throw RuntimeFailure("");
        sftp = std::make_unique<SftpClient>(transport);

        const auto size = sftp->size_if_exists(remote_path);
        if (!size) throw SSHError("TRANSFER_FAILED", "Remote file not found: " + remote_path);
        const std::uint64_t remote_size = *size;

        const std::string part = local_path + ".part";
        std::uint64_t offset = 0;
        if (resume) {
            if (const auto partial = regular_file_size(part)) {
                if (*partial > 0 && *partial < remote_size) {
                    offset = *partial;
                    self->log.info("Resuming download at byte %d / %d", offset, remote_size);
                }
            } else if (const auto existing = regular_file_size(local_path); existing && *existing >= remote_size) {
                self->log.info("Local file already complete (%d bytes)", *existing);
                const std::string local_digest = _local_sha256(local_path);
                const std::string remote_digest = self->_remote_sha256(remote_path);
                co_yield download_complete(remote_path, local_path, remote_size, remote_digest,
                                           local_digest == remote_digest);
                co_return;
            }
        }

        const auto directory = std::filesystem::path(local_path).parent_path();
        if (!directory.empty()) std::filesystem::create_directories(directory);

        Sha256 digest;
        if (offset > 0) hash_prefix(part, offset, digest);

        const std::string handle = sftp->open(remote_path, SFTP_READ);
        LocalFile out(part, offset > 0 ? LocalFile::Mode::append : LocalFile::Mode::truncate);
        std::uint64_t transferred = offset;
        auto last_report = Clock::now();

        // Reads ahead up to the size seen above; past it, one read at a time
        // until the server reports the end (the file may have grown).
        struct Pending {
            std::uint32_t id;
            std::uint64_t offset;
        };
        std::deque<Pending> in_flight;
        std::uint64_t next_offset = offset;
        auto request = [&] {
            in_flight.push_back({sftp->send_read(handle, next_offset, SFTP_CHUNK), next_offset});
            next_offset += SFTP_CHUNK;
        };
        // Drops the replies of reads that a short read or the end made moot.
        auto discard_in_flight = [&] {
            for (; !in_flight.empty(); in_flight.pop_front()) sftp->wait_reply(in_flight.front().id);
        };
        for (;;) {
            while (in_flight.size() < kReadsInFlight && next_offset < remote_size) request();
            if (in_flight.empty()) request();
            const Pending front = in_flight.front();
            in_flight.pop_front();
            const SftpClient::Reply reply = sftp->wait_reply(front.id);
            const auto data = SftpClient::read_data(reply, remote_path);
            if (!data || data->empty()) {
                discard_in_flight();
                break;
            }
            if (data->size() < SFTP_CHUNK) {
                // A short read: what was asked beyond it is asked again.
                discard_in_flight();
                next_offset = front.offset + data->size();
            }
            out.write(*data);
            digest.update(*data);
            transferred += data->size();
            const auto now = Clock::now();
            if (std::chrono::duration<double>(now - last_report).count() >= PROGRESS_INTERVAL) {
                last_report = now;
                co_yield transfer_progress_event("download", transferred, remote_size);
            }
        }
        out.close();
        sftp->close(handle);
        co_yield final_progress_event("download", remote_size);

        const std::string local_digest = digest.hex_digest();
        const std::string remote_digest = self->_remote_sha256(remote_path);
        bool verified = local_digest == remote_digest;
        // One atomic rename over the target: a failed rename never loses it.
        if (verified && std::rename(part.c_str(), local_path.c_str()) != 0) {
            self->log.warning("Failed to rename .part file: %s", SystemFailure(part, errno).what());
            verified = false;
        }
        co_yield download_complete(remote_path, local_path, remote_size, remote_digest, verified);
    } catch (const SSHError&) {
        throw;
    } catch (const std::exception& e) {
        std::throw_with_nested(SSHError("TRANSFER_FAILED", std::string("Download failed: ") + e.what()));
    }
}

}  // namespace quorvane::remote_link
