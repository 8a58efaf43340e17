#pragma once

// The remote link as its users see it: RemoteLink, the session's
// SessionLink (session_link.hpp) with the operations of the rooms above it
// (commands from the terminal, transfers and checksums from the files, the
// sudo prompt pattern), each handed on to the function its room declares,
// and the types that they take. Each section below names the file under
// lib/remote_link/src that does its work.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quorvane/remote_link/channel_reader.hpp"
#include "quorvane/remote_link/errors.hpp"
#include "quorvane/remote_link/exec_options.hpp"
#include "quorvane/remote_link/prompt_pattern.hpp"
#include "quorvane/remote_link/session_link.hpp"
#include "quorvane/remote_link/target_claims.hpp"

namespace quorvane::remote_link {

class RemoteLink : public SessionLink {
public:
    // Throws InvalidArgument for an invalid sudo prompt pattern.
    static std::shared_ptr<RemoteLink> create(RemoteLinkOptions options = {});

    // --- Sudo prompt settings: terminal/sudo_pattern.cpp ----------------------
    // The pattern text is set first; an invalid expression then throws and
    // the previous expression stays in use.
    void set_sudo_pattern(const std::string& pattern);

    // --- Commands: run_command in terminal/execute.cpp, which reads its ------
    // --- channel with read_link_channel (terminal/channel_reader.cpp) --------
    // Lazy sequences: nothing happens before the first pull. Events:
    // "reconnected", then "output"... "done" (realtime, stream) or one
    // "result" (collected). Throws InvalidArgument at the call for a bad
    // time-out. abandoned, when given, is asked at every reader pass (also
    // while the command is silent); once true the command ends with
    // CommandAbandoned.
    Generator<SessionEvent> execute(std::string command, ExecuteOptions options = {});

    // --- Transfers: run_upload in files/upload.cpp, run_download in -----------
    // --- files/download.cpp; the checksums in files/transfer_digests.cpp -----
    // Lazy sequences over SFTP into "<target>.part", verified with SHA-256
    // before the target is replaced. Events: "reconnected", then
    // "transfer_progress"... and one "transfer_complete". Bytes travel
    // unchanged: line endings are the daemon's to convert, around the
    // transfer. A downloaded file lands as sftp and scp give it: a new
    // target with the remote permission bits, owner read and write added,
    // less umask (the caller's; when none, the process's
    // own; never a set-id or sticky bit); a regular file of ours already there
    // with its own bits. A symbolic link or another user's file in the
    // target's place is replaced as a new target would be. The partial file
    // is the owner's alone until that rename.
    // Each claims its target (TargetClaim) before it looks at the partial
    // file and holds it until its last write is answered; a remote target is
    // claimed by the server's host key and its folder as the server resolves
    // it, so that two names of one file, two profiles of one server and two
    // login users take turns. A partial file is published only while its
    // name still denotes the file the transfer wrote, marked and checked, and
    // continued only through an open that shows the file looked at. A source
    // that changed between the first look and its last byte read fails the
    // transfer, nothing put in place; on the server, its checksum command
    // looks at the file (inode, size, times to the nanosecond) right before
    // and after it hashes, and looks that differ count as such a change.
    // "warning" events say once what the run could not do as asked (a
    // server that refuses to set times, one without stat), and
    // "transfer_complete" lists them under "warnings". A publish that fails for either reason,
    // or that the file system refuses, fails the transfer (TRANSFER_FAILED)
    // and says what was kept and what to do. With resume and no partial
    // file, a target as large as the source is only reported when it
    // matches, and copied over afresh when it does not. abandoned, when
    // given, is asked between pieces and during every wait; once true the
    // transfer ends with CommandAbandoned.
    Generator<SessionEvent> upload(std::string local_path, std::string remote_path, bool resume = false,
                                   std::function<bool()> abandoned = {});
    Generator<SessionEvent> download(std::string remote_path, std::string local_path, bool resume = false,
                                     std::optional<std::uint32_t> umask = std::nullopt,
                                     std::function<bool()> abandoned = {});
    // The digest at the head of the server's sha256sum of a remote file
    // ("" when its output starts with no 64 hexadecimal digits as one word;
    // a warning shows a short escaped excerpt). A local file's is
    // digest::sha256_file.
    std::string remote_sha256(const std::string& remote_path);

private:
    RemoteLink(const RemoteLinkOptions& options, const FollowerMaker& make_follower)
        : SessionLink(options, make_follower) {}
};

}  // namespace quorvane::remote_link
