// Which remote file a path names, and whose it is (see remote_file_identity.hpp).

#include "files/remote_file_identity.hpp"

#include "quorvane/base/temporary_name.hpp"

namespace quorvane::remote_link {

std::string remote_folder(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string remote_name(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string remote_claim_key(SftpClient& sftp, const std::string& path, bool tree) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const auto resolved = [&](const std::string& p) -> std::optional<std::string> {
        try {
            return sftp.realpath(p);
        } catch (const SftpError& e) {
            if (!e.status()) throw;  // the link under the channel failed: so does the transfer
            return std::nullopt;
        }
    };
    const std::string name = remote_name(trimmed);
    if (tree || name.empty() || name == "." || name == "..")
        if (auto whole = resolved(trimmed.empty() ? "." : trimmed)) return *whole;
    // The name itself is not followed: a link there is replaced, never written through.
    if (auto folder = resolved(remote_folder(trimmed)))
        return (*folder == "/" ? std::string() : *folder) + "/" + name;
    return trimmed;
}

std::optional<std::uint32_t> remote_login_uid(SftpClient& sftp, const std::string& path) {
    const std::string folder = remote_folder(path);
    const std::string probe = (folder == "/" ? "" : folder) + "/" + temporary_name(remote_name(path));
    std::string handle;
    try {
        handle = sftp.open(probe, SFTP_WRITE | SFTP_CREAT | SFTP_EXCL, 0600);
    } catch (const SftpError& e) {
        if (!e.status()) throw;
        return std::nullopt;
    }
    std::optional<std::uint32_t> uid;
    try {
        uid = sftp.fstat(handle).uid;
    } catch (const SftpError& e) {
        if (!e.status()) throw;
    }
    sftp.close(handle);
    sftp.remove(probe);
    return uid;
}

bool same_remote_file(const SftpClient::Attributes& before, const SftpClient::Attributes& now) {
    // What the server did not report before cannot tell the two apart.
    if (before.permissions && !(before.is(SFTP_TYPE_REGULAR) && now.is(SFTP_TYPE_REGULAR))) return false;
    if (before.uid && before.uid != now.uid) return false;
    return before.size == now.size && before.mtime == now.mtime;
}

}  // namespace quorvane::remote_link
