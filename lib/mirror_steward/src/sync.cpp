// One-way directory synchronisation over a RemoteTree: both sides walked, the
// plan made from the two trees and carried out, the report assembled.

#include "quorvane/mirror_steward/sync.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>

#include "plan.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/base/temporary_name.hpp"
#include "run.hpp"

namespace quorvane::mirror_steward {

namespace fs = std::filesystem;

namespace {

Json report(const SyncOptions& o, const Ledger& ledger) {
    return Json{{"summary",
                 {{"added", ledger.added},
                  {"updated", ledger.updated},
                  {"deleted", ledger.deleted},
                  {"unchanged", ledger.unchanged}}},
                {"errors", ledger.errors},
                {"skipped", ledger.skipped},
                {"temporaries_removed", ledger.temporaries_removed},
                {"direction", o.direction == "download" ? "download" : "upload"},
                {"local_dir", o.local_dir},
                {"remote_dir", o.remote_dir},
                {"compare", o.checksum ? "sha256" : "mtime+size"},
                {"dry_run", o.dry_run},
                {"complete", !ledger.stopped}};
}

std::string not_a_folder(const char* side, const std::string& path) {
    return std::string(side) + " path is not a directory: " + path + "; nothing was synchronised.";
}

// The remote root could not be listed (why says what the server answered):
// throws unless it is simply missing and may be made (may_be_missing).
void unlisted_remote_root(RemoteTree& remote, const SyncOptions& o, const std::string& why, bool may_be_missing) {
    const auto kind = remote.kind_of(o.remote_dir);
    if (!kind) {
        if (may_be_missing) return;
        throw RuntimeFailure("Remote directory not found: " + o.remote_dir);
    }
    if (*kind != TreeEntry::Kind::directory) throw RuntimeFailure(not_a_folder("Remote", o.remote_dir));
    throw RuntimeFailure("Cannot list the remote directory " + o.remote_dir + (why.empty() ? "" : " (" + why + ")") +
                         "; nothing was synchronised.");
}

// The destination's temporaries that this run may remove: those of its own
// user. Another user's may belong to a run of theirs that is writing it; one
// whose owner cannot be told is left alone as well. Both are said in skipped.
std::vector<std::string> own_temporaries(const std::vector<Temporary>& found, RemoteTree& remote,
                                         const SyncOptions& o, Ledger& ledger) {
    std::vector<std::string> own;
    if (found.empty()) return own;
    // The remote side is asked beside a temporary: where a removal has to be allowed anyway.
    const std::optional<std::uint32_t> user =
        o.direction != "download" ? remote.login_uid(join(o.remote_dir, found.front().rel))
                                  : std::optional<std::uint32_t>(static_cast<std::uint32_t>(::geteuid()));
    for (const auto& t : found) {
        if (t.owner && user && *t.owner == *user)
            own.push_back(t.rel);
        else if (t.owner && user)
            ledger.skipped.push_back(t.rel + ": temporary file of another user, not removed");
        else
            ledger.skipped.push_back(t.rel + ": temporary file whose owner cannot be told, not removed");
    }
    return own;
}

}  // namespace

std::string join(const std::string& base, const std::string& rel) {
    if (rel.empty()) return base;
    if (base.empty()) return rel;
    return base.back() == '/' ? base + rel : base + "/" + rel;
}

std::string reason_of(std::string why, const std::string& rel, const SyncOptions& options) {
    const std::string prefixes[] = {join(options.remote_dir, rel), join(options.local_dir, rel), rel};
    for (bool again = true; again;) {
        again = false;
        for (const auto& p : prefixes)
            if (!p.empty() && why.size() > p.size() + 2 && why.compare(0, p.size(), p) == 0 &&
                why.compare(p.size(), 2, ": ") == 0) {
                why.erase(0, p.size() + 2);
                again = true;
            }
    }
    return why;
}

void RemoteTree::set_mtime(const std::string&, std::int64_t) {}

std::vector<std::exception_ptr> RemoteTree::remove_many(const std::vector<Removal>& removals) {
    std::vector<std::exception_ptr> errors;
    errors.reserve(removals.size());
    for (const auto& [path, dir] : removals) {
        try {
            dir ? remove_dir(path) : remove_file(path);
            errors.emplace_back();
        } catch (...) {
            errors.push_back(std::current_exception());
        }
    }
    return errors;
}

std::vector<std::exception_ptr> RemoteTree::set_mtime_many(const std::vector<TimeSet>& times) {
    std::vector<std::exception_ptr> errors;
    errors.reserve(times.size());
    for (const auto& [path, mtime] : times) {
        try {
            set_mtime(path, mtime);
            errors.emplace_back();
        } catch (...) {
            errors.push_back(std::current_exception());
        }
    }
    return errors;
}

std::vector<RemoteTree::ListingOrError> RemoteTree::list_many(const std::vector<std::string>& paths,
                                                              std::size_t max_entries, std::size_t max_name_bytes,
                                                              const std::function<bool()>& stop) {
    std::vector<ListingOrError> out;
    std::size_t entries = 0, name_bytes = 0;
    bool stopped = false;
    for (const auto& path : paths) {
        ListingOrError& one = out.emplace_back();
        if (entries > max_entries || name_bytes > max_name_bytes) {
            one.error = std::make_exception_ptr(RuntimeFailure(path + ": not listed: past the bound"));
            continue;
        }
        if (stopped || (out.size() > 1 && stop && stop())) {
            stopped = true;
            one.error = std::make_exception_ptr(RuntimeFailure(path + ": not listed: stopped"));
            continue;
        }
        try {
            one.listing = list(path, max_entries - entries, max_name_bytes - name_bytes);
        } catch (...) {
            one.error = std::current_exception();
            continue;
        }
        entries += one.listing.entries.size() + one.listing.refused.size();
        for (const auto& e : one.listing.entries) name_bytes += e.name.size();
        for (const auto& name : one.listing.refused) name_bytes += name.size();
    }
    return out;
}

void RemoteTree::put_many(const NextCopy& next, const CopyDone& done) {
    while (auto copy = next()) {
        std::exception_ptr error;
        try {
            put(copy->fd, copy->path, copy->mtime, copy->mode);
        } catch (...) {
            error = std::current_exception();
        }
        done(*copy, error);
    }
}

void RemoteTree::get_many(const NextCopy& next, const CopyDone& done) {
    while (auto copy = next()) {
        std::exception_ptr error;
        try {
            get(copy->path, copy->fd);
        } catch (...) {
            error = std::current_exception();
        }
        done(*copy, error);
    }
}

bool is_single_component(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

bool is_sync_temporary(std::string_view name) { return is_temporary_name(name); }

std::optional<std::string> refusal(const SyncOptions& options) {
    if (options.delete_extra && !options.force)
        return "--delete removes files from the destination and needs --force to confirm it";
    if (options.checksum && options.no_checksum)
        return "--checksum and --no-checksum contradict each other; give one of them";
    if (options.direction != "upload" && options.direction != "download")
        return "direction must be upload or download";
    if (options.local_dir.empty() || options.remote_dir.empty()) return "local_dir and remote_dir must not be empty";
    return std::nullopt;
}

namespace {

// walk_local on a thread of its own, with a ledger of its own that take
// merges: its lines come first where the local side is the source, as the
// source is listed first. Only the caller's thread asks whether the asker has
// gone; the walk is told through quit_. Left untaken (the remote walk threw),
// it is stopped and waited for.
class LocalWalk {
public:
    LocalWalk(const SyncOptions& o, bool exists) : stop_([this] { return quit_.load(); }), ledger_(stop_) {
        if (exists) walk_ = std::async(std::launch::async, [this, &o] { return walk_local(o, ledger_); });
    }
    LocalWalk(const LocalWalk&) = delete;
    LocalWalk& operator=(const LocalWalk&) = delete;
    ~LocalWalk() {
        quit_ = true;
        if (walk_.valid()) walk_.wait();
    }

    Tree take(Ledger& into, bool source) {
        if (!walk_.valid()) return {};
        // The asker's going is looked at as often as the daemon looks at it.
        while (walk_.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
            if (into.abandoned()) quit_ = true;
        Tree tree = walk_.get();
        const auto merge = [source](std::vector<std::string>& to, std::vector<std::string>& from) {
            to.insert(source ? to.begin() : to.end(), std::make_move_iterator(from.begin()),
                      std::make_move_iterator(from.end()));
        };
        merge(into.errors, ledger_.errors);
        merge(into.skipped, ledger_.skipped);
        return tree;
    }

private:
    std::atomic<bool> quit_{false};
    const AbandonedFn stop_;
    Ledger ledger_;
    std::future<Tree> walk_;
};

}  // namespace

Json synchronise(RemoteTree& remote, const SyncOptions& o, const ProgressFn& progress, const AbandonedFn& abandoned) {
    if (auto why = refusal(o)) throw InvalidArgument(*why);
    const bool upload = o.direction != "download";
    Ledger ledger(abandoned);
    // A root that is not a folder ends the run before anything is looked at:
    // every entry below it would fail alike.
    std::error_code ec;
    const auto local_root = fs::status(o.local_dir, ec).type();
    const bool local_exists = local_root != fs::file_type::not_found && local_root != fs::file_type::none;
    if (local_exists && local_root != fs::file_type::directory)
        throw RuntimeFailure(not_a_folder("Local", o.local_dir));
    if (upload && !local_exists) throw RuntimeFailure("Local directory not found: " + o.local_dir);

    // Walk: the source first, then the target unless the asker has gone.
    // Asked afresh after each walk: a listing that the asker's going cut
    // short fails like any other, and may have been the walk's last.
    Tree local;
    std::optional<Tree> remote_tree;
    std::string remote_failure;
    {
        // The local side is walked beside the remote one: the server's
        // listing waits on round trips, the local one on nothing.
        LocalWalk beside(o, local_exists);
        remote_tree = walk_remote(remote, o, ledger, remote_failure);
        if (!upload && !remote_tree && !ledger.abandoned()) unlisted_remote_root(remote, o, remote_failure, false);
        local = beside.take(ledger, upload);
    }
    if (ledger.abandoned()) return report(o, ledger);
    const bool remote_exists = remote_tree.has_value();
    if (!remote_tree) {
        unlisted_remote_root(remote, o, remote_failure, true);
        remote_tree.emplace();
    }

    // Plan, then carry it out.
    const Tree& source = upload ? local : *remote_tree;
    const Tree& target = upload ? *remote_tree : local;
    // The source's own are another run's copies, not the user's files: not
    // sent, but said.
    for (const auto& t : source.temporaries)
        ledger.skipped.push_back(t.rel + ": temporary file of an unfinished copy, not copied");
    const auto removable = own_temporaries(target.temporaries, remote, o, ledger);
    if (!upload && !local_exists && !o.dry_run) make_local_dirs(o.local_dir, landing_umask(o));
    if (upload && !remote_exists && !o.dry_run) {
        const std::string refused = make_remote_dirs(remote, o.remote_dir);
        if (remote.kind_of(o.remote_dir) != TreeEntry::Kind::directory)
            throw RuntimeFailure("Cannot make the remote directory " + o.remote_dir +
                                 (refused.empty() ? "" : " (" + reason_of(refused, "", o) + ")") +
                                 "; nothing was synchronised.");
    }
    carry_out(plan(source, target, o), removable, remote, o, progress, ledger);
    return report(o, ledger);
}

}  // namespace quorvane::mirror_steward
