// Carrying out a synchronisation's plan: folders made, files copied several
// at a time through the remote side, extras removed, every outcome counted or
// reported under its entry.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <future>
#include <map>

#include "quorvane/base/files.hpp"
#include "quorvane/base/temporary_name.hpp"
#include "quorvane/base/unique_fd.hpp"
#include "quorvane/digest/sha256.hpp"
#include "run.hpp"

namespace quorvane::mirror_steward {

namespace {

// Temporary names tried before a copy gives up (each has 48 random bits).
constexpr int TEMPORARY_ATTEMPTS = 8;
// How far a server's clock may stand from ours, in seconds, when the time of
// a file it saved is judged against our clock.
constexpr std::int64_t REMOTE_CLOCK_SLACK_SECONDS = 2;
// Files compared by content in one call of the remote side, which hashes
// them in a few commands of its own: bounds what a run holds at once.
constexpr std::size_t COMPARED_AT_ONCE = 4096;
// Removals handed to the remote side in one call, which removes them in a
// few commands of its own.
constexpr std::size_t REMOVED_AT_ONCE = 4096;

// The seconds of the clock the kernel stamps files with.
std::int64_t clock_seconds() {
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now.tv_sec;
}

std::string size_text(std::uint64_t bytes) {
    if (bytes < 1024 * 1024) return std::to_string(bytes) + " bytes";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

// The operating-system error behind error, through the errors that wrap it;
// 0 when there is none.
int system_error_of(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const SystemFailure& e) {
        return e.error_code();
    } catch (const std::exception& e) {
        try {
            std::rethrow_if_nested(e);
        } catch (...) {
            return system_error_of(std::current_exception());
        }
    } catch (...) {
    }
    return 0;
}

// A write into folder refused for want of room (err ENOSPC or EDQUOT), said
// as the transfers say it: the free space beside what was still to write.
std::string full_local_disk(const std::string& folder, int err, std::uint64_t needed) {
    struct statvfs fs {};
    if (::statvfs(folder.c_str(), &fs) != 0)
        return "the local disk holding " + folder +
               " or this user's disk quota there is full (it gives no way to ask for its free space)";
    const std::uint64_t free = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    if (err == ENOSPC)
        return "the local disk holding " + folder + " is full (" + size_text(free) + " free, " + size_text(needed) +
               " still to write)";
    return "a disk quota of this user holding " + folder + " is full (the disk itself has " + size_text(free) +
           " free)";
}

using K = Action::Kind;

// Makes name in dir with exactly mode: mkdir applies the process's own mask
// (the daemon's keeps its files private), so the bits are set on the new
// folder itself, opened through no link. A folder there already is left as
// it is.
void make_dir_with_mode(int dir, const std::string& name, mode_t mode, const std::string& shown) {
    if (::mkdirat(dir, name.c_str(), 0700) != 0) {
        if (errno == EEXIST) return;
        throw_errno(shown);
    }
    const UniqueFd made(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!made || ::fchmod(made.get(), mode) != 0) throw_errno(shown);
}

bool is_removal(K kind) { return kind == K::keep_folder || kind == K::remove_file || kind == K::remove_dir; }

// "" when the file cannot be read, which never counts as the same.
std::string local_sha256(const std::string& path) {
    try {
        return digest::sha256_file(path);
    } catch (const SystemFailure&) {
        return {};
    }
}

std::string base_of(const std::string& rel) {
    const auto slash = rel.rfind('/');
    return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

class CarryOut {
public:
    CarryOut(RemoteTree& remote, const SyncOptions& options, const ProgressFn& progress, Ledger& ledger)
        : remote_(remote), o_(options), progress_(progress), ledger_(ledger), upload_(o_.direction != "download") {}

    void run(const std::vector<Action>& steps, const std::vector<std::string>& temporaries) {
        remove_temporaries(temporaries);
        const auto copies = settle(steps);
        unmark_all();
        if (!ledger_.stopped) copy(copies);
        // In the source's order, whatever order the copies ended in.
        std::stable_sort(ordered_errors_.begin(), ordered_errors_.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& error : ordered_errors_) ledger_.errors.push_back(std::move(error.second));
        ordered_errors_.clear();
        if (!ledger_.stopped) remove_extras(steps);
    }

private:
    // A copy handed to the remote side, with the local things it holds.
    struct InFlight {
        const Action* action;
        UniqueFd file;  // upload: the source; download: the temporary file
        UniqueFd dir;   // download: the folder it goes into
        std::string temporary;
    };

    // What comparing one file by content found.
    struct Compared {
        bool same = false;
        bool settled = false;  // its source could no longer be saved unseen within its second
    };

    // The source's steps that need no copy, taken in order (SHA-256
    // comparisons included); the rest, to be copied.
    std::vector<const Action*> settle(const std::vector<Action>& steps) {
        std::vector<const Action*> copies;
        const std::vector<Compared> compared = compare_all(steps);
        std::size_t next_compared = 0;
        for (const Action& a : steps) {
            if (is_removal(a.kind)) continue;
            if (o_.checksum && (a.kind == K::update || a.kind == K::compare) && ledger_.abandoned()) break;
            switch (a.kind) {
                case K::not_a_folder:
                    fail_at(a.seq, *a.rel, "a non-directory stands where the directory belongs");
                    break;
                case K::not_a_file:
                    fail_at(a.seq, *a.rel, "a non-file stands where the file belongs");
                    break;
                case K::unchanged: ++ledger_.unchanged; break;
                case K::compare: {
                    if (ledger_.stopped) return copies;  // gone before every comparison was made
                    const Compared& c = compared[next_compared++];
                    if (c.same) {
                        ++ledger_.unchanged;
                        if (a.marked && c.settled && !o_.dry_run) unmarks_.push_back(&a);
                        break;
                    }
                    copies.push_back(&a);
                    break;
                }
                default: copies.push_back(&a);
            }
        }
        return copies;
    }

    // The comparisons by content of the plan, in its order: the remote side
    // hashes many files per call, and the local side each file here.
    std::vector<Compared> compare_all(const std::vector<Action>& steps) {
        std::vector<const Action*> asked;
        for (const Action& a : steps)
            if (a.kind == K::compare) asked.push_back(&a);
        std::vector<Compared> out(asked.size());
        for (std::size_t from = 0; from < asked.size() && !ledger_.abandoned(); from += COMPARED_AT_ONCE) {
            const std::size_t to = std::min(asked.size(), from + COMPARED_AT_ONCE);
            std::vector<RemoteTree::ListedFile> listed;
            for (std::size_t i = from; i < to; ++i) {
                const Action& a = *asked[i];
                // Taken before the source is read: a write after it shows in its time.
                out[i].settled = !source_is_racy(a.entry->mtime);
                const TreeEntry& remote = upload_ ? *a.there : *a.entry;
                listed.push_back({*a.rel, remote.size, remote.mtime});
            }
            // This side hashes its files while the server hashes its own (a
            // failure there still waits for them: the future's end does).
            auto local = std::async(std::launch::async, [&] {
                std::vector<std::string> digests;
                for (std::size_t i = from; i < to; ++i)
                    digests.push_back(local_sha256(join(o_.local_dir, *asked[i]->rel)));
                return digests;
            });
            const std::vector<std::string> remote = remote_.sha256_many(o_.remote_dir, listed);
            const std::vector<std::string> here = local.get();
            for (std::size_t i = from; i < to; ++i)
                out[i].same = !here[i - from].empty() && i - from < remote.size() && here[i - from] == remote[i - from];
        }
        return out;
    }

    // The copies go to the remote side several at a time, each one's
    // outcome counted or reported under its own place in the order. A
    // folder is announced as it is made, a copy once it has ended, so the
    // lines follow the work.
    void copy(const std::vector<const Action*>& copies) {
        std::size_t at = 0;
        std::map<std::size_t, InFlight> in_flight;
        // A download the remote side never ended (it threw: the link went)
        // leaves no temporary file behind either.
        struct Leftovers {
            std::map<std::size_t, InFlight>& in_flight;
            ~Leftovers() {
                for (auto& [tag, f] : in_flight)
                    if (!f.temporary.empty() && f.dir) ::unlinkat(f.dir.get(), f.temporary.c_str(), 0);
            }
        } leftovers{in_flight};
        const RemoteTree::NextCopy next = [&]() -> std::optional<RemoteTree::Copy> {
            while (at < copies.size() && !ledger_.stopped && !ledger_.abandoned()) {
                const std::size_t index = at++;
                const Action& a = *copies[index];
                if ((o_.dry_run || a.kind == K::mkdir) && !announce(a)) break;
                if (o_.dry_run) {
                    count(a);
                    continue;
                }
                try {
                    if (a.kind == K::mkdir) {
                        upload_ ? remote_.make_dir(join(o_.remote_dir, *a.rel)) : make_local_dir(a);
                        continue;
                    }
                    return upload_ ? start_upload(index, a, in_flight) : start_download(index, a, in_flight);
                } catch (...) {
                    if (a.kind != K::mkdir) announce(a);
                    record(a, std::current_exception());
                }
            }
            return std::nullopt;
        };
        const RemoteTree::CopyDone done = [&](const RemoteTree::Copy& copy, std::exception_ptr error) {
            auto it = in_flight.find(copy.tag);
            if (it == in_flight.end()) return;
            InFlight& f = it->second;
            if (!upload_) {
                try {
                    if (!error) finish_download(f);
                } catch (...) {
                    error = std::current_exception();
                }
                if (error) error = with_full_disk_said(f, error);
                if (!f.temporary.empty()) ::unlinkat(f.dir.get(), f.temporary.c_str(), 0);
            }
            announce(*f.action);
            error ? record(*f.action, error) : count(*f.action);
            in_flight.erase(it);
        };
        upload_ ? remote_.put_many(next, done) : remote_.get_many(next, done);
    }

    void remove_extras(const std::vector<Action>& steps) {
        // An upload's removals go to the remote side many at a time, in
        // their order, each announced before; their outcomes are told in
        // that order too.
        std::vector<const Action*> waiting;
        const auto remove_waiting = [&] {
            if (waiting.empty()) return;
            std::vector<RemoteTree::Removal> removals;
            for (const Action* a : waiting)
                removals.push_back({join(o_.remote_dir, *a->rel), a->kind == K::remove_dir});
            const auto errors = remote_.remove_many(removals);
            for (std::size_t i = 0; i < waiting.size(); ++i) {
                const Action& a = *waiting[i];
                if (i >= errors.size() || errors[i]) {
                    fail_step(a, i < errors.size() ? errors[i] : nullptr);
                    continue;
                }
                if (a.kind != K::remove_dir) ++ledger_.deleted;
            }
            waiting.clear();
        };
        for (const Action& a : steps) {
            if (a.kind == K::keep_folder) {
                remove_waiting();
                ledger_.errors.push_back((a.rel->empty() ? "." : *a.rel) +
                                         ": nothing deleted in this folder: it could not be listed in full");
                continue;
            }
            if (!is_removal(a.kind)) continue;
            if (ledger_.stopped) break;
            const bool dir = a.kind == K::remove_dir;
            if (upload_ && !o_.dry_run) {
                if (!announce(a)) break;
                waiting.push_back(&a);
                if (waiting.size() >= REMOVED_AT_ONCE) remove_waiting();
                continue;
            }
            if (step(a, [&] { remove(*a.rel, dir); }) && !dir) ++ledger_.deleted;
        }
        remove_waiting();
    }

    // What copies of a run that was cut off left in the destination: removed
    // as the run that made them would have, without a progress line, and
    // counted. Only names of our own shape come here.
    void remove_temporaries(const std::vector<std::string>& temporaries) {
        for (const auto& rel : temporaries) {
            if (ledger_.abandoned()) return;
            if (o_.dry_run) {
                ++ledger_.temporaries_removed;
                continue;
            }
            try {
                remove(rel, false);
                ++ledger_.temporaries_removed;
            } catch (const std::exception&) {
                // Gone already, or not ours to remove: nothing was removed.
            }
        }
    }

    bool announce(const Action& a) {
        if (!progress_(Json{{"type", "sync_progress"}, {"action", action_name(a.kind)}, {"path", *a.rel}}))
            ledger_.stopped = true;
        return !ledger_.stopped;
    }

    void count(const Action& a) {
        if (a.kind == K::add) ++ledger_.added;
        if (a.kind == K::update || a.kind == K::compare) ++ledger_.updated;
    }

    // What went wrong with one copy, as the report tells it.
    void record(const Action& a, const std::exception_ptr& error) {
        try {
            std::rethrow_exception(error);
        } catch (const WholeMessage& e) {
            ordered_errors_.emplace_back(a.seq, e.what());
        } catch (const std::exception& e) {
            fail_at(a.seq, *a.rel, reason_of(e.what(), *a.rel, o_));
        } catch (...) {
            fail_at(a.seq, *a.rel, "unknown error");
        }
    }

    void fail_at(std::size_t seq, const std::string& rel, const std::string& why) {
        ordered_errors_.emplace_back(seq, rel + ": " + why);
    }

    // One removal: announced, then done unless dry; false when it failed.
    template <typename Fn>
    bool step(const Action& a, Fn&& fn) {
        if (!announce(a)) return false;
        if (o_.dry_run) return true;
        try {
            fn();
            return true;
        } catch (...) {
            fail_step(a, std::current_exception());
            return false;
        }
    }

    // What went wrong with one removal, in the report (null: it was never told).
    void fail_step(const Action& a, const std::exception_ptr& error) {
        try {
            if (error) std::rethrow_exception(error);
            ledger_.fail(*a.rel, "the remote side did not tell whether it was removed");
        } catch (const WholeMessage& e) {
            ledger_.errors.push_back(e.what());
        } catch (const std::exception& e) {
            ledger_.fail(*a.rel, reason_of(e.what(), *a.rel, o_));
        }
    }

    // Whether the source, saved at mtime, may still be saved again within
    // that second without its time telling.
    bool source_is_racy(std::int64_t mtime) const {
        return racy_copy(mtime, clock_seconds(), upload_ ? 0 : REMOTE_CLOCK_SLACK_SECONDS);
    }

    // The time a copy of a source saved at mtime gets, its mark when made in that second.
    std::int64_t copy_time(std::int64_t mtime) const { return source_is_racy(mtime) ? racy_mark(mtime) : mtime; }

    // The targets found the same as their sources by content get the
    // sources' times back, an upload's many at a time; one that cannot
    // keeps its mark and is compared again.
    void unmark_all() {
        if (upload_) {
            std::vector<RemoteTree::TimeSet> times;
            for (const Action* a : unmarks_) times.push_back({join(o_.remote_dir, *a->rel), a->entry->mtime});
            try {
                if (!times.empty()) remote_.set_mtime_many(times);
            } catch (const std::exception&) {
                // They stay marked.
            }
        } else {
            for (const Action* a : unmarks_) unmark(*a);
        }
        unmarks_.clear();
    }

    // A download's target, here.
    void unmark(const Action& a) {
        const std::string& rel = *a.rel;
        try {
            const UniqueFd dir = open_local_parent(rel);
            struct stat st {};
            const std::string name = base_of(rel);
            if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
            const auto mtime = static_cast<time_t>(a.entry->mtime);
            const timespec times[2] = {{mtime, 0}, {mtime, 0}};
            ::utimensat(dir.get(), name.c_str(), times, AT_SYMLINK_NOFOLLOW);
        } catch (const std::exception&) {
            // It stays marked: the next run compares it by content again.
        }
    }

    // A download into a disk without room says so, with the room there is.
    std::exception_ptr with_full_disk_said(const InFlight& f, const std::exception_ptr& error) const {
        const int err = system_error_of(error);
        if (err != ENOSPC && err != EDQUOT) return error;
        const std::string& rel = *f.action->rel;
        const auto slash = rel.rfind('/');
        const std::string folder = slash == std::string::npos ? o_.local_dir : join(o_.local_dir, rel.substr(0, slash));
        struct stat st {};
        const std::uint64_t written = f.file && ::fstat(f.file.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
        const std::uint64_t size = f.action->entry->size;
        return std::make_exception_ptr(
            RuntimeFailure(full_local_disk(folder, err, size > written ? size - written : 0)));
    }

    // The local folder that holds rel, opened one step at a time through no
    // link from the named folder, held open from its first use, so that
    // nothing written below it can land outside the tree: another account
    // may swap a folder for a link after the walk.
    UniqueFd open_local_parent(const std::string& rel) {
        if (!root_) {
            root_.reset(::open(o_.local_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!root_) throw_errno(o_.local_dir);
        }
        UniqueFd dir(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
        if (!dir) throw_errno(o_.local_dir);
        std::size_t from = 0;
        for (std::size_t slash; (slash = rel.find('/', from)) != std::string::npos; from = slash + 1) {
            const std::string part = rel.substr(from, slash - from);
            UniqueFd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next) {
                if (errno == ENOTDIR || errno == ELOOP)
                    throw RuntimeFailure("the local folder " + join(o_.local_dir, rel.substr(0, slash)) +
                                         " is now a symbolic link or not a folder, not the folder listed; nothing "
                                         "was written through it");
                throw_errno(rel.substr(0, slash));
            }
            dir = std::move(next);
        }
        return dir;
    }

    // A new folder gets its bits as a new file does (finish_download); one
    // that is there already keeps its own.
    void make_local_dir(const Action& a) {
        const std::string& rel = *a.rel;
        UniqueFd dir = open_local_parent(rel);
        make_dir_with_mode(dir.get(), base_of(rel), folder_mode(a.entry->mode, landing_umask(o_)), rel);
    }

    // Refuses a local target that is there and not a regular file: the copy
    // would replace a FIFO, a device or a link with a plain file.
    void check_local_target(int dir, const std::string& name, const std::string& rel) const {
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
            throw WholeMessage("Local path exists and is not a regular file: " + join(o_.local_dir, rel));
    }

    // A download goes into a hidden file of its own with a random part,
    // created exclusively beside the target, and is renamed over the target
    // only when whole: no file the user made is opened, replaced or removed
    // on the way.
    RemoteTree::Copy start_download(std::size_t tag, const Action& a, std::map<std::size_t, InFlight>& in_flight) {
        const std::string& rel = *a.rel;
        UniqueFd dir = open_local_parent(rel);
        const std::string name = base_of(rel);
        check_local_target(dir.get(), name, rel);
        std::string temporary;
        UniqueFd out;
        for (int attempt = 0; attempt < TEMPORARY_ATTEMPTS && !out; ++attempt) {
            temporary = temporary_name(name);
            out.reset(::openat(dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                               0600));
            if (!out && errno != EEXIST) throw_errno(rel);
        }
        if (!out) throw RuntimeFailure("no free temporary name beside it");
        RemoteTree::Copy copy{.tag = tag, .fd = out.get(), .path = join(o_.remote_dir, rel), .size = a.entry->size};
        in_flight.emplace(tag, InFlight{&a, std::move(out), std::move(dir), std::move(temporary)});
        return copy;
    }

    // The whole copy in the target's place; on any way out before that the
    // caller removes the temporary file.
    void finish_download(InFlight& f) {
        const std::string& rel = *f.action->rel;
        const std::string name = base_of(rel);
        // Private while it was written; it leaves with the mode a download gives.
        const mode_t mode = landing_mode(f.dir.get(), name, f.action->entry->mode, landing_umask(o_));
        // Judged once every byte is in: a save after now shows in the source's time.
        const auto mtime = static_cast<time_t>(copy_time(f.action->entry->mtime));
        const timespec times[2] = {{mtime, 0}, {mtime, 0}};
        if (::fchmod(f.file.get(), mode) != 0 || ::futimens(f.file.get(), times) != 0 || f.file.close() != 0)
            throw_errno(rel);
        // Whatever took the target's place since the first look is not replaced either.
        check_local_target(f.dir.get(), name, rel);
        if (::renameat(f.dir.get(), f.temporary.c_str(), f.dir.get(), name.c_str()) != 0) throw_errno(rel);
        f.temporary.clear();
    }

    RemoteTree::Copy start_upload(std::size_t tag, const Action& a, std::map<std::size_t, InFlight>& in_flight) {
        const std::string& rel = *a.rel;
        struct stat st {};
        UniqueFd in;
        try {
            in = open_regular_file(join(o_.local_dir, rel), &st);
        } catch (const SystemFailure& e) {
            // Named by the entry alone, as the report names it.
            if (e.error_code() == EISDIR || e.error_code() == EINVAL) throw RuntimeFailure("not a regular file");
            throw SystemFailure(rel, e.error_code());
        }
        RemoteTree::Copy copy{.tag = tag,
                              .fd = in.get(),
                              .path = join(o_.remote_dir, rel),
                              // Judged before a byte is read: a save after now shows in its time.
                              .mtime = copy_time(a.entry->mtime),
                              .mode = static_cast<std::uint32_t>(st.st_mode & 0777)};
        in_flight.emplace(tag, InFlight{&a, std::move(in), UniqueFd(), {}});
        return copy;
    }

    void remove(const std::string& rel, bool dir) {
        if (upload_) {
            const std::string remote = join(o_.remote_dir, rel);
            dir ? remote_.remove_dir(remote) : remote_.remove_file(remote);
            return;
        }
        UniqueFd parent = open_local_parent(rel);
        if (::unlinkat(parent.get(), base_of(rel).c_str(), dir ? AT_REMOVEDIR : 0) != 0) throw_errno(rel);
    }

    RemoteTree& remote_;
    const SyncOptions& o_;
    const ProgressFn& progress_;
    Ledger& ledger_;
    const bool upload_;
    UniqueFd root_;  // the local folder named, once a step has opened it
    std::vector<const Action*> unmarks_;  // settle's, for unmark_all
    // Errors of the source's steps with their place in the source's order.
    std::vector<std::pair<std::size_t, std::string>> ordered_errors_;
};

}  // namespace

mode_t landing_umask(const SyncOptions& options) {
    return options.umask ? static_cast<mode_t>(*options.umask) & 0777 : current_umask();
}

mode_t folder_mode(std::optional<std::uint32_t> listed, mode_t umask) {
    return ((listed ? static_cast<mode_t>(*listed) & 0777 : 0777) | 0700) & ~umask & 0777;
}

void make_local_dirs(const std::string& path, mode_t umask) {
    std::size_t from = path.find_first_not_of('/');
    while (from != std::string::npos && from < path.size()) {
        std::size_t slash = path.find('/', from);
        if (slash == std::string::npos) slash = path.size();
        make_dir_with_mode(AT_FDCWD, path.substr(0, slash), 0777 & ~umask, path.substr(0, slash));
        from = path.find_first_not_of('/', slash);
    }
}

std::string make_remote_dirs(RemoteTree& remote, const std::string& path) {
    std::string refused;
    std::string built;
    std::size_t from = 0;
    if (!path.empty() && path[0] == '/') built = "/", from = 1;
    while (from <= path.size()) {
        std::size_t slash = path.find('/', from);
        if (slash == std::string::npos) slash = path.size();
        const std::string part = path.substr(from, slash - from);
        from = slash + 1;
        if (part.empty()) continue;
        built = built.empty() || built.back() == '/' ? built + part : built + "/" + part;
        try {
            remote.make_dir(built);
            refused.clear();
        } catch (const std::exception& e) {
            // It may exist already; the caller looks at what stands there.
            refused = e.what();
        }
    }
    return refused;
}

void carry_out(const std::vector<Action>& steps, const std::vector<std::string>& temporaries, RemoteTree& remote,
               const SyncOptions& options, const ProgressFn& progress, Ledger& ledger) {
    CarryOut(remote, options, progress, ledger).run(steps, temporaries);
}

}  // namespace quorvane::mirror_steward
