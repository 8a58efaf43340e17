#pragma once

// A small SFTP version 3 client on a session channel of a Transport.
//
// libssh 0.10's own SFTP calls wait inside the library for every reply; with
// the transport's I/O mutex held around each libssh call, such a wait would
// stall every command and the keepalive probe of the session for as long as
// it lasts, and 0.10 has no pipelined write at all. Here every libssh call is
// short and non-blocking, and waits happen outside the mutex, like the
// command channels' waits. Requests can be pipelined: send several, then
// collect their replies by id.

#include <libssh/libssh.h>

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <string_view>
#include <unordered_set>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/unique_fd.hpp"
#include "quorvane/remote_link/errors.hpp"
#include "quorvane/remote_link/transport.hpp"

namespace quorvane::remote_link {

inline constexpr std::size_t SFTP_CHUNK = 65536;  // bytes per SFTP read and write

// A request the server answered with an error status, or a failure of the
// channel or the link under it (status none).
class SftpError : public RuntimeFailure {
public:
    SftpError(std::string message, std::optional<std::uint32_t> status = std::nullopt)
        : RuntimeFailure(std::move(message)), status_(status) {}
    std::optional<std::uint32_t> status() const noexcept { return status_; }
    bool no_such_file() const noexcept { return status_ == 2u; }
    // The server did not answer within the wait's limit.
    static SftpError no_answer(std::string message) {
        SftpError e(std::move(message));
        e.unanswered_ = true;
        return e;
    }
    bool unanswered() const noexcept { return unanswered_; }

private:
    std::optional<std::uint32_t> status_;
    bool unanswered_ = false;
};

// SSH_FX_FAILURE: the server's answer for a failure it names no better (an
// exclusive open of a name that exists, a full disk, a rename over a folder).
inline constexpr std::uint32_t SFTP_STATUS_FAILURE = 4;
// SSH_FX_OP_UNSUPPORTED: a request the server does not carry out at all.
inline constexpr std::uint32_t SFTP_STATUS_OP_UNSUPPORTED = 8;

// The file type bits of a reported mode.
inline constexpr std::uint32_t SFTP_TYPE_MASK = 0170000;
inline constexpr std::uint32_t SFTP_TYPE_REGULAR = 0100000;
inline constexpr std::uint32_t SFTP_TYPE_DIRECTORY = 0040000;
inline constexpr std::uint32_t SFTP_TYPE_LINK = 0120000;

// Open flags of SFTP version 3.
enum SftpOpenFlags : std::uint32_t {
    SFTP_READ = 0x01,
    SFTP_WRITE = 0x02,
    SFTP_APPEND = 0x04,
    SFTP_CREAT = 0x08,
    SFTP_TRUNC = 0x10,
    SFTP_EXCL = 0x20,
};

class SftpClient {
public:
    // One reply: its type and what follows the request id.
    struct Reply {
        std::uint8_t type = 0;
        std::string body;
    };

    // Opens the "sftp" subsystem on a new channel and agrees on version 3.
    // Throws SftpError (the channel refused or the link gone).
    //
    // Every wait for the server is bounded: when the channel brings nothing
    // for the transport's call time-out while a reply (or room to send) is
    // awaited, that wait fails, and so does every later request on this
    // client, at once. A trickle still counts as a live server. stop, when
    // given, is asked before and during each wait; once it holds, the wait
    // fails with SftpError.
    explicit SftpClient(std::shared_ptr<Transport> transport, std::function<bool()> stop = {});
    // An SFTP server that the server's shell starts in folder (cd -P, links
    // resolved): a name without a slash then leads into the folder it
    // entered, whatever the folder's path leads to later. None where the
    // shell cannot enter the folder or start an SFTP server there (no
    // sftp-server program found, the login forced to SFTP): then paths are
    // all there is. Throws as the constructor does.
    static std::unique_ptr<SftpClient> held_in(std::shared_ptr<Transport> transport, const std::string& folder,
                                               std::function<bool()> stop = {});
    // The folder a client of held_in entered, absolute as the server
    // resolved it then; empty for the subsystem's client.
    const std::string& held_folder() const { return held_folder_; }
    ~SftpClient();
    SftpClient(const SftpClient&) = delete;
    SftpClient& operator=(const SftpClient&) = delete;

    const std::shared_ptr<Transport>& transport() const { return transport_; }
    // An extension the server announced in its version reply.
    bool has_extension(std::string_view name) const;

    // What the server reports of a file; each none when it reports none.
    struct Attributes {
        std::optional<std::uint64_t> size;
        std::optional<std::uint32_t> permissions;  // type bits included
        std::optional<std::uint32_t> uid;          // the owner
        std::optional<std::uint32_t> mtime;        // seconds since the epoch

        // Whether the reported type is that one (false when none is reported).
        bool is(std::uint32_t type) const { return permissions && (*permissions & SFTP_TYPE_MASK) == type; }
    };
    // no_such_file() tells a missing path apart.
    Attributes stat(const std::string& path);
    // None when path does not exist.
    std::optional<Attributes> stat_if_exists(const std::string& path);
    // The same without following a link at path (a link is reported as one).
    std::optional<Attributes> lstat_if_exists(const std::string& path);
    // What the server reports of an open file.
    Attributes fstat(const std::string& handle);
    // The reported size (0 when none is reported), or none when path does
    // not exist.
    std::optional<std::uint64_t> size_if_exists(const std::string& path);
    // The absolute, canonical form the server gives path (links followed);
    // no_such_file() when it does not exist.
    std::string realpath(const std::string& path);
    // The link count of name in folder as the server's listing tells it in
    // its long names (OpenSSH's sftp-server writes them as "ls -l" does), or
    // none: the server tells none, or name is not among the first
    // max_names. Only an entry whose listed attributes match seen counts.
    std::optional<std::uint32_t> listed_links(const std::string& folder, const std::string& name,
                                              const Attributes& seen, std::size_t max_names);
    // permissions, when given, are the mode a file created by the open gets
    // (the server's umask still applies); none: the server's default.
    std::string open(const std::string& path, std::uint32_t flags,
                     std::optional<std::uint32_t> permissions = std::nullopt);
    void close(const std::string& handle);
    void remove(const std::string& path);
    // The version 3 rename, which refuses an existing target.
    void rename(const std::string& from, const std::string& to);
    // posix-rename@openssh.com: replaces an existing target atomically.
    void posix_rename(const std::string& from, const std::string& to);
    // from in to's place, replacing a file there: atomically where the server
    // offers posix_rename, else by removing to first (target_removed then
    // tells whether it was gone before a failed rename).
    void rename_over(const std::string& from, const std::string& to, bool* target_removed = nullptr);
    // The bytes the login user may still write on the file system holding
    // path (statvfs@openssh.com), or none when the server offers no way to ask.
    std::optional<std::uint64_t> free_bytes(const std::string& path);
    // The longest name, in bytes, the file system holding path takes
    // (statvfs@openssh.com), or none when the server offers no way to ask.
    std::optional<std::uint64_t> name_limit(const std::string& path);

    // One name of a directory with the attributes the server reported (lstat:
    // a link is reported as a link).
    struct DirEntry {
        std::string name;
        std::uint32_t permissions = 0;  // type bits included; 0 when not reported
        std::uint64_t size = 0;
        std::uint32_t mtime = 0;
        std::optional<std::uint32_t> uid;  // the owner; none when not reported
    };
    // The names of a directory but "." and "..". A name that is not a single
    // path component (empty, ".", "..", holding "/" or NUL) is refused: it
    // goes to refused, never to entries.
    struct DirListing {
        std::vector<DirEntry> entries;
        std::vector<std::string> refused;
        std::size_t name_bytes = 0;  // of every name taken, refused ones too
    };
    // Reading stops once more than max_names names or max_name_bytes bytes
    // of names are in: the listing is then past the bound and the caller
    // tells (a server can list a folder for ever).
    DirListing read_dir(const std::string& path, std::size_t max_names = SIZE_MAX,
                        std::size_t max_name_bytes = SIZE_MAX);
    // read_dir of several folders at once, so that the round trips of one
    // overlap the others'; each gets its listing, or the error the server
    // gave for it. The bounds hold for all of them together: once passed,
    // no folder is read further, and those not yet begun get an error. A
    // failure of the channel or the link throws.
    struct DirRead {
        DirListing listing;
        std::exception_ptr error;
    };
    std::vector<DirRead> read_dirs(const std::vector<std::string>& paths, std::size_t max_names = SIZE_MAX,
                                   std::size_t max_name_bytes = SIZE_MAX);
    void mkdir(const std::string& path);
    void rmdir(const std::string& path);
    // Sets access and modification time (seconds since the epoch).
    void set_times(const std::string& path, std::uint32_t atime, std::uint32_t mtime);
    // The same on an open file: the file the handle holds, whatever its name leads to now.
    void set_times_of_handle(const std::string& handle, std::uint32_t atime, std::uint32_t mtime);

    // Pipelining: each returns the request id; wait_reply(id) collects it.
    // Status-less SftpError when a wait fails (see the constructor).
    std::uint32_t send_read(const std::string& handle, std::uint64_t offset, std::uint32_t length);
    std::uint32_t send_write(const std::string& handle, std::uint64_t offset, std::string_view data);
    Reply wait_reply(std::uint32_t id);
    // The same requests as open, close, set_times, remove, rename and
    // posix_rename, sent without waiting; handle_of reads an open's reply.
    std::uint32_t send_open(const std::string& path, std::uint32_t flags,
                            std::optional<std::uint32_t> permissions = std::nullopt);
    std::uint32_t send_close(const std::string& handle);
    std::uint32_t send_set_times(const std::string& path, std::uint32_t atime, std::uint32_t mtime);
    std::uint32_t send_set_times_of_handle(const std::string& handle, std::uint32_t atime, std::uint32_t mtime);
    std::uint32_t send_remove(const std::string& path);
    std::uint32_t send_rename(const std::string& from, const std::string& to);
    std::uint32_t send_posix_rename(const std::string& from, const std::string& to);
    // lstat_if_exists, sent without waiting; attributes_if_exists reads its reply.
    std::uint32_t send_lstat(const std::string& path);
    static std::optional<Attributes> attributes_if_exists(const Reply& reply, std::string_view what);
    // Waits until the reply of one of ids is in (at once when one is).
    // Replies to other requests do not end the wait.
    void wait_for_any(const std::vector<std::uint32_t>& ids);
    // SftpError when stop holds.
    void throw_if_stopped() const;
    // The reply of id is not wanted: dropped now or when it arrives.
    void forget(std::uint32_t id);
    // Replies that have already arrived are taken in without waiting.
    void take_arrived();
    // True when the reply of id has arrived (take_arrived() first).
    bool has_reply(std::uint32_t id) const { return replies_.count(id) > 0; }

    // Takes bytes as the server's side of the channel, without a channel: the
    // packet framing, the version reply with its extensions, and each reply
    // read the ways the requests here read one. Throws SftpError where a live
    // client would. A seam for the fuzz target.
    static void decode_server_bytes(std::string_view bytes);

    // Fails with SftpError unless reply is a status OK.
    static void expect_ok(const Reply& reply, std::string_view what);
    // The handle an open's reply gives; SftpError with the server's status otherwise.
    static std::string handle_of(const Reply& reply, std::string_view what);
    // The data of a read reply; none at the end of the file.
    static std::optional<std::string_view> read_data(const Reply& reply, std::string_view what);

private:
    SftpClient() = default;  // decode_server_bytes only: no transport, no channel
    // held_command: the line that starts the server in a folder (held_in),
    // or null for the "sftp" subsystem.
    SftpClient(std::shared_ptr<Transport> transport, std::function<bool()> stop, const std::string* held_command);
    // Skips what the shell of held_in printed before its word: true once the
    // word says the SFTP server follows; NotHeld when it says none does.
    bool take_held_word();
    // One folder of read_dirs while it is read: its open, then its reads.
    struct OpenDir {
        std::size_t k = 0;                     // its place in the paths
        std::optional<std::uint32_t> opening;  // the open's id while it is out
        std::string handle;
        std::deque<std::uint32_t> asked;  // read requests in the order sent
        bool ended = false;
        bool done = false;
    };
    // Names and bytes of names that read_dirs has taken, and its bounds.
    struct DirTally {
        std::size_t names = 0, name_bytes = 0, max_names = 0, max_name_bytes = 0;
        bool past() const { return names > max_names || name_bytes > max_name_bytes; }
    };
    void ask_dir(OpenDir& f);
    void finish_dir(OpenDir& f);
    // Takes the folder's replies that are in, in the order asked, and asks
    // for more or ends it.
    void take_dir_replies(OpenDir& f, const std::string& path, DirRead& read, DirTally& tally);
    // What statvfs@openssh.com tells of the file system holding a path.
    struct FileSystemLook {
        std::uint64_t fragment = 0;   // f_frsize
        std::uint64_t available = 0;  // f_bavail, in fragments
        std::uint64_t name_max = 0;   // f_namemax; 0: not told
    };
    std::optional<FileSystemLook> file_system(const std::string& path);
    void parse_version();
    // Asks for the "sftp" subsystem on the channel, or runs command there;
    // SftpError (the channel freed) when refused, unanswered or the link gone.
    void start_on_channel(const std::string* command);
    std::uint32_t send_request(std::uint8_t type, std::string_view body, std::string_view data = {});
    void send_bytes(std::string_view bytes);
    // Reads what the channel holds into the input buffer; false when nothing.
    bool read_available();
    void parse_replies();
    // Takes replies in until ready holds; see the constructor for its bounds.
    void wait_until(const std::function<bool()>& ready);
    // One wait on the link, no longer than quiet_until (past it the client
    // fails) nor than a slice, so that stop (when stoppable) is asked again soon.
    void pause(const Transport::Watcher& watcher, std::chrono::steady_clock::time_point quiet_until,
               bool stoppable = true);
    void close_channel() noexcept;
    // Whether the server has ended the channel (its EOF or its close).
    bool ended_by_server();
    // Reads folder's listing a reply at a time: more takes each (names, or
    // any other reply) and says whether to read on. The folder's handle is
    // closed however it ends.
    void each_listing_reply(const std::string& folder, const std::function<bool(const Reply&)>& more);
    // Waits for the answer of every request sent that is not a read.
    void settle_changes() noexcept;

    std::shared_ptr<Transport> transport_;
    std::function<bool()> stop_;
    std::chrono::seconds quiet_limit_{0};  // the longest wait that brings nothing
    std::optional<std::string> failure_;   // once a wait has failed: why
    ssh_channel channel_ = nullptr;
    UniqueFd wake_fd_;
    std::uint32_t next_id_ = 1;
    std::string input_;
    std::size_t input_pos_ = 0;
    std::optional<Reply> version_;
    std::map<std::uint32_t, Reply> replies_;
    std::unordered_set<std::uint32_t> outstanding_;  // sent, not answered yet
    std::unordered_set<std::uint32_t> forgotten_;    // outstanding, its reply to be dropped
    std::unordered_set<std::uint32_t> outstanding_reads_;  // the reads among outstanding_
    // Receive window kept open (see read_available).
    static constexpr std::size_t WINDOW_SIZE = 2097152;  // bytes
    std::size_t read_since_grow_ = WINDOW_SIZE;  // the first read grows it
    std::unique_ptr<char[]> scratch_;
    std::size_t scratch_size_ = 0;
    std::map<std::string, std::string, std::less<>> extensions_;
    bool held_start_ = false;          // started by held_in's shell
    bool awaiting_held_word_ = false;  // its word not read yet
    std::string held_folder_;
};

}  // namespace quorvane::remote_link
