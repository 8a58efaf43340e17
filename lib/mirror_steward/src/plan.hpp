#pragma once

// What a synchronisation does, decided from the two trees alone: no file,
// link or clock is touched, so every decision can be tested as a table.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quorvane/mirror_steward/sync.hpp"

namespace quorvane::mirror_steward {

// A file a copy of an earlier run left (is_sync_temporary), by relative path.
struct Temporary {
    std::string rel;
    std::optional<std::uint32_t> owner;  // none: not known
};

// One side as its walk found it.
struct Tree {
    std::map<std::string, TreeEntry> entries;  // by relative path ("a/b"), folders included
    std::set<std::string> unlisted;            // folders ("" the root) not listed in full
    std::vector<Temporary> temporaries;        // none that an exclusion pattern names
};

// The modification time a copy gets when it was made within the second its
// source's time falls in (racy_copy): the source may still be saved again in
// that second without its time telling. Its target then differs from the
// source by time alone, and the next run compares the two by content.
inline std::int64_t racy_mark(std::int64_t source_mtime) { return source_mtime - 1; }

// Whether a file whose time is mtime may still be written without that time
// changing, by the clock now (seconds): its time falls in the current second
// or the next (a clock a little ahead of ours), or within slack seconds more
// either way (a server's clock may differ from ours).
inline bool racy_copy(std::int64_t mtime, std::int64_t now, std::int64_t slack) {
    return mtime >= now - slack && mtime <= now + 1 + slack;
}

// One step of the plan. rel and entry point into the trees given to plan,
// which must outlive the actions.
struct Action {
    enum class Kind {
        // In the source's order:
        mkdir,         // a folder the target lacks
        add,           // a file the target lacks
        update,        // a file the target holds otherwise
        compare,       // same size, compared by SHA-256 (asked, or the target is marked): update or unchanged
        unchanged,     // the same size and modification time
        not_a_folder,  // something else stands where the folder belongs
        not_a_file,    // something else stands where the file belongs
        // With delete_extra, after all of the above:
        keep_folder,  // not listed in full: nothing below it is deleted
        remove_file,  // a file only the target holds
        remove_dir,   // a folder only the target holds, after everything below it
    };
    Kind kind;
    const std::string* rel;  // the entry's relative path; keep_folder: the folder
    const TreeEntry* entry;  // the source's entry; the target's for removals; null for keep_folder
    std::size_t seq = 0;     // the source entry's place in the source, for the report's order
    bool marked = false;     // compare: the target carries racy_mark of the source's time
    const TreeEntry* there = nullptr;  // compare: the target's entry
};

// The name of the step in progress entries ("mkdir", "add", "update",
// "delete", "rmdir"); "" for the kinds never announced.
const char* action_name(Action::Kind kind);

// The steps that make target like source under options (checksum and
// delete_extra are read): the source's entries in its order, then the
// removals deepest first. Entries below a folder of either side that was
// not listed in full are never removed.
std::vector<Action> plan(const Tree& source, const Tree& target, const SyncOptions& options);

}  // namespace quorvane::mirror_steward
