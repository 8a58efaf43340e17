#pragma once

// Reading, writing and locking of the JSON store files of the state directory
// (servers.json, peer_trust, groups.json, ...).

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/base/log.hpp"
#include "quorvane/store/ordered_map.hpp"

namespace quorvane::store {

namespace fs = std::filesystem;

enum class StoreState { missing, ok, unreadable, malformed, not_object };

struct StoreRead {
    StoreState state = StoreState::missing;
    // Why it is unreadable or damaged, in plain words ("not valid JSON at
    // line 2, column 5"), without the parser's codes or excerpts of the file.
    std::string error;
    OrderedMap<Json> members;  // the top-level members when state is ok
};

// Reads and parses a store file whose top level should be a JSON object. With
// raise_os_errors an operating-system error other than "no such file" is
// thrown as SystemFailure; otherwise it is reported as unreadable. Invalid
// UTF-8 or a byte-order mark make the file malformed. Large stores stay
// linear: top-level keys are indexed, not searched.
StoreRead read_store(const fs::path& path, bool raise_os_errors);
// The same for the text of a store that is there.
StoreRead parse_store(std::string_view text);

// The file layout: 2-space indent, raw UTF-8, "{}" when empty, one final "\n".
std::string render_store(const OrderedMap<Json>& members);
std::string render_store(const OrderedMap<std::string>& members);

// Whether the store is there but cannot be used as one (broken JSON, or a
// top level that is not an object).
bool is_damaged(const StoreRead& read);

// The error a reader raises for a damaged store: what (such as "Server
// profile store") and path name it, then damage (a StoreRead's error) and the
// way out.
DamagedFile damaged_store(std::string_view what, const fs::path& path, std::string_view damage);

// Before a write replaces a damaged store, keep it as NAME.corrupt-<UTC> and
// say so with a warning that names both files.
void move_aside_if_unusable(const fs::path& path, const StoreRead& prior, Logger& log);

// Replaces path with text through an exclusively created NAME.<unique>.tmp
// (mode 0600) in its folder; the folder is created 0700 when missing.
void write_store(const fs::path& path, std::string_view text, Sync sync);

class StoreFile;

// Serialises read-modify-write cycles of one store: a re-entrant in-process
// mutex plus an advisory flock on a sibling "NAME.lock" file. When the folder
// does not exist and create_dir is false, only the mutex is taken (there is
// no store to protect yet); file_locked() then says false.
class StoreLock {
public:
    struct Shared {
        // Taken by polling try_lock: the timed lock calls of std::recursive_timed_mutex
        // are invisible to ThreadSanitizer, which then reports false misuse.
        std::recursive_mutex mutex;
        int depth = 0;  // guarded by mutex
        std::optional<FileLock> file;  // the lock file, held while depth > 0
    };

    StoreLock(Shared& shared, const fs::path& store_path, bool create_dir, double wait_seconds);
    // The lock of a store file, waited for as long as that store waits.
    StoreLock(StoreFile& store, bool create_dir);
    StoreLock(StoreFile& store, bool create_dir, double wait_seconds);
    ~StoreLock();
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

    bool file_locked() const { return shared_.file.has_value(); }

private:
    Shared& shared_;
};

// One store file and what all its readers and writers in the process share:
// the logger its warnings go to, its lock and how long a change waits for it.
// Made once per store, as a function-local static of the component that owns
// the file.
class StoreFile {
public:
    // A change waits this long for another process's change to end.
    static constexpr double STORE_LOCK_WAIT_SECONDS = 30.0;

    // path is asked on every use: the state directory follows HOME.
    StoreFile(std::string logger_name, fs::path (*path)(), double lock_wait_seconds = STORE_LOCK_WAIT_SECONDS);
    StoreFile(const StoreFile&) = delete;
    StoreFile& operator=(const StoreFile&) = delete;

    Logger& log() { return log_; }
    fs::path path() const { return path_(); }
    double lock_wait_seconds() const { return lock_wait_seconds_; }

    StoreRead read(bool raise_os_errors) const { return read_store(path(), raise_os_errors); }

    // Writes text over the store; an unusable prior file is moved aside
    // first, with a warning in this store's logger.
    void replace(std::string_view text, const StoreRead& prior, Sync sync);

private:
    friend class StoreLock;

    Logger log_;
    fs::path (*path_)();
    double lock_wait_seconds_;
    StoreLock::Shared lock_;
};

}  // namespace quorvane::store
