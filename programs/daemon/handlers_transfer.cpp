// upload and download: the session's transfer events relayed in order. The
// exchange owns the transfer, so a client that goes ends it. Text files are
// given the destination's line endings when the eol setting asks for it: an
// upload sends a converted private copy, a download is converted once it has
// landed; checksum and verified then describe the bytes that land.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "handlers.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/base/exec_fn.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/base/unique_fd.hpp"
#include "quorvane/digest/sha256.hpp"
#include "quorvane/remote_link/errors.hpp"
#include "quorvane/transfer/newline_mapper.hpp"
#include "quorvane/transfer/target_platform.hpp"

namespace quorvane::daemon {

namespace {

using Finish = std::function<void(Json&)>;

void relay(Generator<Json> events, Exchange& exchange, const Finish& finish = {}) {
    while (auto event = events.next()) {
        if (finish && event->value("type", "") == "transfer_complete") finish(*event);
        if (exchange.client.hung_up() || !exchange.sink.send(*event)) {
            exchange.log.info("Client %s left; its transfer was stopped.", exchange.client.label);
            return;
        }
    }
}

TransferOrder order_of(const bus::TransferRequest& request, const Exchange& exchange) {
    return {.local_path = request.local_path,
            .remote_path = request.remote_path,
            .resume = request.resume,
            .abandoned = [&client = exchange.client] { return client.hung_up(); }};
}

// The server's platform, for a transfer's line endings. The probes are
// part of the transfer and keep to its bound: none waits for a reconnect,
// and once one finds the link not answering the rest fail at once. A link
// then found dead gets the transfer's one reconnect attempt (a link still
// being reconnected after it ends the transfer) and is probed again once
// revived; one that merely did not answer in time is left to the transfer.
transfer::TargetPlatform transfer_platform(const bus::TransferRequest& request, const std::string& server,
                                           Link& link, Exchange& exchange) {
    for (bool revived = false;; revived = true) {
        std::optional<remote_link::SSHError> unanswered;
        ExecFn exec = [&](const std::string& command, const std::string&, const std::string&) {
            if (unanswered) throw *unanswered;
            try {
                return collect_outcome(link.execute(
                    {.command = command,
                     .options = {.mode = remote_link::ExecMode::collected,
                                 .timeout = 30.0,
                                 .abandoned = [&client = exchange.client] { return client.hung_up(); },
                                 .await_reconnect = false,
                                 .beside_held = true}}));
            } catch (const remote_link::SSHError& e) {
                if (e.transient() || e.code() == "TIMEOUT") unanswered = e;
                throw;
            }
        };
        const auto platform = transfer::detect_target_platform(exec, server, request.client_id);
        if (!unanswered || revived || link.is_connected()) return platform;
        const LinkWait wait = link.await_link({.one_attempt = true});
        if (wait.kind == LinkWait::Kind::pending)
            throw remote_link::SSHError("NOT_CONNECTED", nothing_transferred(wait.text));
        if (wait.kind == LinkWait::Kind::dead) return platform;
    }
}

// The line ending to convert to, or none when the bytes travel unchanged.
std::optional<std::string_view> conversion_target(const bus::TransferRequest& request, const std::string& server,
                                                  const std::string& direction, Link& link, Exchange& exchange) {
    const std::string eol = request.eol.empty() ? "auto" : request.eol;
    if (eol == "off") return std::nullopt;
    const auto platform = transfer_platform(request, server, link, exchange);
    const std::string_view local_eol = transfer::detect_local_eol();
    const std::string_view remote_eol = transfer::get_eol_for_os(platform);
    if (!transfer::should_convert(local_eol, remote_eol, eol, std::nullopt)) return std::nullopt;
    return transfer::detect_target_eol(platform, direction);
}

class FdSink : public transfer::ByteSink {
public:
    explicit FdSink(int fd) : fd_(fd) {}
    void write(std::string_view bytes) override {
        if (const int err = write_all(fd_, bytes)) throw SystemFailure("write", err);
    }

private:
    int fd_;
};

// A private temporary file (0600, unique name) removed when it goes.
class TempFile {
public:
    explicit TempFile(const std::string& dir) {
        path_ = dir + "/quorvane_eol_XXXXXX";
        fd_.reset(::mkostemp(path_.data(), O_CLOEXEC));
        if (!fd_) throw_errno("cannot create a temporary file in " + dir);
    }
    ~TempFile() {
        fd_.reset();
        if (!kept_) ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }
    int fd() const { return fd_.get(); }
    // A full disk is often reported only at the close.
    void close() {
        if (fd_.close() != 0) throw_errno("close " + path_);
    }
    void keep() { kept_ = true; }

private:
    std::string path_;
    UniqueFd fd_;
    bool kept_ = false;
};

std::string temp_dir() {
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

void convert_into(const std::string& from, TempFile& into, std::string_view target_eol) {
    transfer::FileSource source(from);
    FdSink sink(into.fd());
    transfer::convert_stream(source, sink, target_eol);
    source.close();
    into.close();
}

}  // namespace

void handle_upload(const bus::UploadRequest& request, Exchange& exchange) {
    const std::string server = session_key(request, exchange);
    auto link = session_for(server, request.client_id, exchange, {.one_attempt = true});
    TransferOrder order = order_of(request, exchange);
    std::optional<TempFile> converted;
    if (auto target = conversion_target(request, server, "upload", *link, exchange);
        target && !transfer::is_binary(request.local_path)) {
        if (::access(request.local_path.c_str(), R_OK) != 0)
            throw remote_link::SSHError("TRANSFER_FAILED", "Local file not found: " + request.local_path);
        converted.emplace(temp_dir());
        convert_into(request.local_path, *converted, *target);
        order.local_path = converted->path();
        exchange.log.info("Converting line endings of %s for the upload", request.local_path);
    }
    relay(link->upload(std::move(order)), exchange, [&](Json& complete) {
        if (converted) complete["local_path"] = request.local_path;
    });
}

void handle_download(const bus::DownloadRequest& request, Exchange& exchange) {
    const std::string server = session_key(request, exchange);
    auto link = session_for(server, request.client_id, exchange, {.one_attempt = true});
    const auto target = conversion_target(request, server, "download", *link, exchange);
    TransferOrder order = order_of(request, exchange);
    // The daemon keeps its own files private; a caller that sends no mask gets its user's.
    order.umask = request.umask ? *request.umask : users_umask();
    relay(link->download(std::move(order)), exchange, [&](Json& complete) {
        if (!target || complete.value("verified", false) != true || transfer::is_binary(request.local_path)) return;
        const std::string dir = std::filesystem::path(request.local_path).parent_path().string();
        TempFile converted(dir.empty() ? "." : dir);
        // The converted copy takes the mode the download landed with.
        struct stat landed {};
        if (::stat(request.local_path.c_str(), &landed) != 0) throw_errno(request.local_path);
        if (::fchmod(converted.fd(), landed.st_mode & 0777) != 0) throw_errno(converted.path());
        convert_into(request.local_path, converted, *target);
        if (::rename(converted.path().c_str(), request.local_path.c_str()) != 0) throw_errno(request.local_path);
        converted.keep();
        complete["checksum"] = digest::sha256_file(request.local_path);
    });
}

}  // namespace quorvane::daemon
