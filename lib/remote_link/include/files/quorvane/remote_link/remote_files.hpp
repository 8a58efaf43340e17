#pragma once

// Plain file operations over one SFTP channel of a connected session: what a
// directory synchronisation needs (listing, copying whole files each way,
// directories, removal and modification times). An upload goes through a
// hidden temporary file with a random part, created exclusively beside the
// target and renamed into place, so a reader never sees half a file and no
// file of the user's is written on the way.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvane/remote_link/target_claims.hpp"

namespace quorvane::remote_link {

class SessionLink;
class SftpClient;

struct RemoteEntry {
    enum class Kind { file, directory, link, other };
    std::string name;
    Kind kind = Kind::other;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;  // seconds since the epoch
    std::uint32_t mode = 0;  // permission bits, as listed
    std::optional<std::uint32_t> uid;  // the owner, as listed; none when not
};

class RemoteFiles {
public:
    // Opens an SFTP channel on the session's transport. Throws SSHError
    // NOT_CONNECTED when the session has none, TRANSFER_FAILED when the
    // server refuses the channel. No wait for the server outlasts the
    // session's call time-out without a byte from it; stop, when given, is
    // asked during every wait and between the steps of a copy, and ends the
    // operation (TRANSFER_FAILED) once it holds.
    explicit RemoteFiles(SessionLink& link, std::function<bool()> stop = {});
    ~RemoteFiles();
    RemoteFiles(const RemoteFiles&) = delete;
    RemoteFiles& operator=(const RemoteFiles&) = delete;

    // The folder a synchronisation names: below it, every operation here
    // that creates, writes, renames or removes looks at each folder its path
    // goes through under root right before (mkdir right after too) and
    // fails, naming the folder, when one is not a folder any more (another
    // account put a link in its place after the listing). SFTP works by
    // path alone, so a swap and back between a look and what it guards
    // cannot be seen: a copy's rename, a mkdir and a removal below a folder
    // of root, and a time set in root or below, are therefore made by a
    // command of the session from a shell that holds the folder, entered by
    // the path the server resolved root to at the first such step, and a
    // rename moves only a temporary file that is in that folder. "" (the
    // default): no look.
    void confine(const std::string& root);

    // The names of a directory (not "." and ".."), links not followed;
    // names that are not a single path component are refused (see
    // SftpClient::read_dir, which also explains the bounds).
    // Every failure below throws SSHError TRANSFER_FAILED naming the path.
    struct Listing {
        std::vector<RemoteEntry> entries;
        std::vector<std::string> refused;
    };
    Listing list(const std::string& path, std::size_t max_names, std::size_t max_name_bytes);
    // list of several folders at once (see SftpClient::read_dirs): each
    // its listing or the error list would have thrown for it. The bounds
    // hold for all together.
    struct ListingOrError {
        Listing listing;
        std::exception_ptr error;
    };
    std::vector<ListingOrError> list_many(const std::vector<std::string>& paths, std::size_t max_names,
                                          std::size_t max_name_bytes);
    // The claim a synchronisation holds on its destination folder and all
    // below it while it runs (see TargetClaim): with remote, the folder on
    // the server, keyed by the server's host key and the folder as the
    // server resolves it, as the transfers' claims are; else the local
    // folder. Throws as TargetClaim does.
    std::unique_ptr<TargetClaim> claim_destination(bool remote, const std::string& folder,
                                                   const std::function<bool()>& abandoned);
    // What stands at path, links followed; none when nothing does.
    std::optional<RemoteEntry::Kind> kind_of(const std::string& path);
    // The owner the login user's files carry, learnt from a file made beside
    // path for a moment; none when that cannot be told.
    std::optional<std::uint32_t> login_uid(const std::string& path);
    void make_dir(const std::string& path);
    void remove_file(const std::string& path);
    void remove_dir(const std::string& path);
    // remove_file (dir false) or remove_dir of each, in their order, those
    // below a folder of root many in one command; what each would have
    // thrown, or null.
    struct Removal {
        std::string path;
        bool dir = false;
    };
    std::vector<std::exception_ptr> remove_many(const std::vector<Removal>& removals);
    // Copies what the open local file fd holds to path; the copy gets the
    // modification time and the permission bits mode (the server's umask
    // still applies). Returns the bytes written.
    std::uint64_t put(int fd, const std::string& path, std::int64_t mtime, std::uint32_t mode);
    // Writes the content of path to the open local file fd. Returns the bytes read.
    std::uint64_t get(const std::string& path, int fd);
    // Gives the regular file at path (a link there is refused) the
    // modification and access time mtime (from 1970 on).
    void set_mtime(const std::string& path, std::int64_t mtime);
    // set_mtime of each, many in one command; what each would have thrown, or null.
    struct TimeSet {
        std::string path;
        std::int64_t mtime = 0;
    };
    std::vector<std::exception_ptr> set_mtime_many(const std::vector<TimeSet>& times);

    // The server's SHA-256 (lower-case hexadecimal) of files below folder,
    // in the order given: "" for each whose digest cannot be had, or that
    // the server's look showed other than listed, or changing, while it was
    // hashed (as a transfer's checksum looks). A few commands of the
    // session for them all, each within one command line's limit; a file
    // whose name such a command's output could not tell apart gets one of
    // its own. Failures of the commands themselves throw as execute's do.
    struct ListedFile {
        std::string rel;          // below folder: "a/b"
        std::uint64_t size = 0;   // as listed
        std::int64_t mtime = 0;   // as listed, seconds since the epoch
    };
    std::vector<std::string> digests(const std::string& folder, const std::vector<ListedFile>& files);
    // Where the server gives digests() no look at its files (no stat
    // there), note gets a text for the user, once: a digest alone then
    // counts only when two hashings of the file agree.
    void on_note(std::function<void(const std::string&)> note) { note_ = std::move(note); }

    // put and get for many files at once: the requests of up to
    // FILES_IN_FLIGHT files overlap on the channel, with at most
    // BYTES_IN_FLIGHT of file data sent or asked for ahead of its answer.
    // next is asked for another file whenever there is room, until it gives
    // none; done gets each file once it has ended, with null or what put or
    // get would have thrown for it, and a failed file does not stop the
    // others. next and done may call the other operations here (a folder
    // made before its files), and must not throw.
    struct Job {
        std::size_t tag = 0;      // the caller's own, handed back to done
        int fd = -1;              // put: read to its end; get: written from the start
        std::string path;         // the remote file
        std::int64_t mtime = 0;   // put: the copy's modification time
        std::uint32_t mode = 0;   // put: the copy's permission bits
        std::uint64_t size = 0;   // get: the listed size; a file that goes past it fails
    };
    using NextJob = std::function<std::optional<Job>()>;
    using JobDone = std::function<void(const Job&, std::exception_ptr)>;
    static constexpr std::size_t FILES_IN_FLIGHT = 32;
    static constexpr std::uint64_t BYTES_IN_FLIGHT = std::uint64_t{4} << 20;
    void put_many(const NextJob& next, const JobDone& done);
    void get_many(const NextJob& next, const JobDone& done);

    // What the steps below the confined folder learn of it once one of them
    // asks: the folder as the server resolves it, and whether another
    // account may change the way to a folder below it.
    struct RootFacts {
        std::string real;
        bool looked = false;
        bool closed = false;               // no account but ours and root may change an entry of it
        std::optional<std::uint32_t> uid;  // the login user's, where a probe file told it
    };

private:
    SftpClient& client();  // throws where the channel is gone

    std::shared_ptr<SessionLink> link_;
    std::function<bool()> stop_;
    std::unique_ptr<SftpClient> sftp_;
    ClaimPlace place_;  // where the server's files lie
    std::string root_;  // see confine
    RootFacts root_facts_;
    std::function<void(const std::string&)> note_;
    bool noted_no_look_ = false;
};

}  // namespace quorvane::remote_link
