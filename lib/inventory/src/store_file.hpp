#pragma once

// Reading, writing and locking of the JSON store files (servers.json and
// peer_trust); shared by the inventory libraries, not part of their API.

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "quorvane/base/files.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/base/log.hpp"
#include "quorvane/inventory/ordered_map.hpp"

namespace quorvane::inventory::detail {

namespace fs = std::filesystem;

enum class StoreState { missing, ok, unreadable, malformed, not_object };

struct StoreRead {
    StoreState state = StoreState::missing;
    std::string error;         // why it is unreadable or malformed
    OrderedMap<Json> members;  // the top-level members when state is ok
};

// Reads and parses a store file whose top level should be a JSON object. With
// raise_os_errors an operating-system error other than "no such file" is
// thrown as SystemFailure; otherwise it is reported as unreadable. Invalid
// UTF-8 or a byte-order mark make the file malformed. Large stores stay
// linear: top-level keys are indexed, not searched.
StoreRead read_store(const fs::path& path, bool raise_os_errors);

// The file layout: 2-space indent, raw UTF-8, "{}" when empty, one final "\n".
std::string render_store(const OrderedMap<Json>& members);
std::string render_store(const OrderedMap<std::string>& members);

// Before a write replaces an unusable store, keep it as NAME.corrupt-<UTC>.
void move_aside_if_unusable(const fs::path& path, const StoreRead& prior, Logger& log);

// Replaces path with text through an exclusively created NAME.<unique>.tmp
// (mode 0600) in its folder; the folder is created 0700 when missing.
void write_store(const fs::path& path, std::string_view text, Sync sync);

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
    ~StoreLock();
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

    bool file_locked() const { return shared_.file.has_value(); }

private:
    Shared& shared_;
};

}  // namespace quorvane::inventory::detail
