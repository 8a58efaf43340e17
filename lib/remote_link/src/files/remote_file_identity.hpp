#pragma once

// Which remote file a path names and whose it is, as both transfer
// directions (and the synchronisation's claim) ask: the key a remote target
// is claimed under, its folder and name, the login user's owner number, and
// whether a file the server reports is still the one it reported before.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "quorvane/remote_link/target_claims.hpp"
#include "files/sftp_client.hpp"

namespace quorvane::remote_link {

// The path a remote target is claimed under: its folder as the server
// resolves it (a relative name lies in the login folder, a linked folder is
// the folder it leads to) joined with its name, so that two names of one
// file make one claim. With tree, a folder that exists is resolved whole.
// A folder the server cannot resolve (missing) keeps the path's own text.
std::string remote_claim_key(SftpClient& sftp, const std::string& path, bool tree);

// The folder a remote path names its file in ("." for a bare name), and that name.
std::string remote_folder(const std::string& path);
std::string remote_name(const std::string& path);

// The owner the server's files of the login user carry: that of a file
// made for the purpose beside path, in its folder, and removed at once (SFTP
// has no other way to ask); none when the folder takes no file or the
// server reports no owner.
std::optional<std::uint32_t> remote_login_uid(SftpClient& sftp, const std::string& path);

// Whether the remote file the server reports as now is the one it reported
// as before: a regular file with the same owner, size and modification
// time, as far as the server reports them (a server that reports none of
// them cannot tell). SFTP names no inode, so these are what can tell a
// swapped file; an upload makes the time its own mark (a random time set
// on its open file), which a same-size file written in the same second
// does not share.
bool same_remote_file(const SftpClient::Attributes& before, const SftpClient::Attributes& now);

}  // namespace quorvane::remote_link
