#pragma once

// The phases of one synchronisation after its plan: the walks that list both
// sides, and the carrying out of the plan; and what they share.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "plan.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/mirror_steward/sync.hpp"

namespace quorvane::mirror_steward {

// What one run has to report, filled in by its phases in order.
class Ledger {
public:
    explicit Ledger(const AbandonedFn& abandoned) : abandoned_(abandoned) {}

    // True once the asker has gone; the run then stops between two steps.
    bool abandoned() {
        if (abandoned_ && abandoned_()) stopped = true;
        return stopped;
    }
    void fail(const std::string& rel, const std::string& why) { errors.push_back(rel + ": " + why); }

    long long added = 0, updated = 0, deleted = 0, unchanged = 0, temporaries_removed = 0;
    std::vector<std::string> errors, skipped;
    bool stopped = false;

private:
    const AbandonedFn& abandoned_;
};

// An error text whose whole wording is fixed: it goes into the report as it
// is, without the entry's path in front (it names the path itself).
class WholeMessage : public RuntimeFailure {
public:
    using RuntimeFailure::RuntimeFailure;
};

std::string join(const std::string& base, const std::string& rel);

// What an error says without the paths the layers below put in front: the
// report names the entry once.
std::string reason_of(std::string why, const std::string& rel, const SyncOptions& options);

// The local tree, links judged by where they lead: a link to a file inside
// the tree counts as that file; anything else is skipped, never followed.
Tree walk_local(const SyncOptions& options, Ledger& ledger);

// The remote tree; none when its root cannot be listed, and then why in
// root_failure. Past the depth or entry bound it throws: a server can list
// folders for ever, and the report of a partial walk would be a lie.
std::optional<Tree> walk_remote(RemoteTree& remote, const SyncOptions& options, Ledger& ledger,
                                std::string& root_failure);

// Makes path and its parents on the remote side, as far as it can; what the
// last refused step said, or "" when none was refused.
std::string make_remote_dirs(RemoteTree& remote, const std::string& path);

// Makes the local folder path and its parents, each folder it makes with the
// bits mkdir gives under umask (not the process's own mask).
void make_local_dirs(const std::string& path, mode_t umask);

// The bits a folder made by a download gets: the listed ones (0777 when
// unknown) with the owner's, less umask.
mode_t folder_mode(std::optional<std::uint32_t> listed, mode_t umask);

// The file-creation mask a download lands under.
mode_t landing_umask(const SyncOptions& options);

// The plan's steps: each entry's outcome counted or reported in the ledger;
// before them, the destination's temporaries (relative paths) are removed.
void carry_out(const std::vector<Action>& steps, const std::vector<std::string>& temporaries, RemoteTree& remote,
               const SyncOptions& options, const ProgressFn& progress, Ledger& ledger);

}  // namespace quorvane::mirror_steward
