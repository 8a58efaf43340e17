#pragma once

// One-way directory synchronisation between a local tree and a remote one:
// both sides listed, files compared by size and modification time (or by
// SHA-256), new and changed files copied, extras deleted only when asked and
// confirmed. A copy made within the second its source's time falls in (the
// source could be saved again in that second, its size and time unchanged)
// gets a time one second before its source's, so that the next run compares
// the two by content rather than call them unchanged. The remote side is reached through RemoteTree, which the daemon
// implements over its SSH session.

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane/base/json.hpp"

namespace quorvane::mirror_steward {

// Whether name can stand for one entry of a folder: not empty, not "." or
// "..", and holding neither "/" nor NUL. A listed name that is not can lead
// a copy outside the tree it belongs to.
bool is_single_component(std::string_view name);

// Whether name is that of the hidden file a copy goes through before it is
// renamed over its target: ".<target's name>.quorvane-<12 hexadecimal
// digits>.part" (temporary_name in lib/base). One left by a run that was cut
// off is removed from the destination by the next run and counted, when its
// owner is the destination side's own user and no exclusion pattern names
// it; one of another user (a run of theirs may be writing it) is listed in
// skipped. In the source it is not copied and is listed in skipped. Any
// other name, ".x.part" and the marker-less ".x.<12 digits>.part" of earlier
// releases included, is a user's file like every other.
bool is_sync_temporary(std::string_view name);

struct TreeEntry {
    enum class Kind { file, directory, link, other };
    std::string name;
    Kind kind = Kind::other;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    std::optional<std::uint32_t> mode;  // permission bits; none: not known
    std::optional<std::uint32_t> uid;   // the owner; none: not known
};

// One folder as the server listed it: the entries, and the names that were
// refused because they are not a single path component (raw, as sent).
struct Listing {
    std::vector<TreeEntry> entries;
    std::vector<std::string> refused;
};

class RemoteTree {
public:
    virtual ~RemoteTree() = default;
    // A missing directory throws; the message names it. Reading stops once
    // the listing holds more than max_entries names (refused ones counted)
    // or more than max_name_bytes bytes of names: what is returned is then
    // past the bound, and the caller tells.
    virtual Listing list(const std::string& path, std::size_t max_entries, std::size_t max_name_bytes) = 0;
    // list of each path, in their order: its listing, or what list threw
    // for it. The bounds are for all of them together: once past, the rest
    // need not be read. Once stop holds, no further listing need begin
    // (those get an error). A remote side that can lists many at once. By
    // default one after the other, stop asked between two.
    struct ListingOrError {
        Listing listing;
        std::exception_ptr error;
    };
    virtual std::vector<ListingOrError> list_many(const std::vector<std::string>& paths, std::size_t max_entries,
                                                  std::size_t max_name_bytes, const std::function<bool()>& stop);
    // What stands at path, links followed; none when nothing does. Throws
    // when that cannot be told (a folder above it that cannot be entered).
    virtual std::optional<TreeEntry::Kind> kind_of(const std::string& path) = 0;
    // The owner the login user's files carry on the server, learnt from a
    // file of its own made beside path for a moment (SFTP has no other way to
    // ask); none when that cannot be told.
    virtual std::optional<std::uint32_t> login_uid(const std::string& path) = 0;
    virtual void make_dir(const std::string& path) = 0;
    virtual void remove_file(const std::string& path) = 0;
    virtual void remove_dir(const std::string& path) = 0;
    // remove_file (dir false) or remove_dir of each, in their order; what
    // each threw, or null. A remote side that can removes many at once. By
    // default one after the other.
    struct Removal {
        std::string path;
        bool dir = false;
    };
    virtual std::vector<std::exception_ptr> remove_many(const std::vector<Removal>& removals);
    // Copies what the open local file fd holds to path through a temporary
    // file of its own beside it, never one a user made; the copy gets mtime
    // and mode (permission bits; the server's umask still applies).
    virtual void put(int fd, const std::string& path, std::int64_t mtime, std::uint32_t mode) = 0;
    // Writes the content of path to the open local file fd.
    virtual void get(const std::string& path, int fd) = 0;
    // One file a comparison hashes: below the remote root, as listed.
    struct ListedFile {
        std::string rel;
        std::uint64_t size = 0;
        std::int64_t mtime = 0;
    };
    // Lower-case hexadecimal SHA-256 of files below the remote folder root,
    // in the order given (as many as given): "" for each whose digest cannot
    // be had, or that was not as listed, or changed, while it was hashed.
    virtual std::vector<std::string> sha256_many(const std::string& root, const std::vector<ListedFile>& files) = 0;
    // Gives the regular file at path the modification time mtime: a copy
    // marked as made within its source's second, found the same by content
    // once that second has passed. By default nothing happens, and the next
    // run compares it by content again. Throws when the server refuses.
    virtual void set_mtime(const std::string& path, std::int64_t mtime);
    // set_mtime of each; what each threw, or null. A remote side that can
    // sets many at once. By default one after the other.
    struct TimeSet {
        std::string path;
        std::int64_t mtime = 0;
    };
    virtual std::vector<std::exception_ptr> set_mtime_many(const std::vector<TimeSet>& times);

    // One file of put_many or get_many.
    struct Copy {
        std::size_t tag = 0;     // the caller's own, handed back to done
        int fd = -1;             // what put reads, or what get writes
        std::string path;        // the remote file
        std::int64_t mtime = 0;  // put
        std::uint32_t mode = 0;  // put
        std::uint64_t size = 0;  // get: the listed size
    };
    using NextCopy = std::function<std::optional<Copy>()>;
    using CopyDone = std::function<void(const Copy&, std::exception_ptr)>;
    // put or get for each file next hands out, until it gives none; done
    // gets each file's outcome: null, or what put or get threw. A remote
    // side that can keeps several files in flight, so done may come in
    // another order. next and done may call the operations above and do not
    // throw. By default one file after the other.
    virtual void put_many(const NextCopy& next, const CopyDone& done);
    virtual void get_many(const NextCopy& next, const CopyDone& done);
};

struct SyncOptions {
    std::string local_dir;
    std::string remote_dir;
    std::string direction = "upload";  // or "download"
    bool delete_extra = false;
    bool force = false;
    bool dry_run = false;
    bool checksum = false;
    bool no_checksum = false;
    std::vector<std::string> excludes;
    // download: the file-creation mask a new file or folder lands under
    // (see landing_mode in lib/base); none: the process's own.
    std::optional<std::uint32_t> umask;
    // Bounds of the remote walk: a tree past either ends the run with an
    // error before anything is copied (a server can list folders for ever).
    std::size_t max_depth = 64;
    std::size_t max_entries = 1'000'000;
};

// Why the options cannot be run, or none.
std::optional<std::string> refusal(const SyncOptions& options);

// One progress entry ({"type": "sync_progress", "action", "path"}); returning
// false stops the run (the asker has gone).
using ProgressFn = std::function<bool(const Json&)>;

// True once the asker has gone; the run then stops between two steps.
using AbandonedFn = std::function<bool()>;

// Runs the synchronisation and returns the report: summary {added, updated,
// deleted, unchanged}, errors (one text per entry that failed), skipped
// (entries left alone, such as links that lead out of the tree),
// temporaries_removed (files an earlier run's copies left in the
// destination, removed; with dry_run, those that would be), the options it
// ran with and complete (false when the asker went before the end). Every
// source file that did not land is named in errors or skipped, and every
// file removed is counted. Nothing an exclusion pattern names is copied,
// removed or counted. Throws InvalidArgument for refused options, and
// RuntimeFailure before anything is changed when a root is not a folder, the
// source's root is missing, a root cannot be listed or made, or the remote
// tree is past the bounds in the options.
Json synchronise(RemoteTree& remote, const SyncOptions& options, const ProgressFn& progress,
                 const AbandonedFn& abandoned = {});

}  // namespace quorvane::mirror_steward
