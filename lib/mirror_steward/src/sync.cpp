// One-way directory synchronisation over a RemoteTree.

#include "quorvane/mirror_steward/sync.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/random.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/digest/sha256.hpp"
#include "quorvane/mirror_steward/exclude.hpp"

namespace quorvane::mirror_steward {

namespace fs = std::filesystem;

namespace {

using Kind = TreeEntry::Kind;

// All names of one remote walk together, on top of the entry bound: a deep
// tree of long names would otherwise hold gigabytes within it.
constexpr std::size_t kMaxNameBytes = std::size_t{256} << 20;
// Temporary names tried before a copy gives up (each has 48 random bits).
constexpr int kTemporaryAttempts = 8;
// The part of a target's name kept in its temporary name (NAME_MAX is 255).
constexpr std::size_t kTemporaryNameKept = 200;

// A tree as relative path ("a/b") to entry; directories included.
using Tree = std::map<std::string, TreeEntry>;

std::string join(const std::string& base, const std::string& rel) {
    if (rel.empty()) return base;
    if (base.empty()) return rel;
    return base.back() == '/' ? base + rel : base + "/" + rel;
}

// An error text whose whole wording is fixed: it goes into the report as it
// is, without the entry's path in front (it names the path itself).
class WholeMessage : public RuntimeFailure {
public:
    using RuntimeFailure::RuntimeFailure;
};

// A descriptor closed on every way out.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes now, reporting a failure.
    int close() {
        const int r = ::close(fd_);
        fd_ = -1;
        return r;
    }

private:
    int fd_;
};

std::size_t depth_of(const std::string& rel) {
    return rel.empty() ? 0 : 1 + static_cast<std::size_t>(std::count(rel.begin(), rel.end(), '/'));
}

// rel is dir itself or lies below it ("" is the root, above everything).
bool within(const std::string& rel, const std::string& dir) {
    if (dir.empty()) return true;
    return rel.size() >= dir.size() && rel.compare(0, dir.size(), dir) == 0 &&
           (rel.size() == dir.size() || rel[dir.size()] == '/');
}

// "" when the file cannot be read, which never counts as the same.
std::string local_sha256(const std::string& path) {
    try {
        return digest::sha256_file(path);
    } catch (const SystemFailure&) {
        return {};
    }
}

class Run {
public:
    Run(RemoteTree& remote, const SyncOptions& options, const ProgressFn& progress, const AbandonedFn& abandoned)
        : remote_(remote), o_(options), progress_(progress), abandoned_(abandoned) {
        const fs::path root(o_.local_dir);
        std::error_code ec;
        local_root_ = fs::weakly_canonical(root, ec).string();
        if (ec) local_root_ = o_.local_dir;
    }

    Json go() {
        const bool upload = o_.direction != "download";
        Tree local, remote;
        std::error_code ec;
        const bool local_exists = fs::is_directory(fs::symlink_status(o_.local_dir, ec)) ||
                                  fs::is_directory(fs::status(o_.local_dir, ec));
        if (upload) {
            if (!local_exists) throw RuntimeFailure("Local directory not found: " + o_.local_dir);
            walk_local(local);
            if (!stopped_) remote_exists_ = walk_remote(remote);
        } else {
            if (!walk_remote(remote)) throw RuntimeFailure("Remote directory not found: " + o_.remote_dir);
            if (local_exists && !stopped_) walk_local(local);
        }
        if (stopped_) return report();
        const Tree& source = upload ? local : remote;
        const Tree& target = upload ? remote : local;

        if (!upload && !local_exists && !o_.dry_run) fs::create_directories(o_.local_dir);
        if (upload && !remote_exists_ && !o_.dry_run) make_remote_dirs(o_.remote_dir);

        // First what the source needs brought over, in its order; then all of
        // it, the copies overlapping where the remote side can.
        std::vector<Action> plan;
        std::size_t seq = 0;
        for (const auto& item : source) {
            const auto& rel = item.first;
            const auto& entry = item.second;
            const std::size_t at = seq++;
            auto there = target.find(rel);
            if (entry.kind == Kind::directory) {
                if (there != target.end() && there->second.kind == Kind::directory) continue;
                if (there != target.end()) {
                    fail_at(at, rel, "a non-directory stands where the directory belongs");
                    continue;
                }
                plan.push_back({Action::mkdir, &rel, &entry, at});
                continue;
            }
            if (there == target.end()) {
                plan.push_back({Action::add, &rel, &entry, at});
                continue;
            }
            if (there->second.kind != Kind::file) {
                fail_at(at, rel, "a non-file stands where the file belongs");
                continue;
            }
            if (o_.checksum && abandoned()) break;
            if (same(upload, rel, entry, there->second)) {
                ++unchanged_;
                continue;
            }
            plan.push_back({Action::update, &rel, &entry, at});
        }
        if (!stopped_) carry_out(plan, upload);
        // In the source's order, whatever order the copies ended in.
        std::stable_sort(ordered_errors_.begin(), ordered_errors_.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& error : ordered_errors_) errors_.push_back(std::move(error.second));
        ordered_errors_.clear();

        if (o_.delete_extra && !stopped_) {
            // A folder not listed in full may hold what the source lacks only
            // on paper: nothing below it is deleted.
            for (const auto& dir : unlisted_)
                errors_.push_back((dir.empty() ? "." : dir) +
                                  ": nothing deleted in this folder: it could not be listed in full");
            // Deepest first, so a directory is empty when its turn comes.
            for (auto it = target.rbegin(); it != target.rend() && !stopped_; ++it) {
                const auto& rel = it->first;
                const auto& entry = it->second;
                if (source.count(rel) || unlisted_below(rel)) continue;
                const bool dir = entry.kind == Kind::directory;
                if (step(dir ? "rmdir" : "delete", rel, [&] { remove(upload, rel, dir); }) && !dir) ++deleted_;
            }
        }
        return report();
    }

private:
    // One entry of the source to bring over.
    struct Action {
        enum Kind { mkdir, add, update } kind;
        const std::string* rel;
        const TreeEntry* entry;
        std::size_t seq;  // its place in the source, for the report's order
        const char* name() const { return kind == mkdir ? "mkdir" : kind == add ? "add" : "update"; }
    };

    // A copy handed to the remote side, with the local things it holds.
    struct InFlight {
        const Action* action;
        Fd file;  // upload: the source; download: the temporary file
        Fd dir;   // download: the folder it goes into
        std::string temporary;
    };

    // The plan's steps in order; the copies go to the remote side several at
    // a time, each one's outcome counted or reported under its own place in
    // the order. A folder is announced as it is made, a copy once it has
    // ended, so the lines follow the work.
    void carry_out(const std::vector<Action>& plan, bool upload) {
        std::size_t at = 0;
        std::map<std::size_t, InFlight> in_flight;
        const auto announce = [&](const Action& a) {
            if (!progress_(Json{{"type", "sync_progress"}, {"action", a.name()}, {"path", *a.rel}})) stopped_ = true;
            return !stopped_;
        };
        const RemoteTree::NextCopy next = [&]() -> std::optional<RemoteTree::Copy> {
            while (at < plan.size() && !stopped_ && !abandoned()) {
                const std::size_t index = at++;
                const Action& a = plan[index];
                if ((o_.dry_run || a.kind == Action::mkdir) && !announce(a)) break;
                if (o_.dry_run) {
                    count(a);
                    continue;
                }
                try {
                    if (a.kind == Action::mkdir) {
                        upload ? remote_.make_dir(join(o_.remote_dir, *a.rel)) : make_local_dir(*a.rel);
                        continue;
                    }
                    return upload ? start_upload(index, a, in_flight) : start_download(index, a, in_flight);
                } catch (...) {
                    if (a.kind != Action::mkdir) announce(a);
                    record(a, std::current_exception());
                }
            }
            return std::nullopt;
        };
        const RemoteTree::CopyDone done = [&](const RemoteTree::Copy& copy, std::exception_ptr error) {
            auto it = in_flight.find(copy.tag);
            if (it == in_flight.end()) return;
            InFlight& f = it->second;
            if (!upload) {
                try {
                    if (!error) finish_download(f);
                } catch (...) {
                    error = std::current_exception();
                }
                if (!f.temporary.empty()) ::unlinkat(f.dir.get(), f.temporary.c_str(), 0);
            }
            announce(*f.action);
            error ? record(*f.action, error) : count(*f.action);
            in_flight.erase(it);
        };
        upload ? remote_.put_many(next, done) : remote_.get_many(next, done);
    }

    void count(const Action& a) {
        if (a.kind == Action::add) ++added_;
        if (a.kind == Action::update) ++updated_;
    }

    // What went wrong with one step, as the report tells it.
    void record(const Action& a, const std::exception_ptr& error) {
        try {
            std::rethrow_exception(error);
        } catch (const WholeMessage& e) {
            ordered_errors_.emplace_back(a.seq, e.what());
        } catch (const std::exception& e) {
            fail_at(a.seq, *a.rel, reason_of(e.what(), *a.rel));
        } catch (...) {
            fail_at(a.seq, *a.rel, "unknown error");
        }
    }

    void fail_at(std::size_t seq, const std::string& rel, const std::string& why) {
        ordered_errors_.emplace_back(seq, rel + ": " + why);
    }

    template <typename Fn>
    bool step(const char* action, const std::string& rel, Fn&& fn) {
        if (!progress_(Json{{"type", "sync_progress"}, {"action", action}, {"path", rel}})) {
            stopped_ = true;
            return false;
        }
        if (o_.dry_run) return true;
        try {
            fn();
            return true;
        } catch (const WholeMessage& e) {
            errors_.push_back(e.what());
            return false;
        } catch (const std::exception& e) {
            fail(rel, reason_of(e.what(), rel));
            return false;
        }
    }

    void fail(const std::string& rel, const std::string& why) { errors_.push_back(rel + ": " + why); }

    // What an error says without the paths the layers below put in front:
    // the report names the entry once.
    std::string reason_of(std::string why, const std::string& rel) const {
        const std::string prefixes[] = {join(o_.remote_dir, rel), join(o_.local_dir, rel), rel};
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

    bool excluded(const std::string& rel, bool dir) const { return matches_exclude(rel, o_.excludes, dir); }

    bool abandoned() {
        if (abandoned_ && abandoned_()) stopped_ = true;
        return stopped_;
    }

    bool unlisted_below(const std::string& rel) const {
        for (const auto& dir : unlisted_)
            if (within(rel, dir)) return true;
        return false;
    }

    // The local tree, links judged by where they lead: a link to a file inside
    // the tree counts as that file; anything else is skipped, never followed.
    // Folders wait on a list of their own, not on the machine stack.
    void walk_local(Tree& out) {
        std::vector<std::string> pending{""};
        while (!pending.empty() && !abandoned()) {
            const std::string rel = std::move(pending.back());
            pending.pop_back();
            std::error_code ec;
            fs::directory_iterator it(join(o_.local_dir, rel), ec), end;
            if (ec) {
                fail(rel.empty() ? "." : rel, ec.message());
                unlisted_.insert(rel);
                continue;
            }
            for (; it != end; it.increment(ec)) {
                if (ec) break;
                const std::string name = it->path().filename().string();
                if (!is_single_component(name)) {
                    refuse(rel, name);
                    continue;
                }
                const std::string child = rel.empty() ? name : rel + "/" + name;
                const std::string full = join(o_.local_dir, child);
                struct stat st {};
                if (::lstat(full.c_str(), &st) != 0) continue;
                if (S_ISLNK(st.st_mode)) {
                    std::error_code lec;
                    const std::string target = fs::weakly_canonical(full, lec).string();
                    struct stat tst {};
                    const bool inside = !lec && target.rfind(local_root_ + "/", 0) == 0;
                    if (!inside || ::stat(full.c_str(), &tst) != 0 || !S_ISREG(tst.st_mode)) {
                        if (!excluded(child, false)) skipped_.push_back(child + ": symbolic link not followed");
                        continue;
                    }
                    st = tst;
                }
                const bool dir = S_ISDIR(st.st_mode);
                if (excluded(child, dir)) continue;
                if (dir) {
                    out[child] = {name, Kind::directory, 0, 0};
                    pending.push_back(child);
                } else if (S_ISREG(st.st_mode)) {
                    out[child] = {name, Kind::file, static_cast<std::uint64_t>(st.st_size),
                                  static_cast<std::int64_t>(st.st_mtime)};
                } else {
                    skipped_.push_back(child + ": not a regular file");
                }
            }
            if (ec) {
                fail(rel.empty() ? "." : rel, ec.message());
                unlisted_.insert(rel);
            }
        }
    }

    // A name that would lead out of its folder: reported, never used, and
    // its folder counts as not listed in full.
    void refuse(const std::string& rel, const std::string& name) {
        fail(rel.empty() ? "." : rel, "refused the listed name " + quoted_form(name) + ": not a single path component");
        unlisted_.insert(rel);
    }

    // The remote tree, folder by folder from a list of its own. False when
    // the root cannot be listed. Past the depth or entry bound it throws: a
    // server can list folders for ever, and the report of a partial walk
    // would be a lie.
    bool walk_remote(Tree& out) {
        std::vector<std::string> pending{""};
        std::size_t entries = 0, name_bytes = 0;
        while (!pending.empty() && !abandoned()) {
            const std::string rel = std::move(pending.back());
            pending.pop_back();
            Listing listing;
            try {
                listing = remote_.list(join(o_.remote_dir, rel), o_.max_entries - entries, kMaxNameBytes - name_bytes);
            } catch (const std::exception& e) {
                if (rel.empty()) return false;
                fail(rel, reason_of(e.what(), rel));
                unlisted_.insert(rel);
                continue;
            }
            for (const auto& name : listing.refused) refuse(rel, name);
            entries += listing.entries.size() + listing.refused.size();
            for (const auto& e : listing.entries) name_bytes += e.name.size();
            for (const auto& name : listing.refused) name_bytes += name.size();
            if (entries > o_.max_entries)
                throw RuntimeFailure("The remote tree " + o_.remote_dir + " holds more than " +
                                     std::to_string(o_.max_entries) + " entries; nothing was synchronised.");
            if (name_bytes > kMaxNameBytes)
                throw RuntimeFailure("The names in the remote tree " + o_.remote_dir + " take more than " +
                                     std::to_string(kMaxNameBytes >> 20) + " MiB; nothing was synchronised.");
            if (!listing.entries.empty() && depth_of(rel) + 1 > o_.max_depth)
                throw RuntimeFailure("The remote tree " + o_.remote_dir + " is more than " +
                                     std::to_string(o_.max_depth) + " folders deep; nothing was synchronised.");
            for (auto& e : listing.entries) {
                if (!is_single_component(e.name)) {
                    refuse(rel, e.name);
                    continue;
                }
                const std::string child = rel.empty() ? e.name : rel + "/" + e.name;
                const bool dir = e.kind == Kind::directory;
                if (excluded(child, dir)) continue;
                if (e.kind == Kind::link || e.kind == Kind::other) {
                    skipped_.push_back(child + (e.kind == Kind::link ? ": symbolic link not followed"
                                                                       : ": not a regular file"));
                    continue;
                }
                out[child] = std::move(e);
                if (dir) pending.push_back(child);
            }
        }
        return true;
    }

    void make_remote_dirs(const std::string& path) {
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
                remote_.make_dir(built);
            } catch (const std::exception&) {
                // It may exist already; the listing or copy that follows tells.
            }
        }
    }

    // The local folder that holds rel, opened one step at a time through no
    // link, so that nothing written below it can land outside the tree.
    Fd open_local_parent(const std::string& rel) {
        Fd dir(::open(o_.local_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() < 0) throw_errno(o_.local_dir);
        std::size_t from = 0;
        for (std::size_t slash; (slash = rel.find('/', from)) != std::string::npos; from = slash + 1) {
            const std::string part = rel.substr(from, slash - from);
            Fd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (next.get() < 0) {
                if (errno == ENOTDIR || errno == ELOOP)
                    throw RuntimeFailure("local parent " + rel.substr(0, slash) + " is not a directory");
                throw_errno(rel.substr(0, slash));
            }
            dir.reset(next.release());
        }
        return dir;
    }

    static std::string base_of(const std::string& rel) {
        const auto slash = rel.rfind('/');
        return slash == std::string::npos ? rel : rel.substr(slash + 1);
    }

    void make_local_dir(const std::string& rel) {
        Fd dir = open_local_parent(rel);
        if (::mkdirat(dir.get(), base_of(rel).c_str(), 0777) != 0 && errno != EEXIST) throw_errno(rel);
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
        Fd dir = open_local_parent(rel);
        const std::string name = base_of(rel);
        check_local_target(dir.get(), name, rel);
        std::string temporary;
        Fd out;
        for (int attempt = 0; attempt < kTemporaryAttempts && out.get() < 0; ++attempt) {
            temporary = "." + name.substr(0, kTemporaryNameKept) + "." + random_hex(6) + ".part";
            out.reset(::openat(dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                               0666));
            if (out.get() < 0 && errno != EEXIST) throw_errno(rel);
        }
        if (out.get() < 0) throw RuntimeFailure("no free temporary name beside it");
        RemoteTree::Copy copy{.tag = tag, .fd = out.get(), .path = join(o_.remote_dir, rel), .size = a.entry->size};
        in_flight.emplace(tag, InFlight{&a, std::move(out), std::move(dir), std::move(temporary)});
        return copy;
    }

    // The whole copy in the target's place; on any way out before that the
    // caller removes the temporary file.
    void finish_download(InFlight& f) {
        const std::string& rel = *f.action->rel;
        const auto mtime = static_cast<time_t>(f.action->entry->mtime);
        const timespec times[2] = {{mtime, 0}, {mtime, 0}};
        if (::futimens(f.file.get(), times) != 0 || f.file.close() != 0) throw_errno(rel);
        // Whatever took the target's place since the first look is not replaced either.
        const std::string name = base_of(rel);
        check_local_target(f.dir.get(), name, rel);
        if (::renameat(f.dir.get(), f.temporary.c_str(), f.dir.get(), name.c_str()) != 0) throw_errno(rel);
        f.temporary.clear();
    }

    RemoteTree::Copy start_upload(std::size_t tag, const Action& a, std::map<std::size_t, InFlight>& in_flight) {
        const std::string& rel = *a.rel;
        const std::string local = join(o_.local_dir, rel);
        Fd in(::open(local.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (in.get() < 0) throw_errno(rel);
        struct stat st {};
        if (::fstat(in.get(), &st) != 0) throw_errno(rel);
        if (!S_ISREG(st.st_mode)) throw RuntimeFailure("not a regular file");
        RemoteTree::Copy copy{.tag = tag,
                              .fd = in.get(),
                              .path = join(o_.remote_dir, rel),
                              .mtime = a.entry->mtime,
                              .mode = static_cast<std::uint32_t>(st.st_mode & 0777)};
        in_flight.emplace(tag, InFlight{&a, std::move(in), Fd(), {}});
        return copy;
    }

    void remove(bool upload, const std::string& rel, bool dir) {
        if (upload) {
            const std::string remote = join(o_.remote_dir, rel);
            dir ? remote_.remove_dir(remote) : remote_.remove_file(remote);
            return;
        }
        Fd parent = open_local_parent(rel);
        if (::unlinkat(parent.get(), base_of(rel).c_str(), dir ? AT_REMOVEDIR : 0) != 0) throw_errno(rel);
    }

    bool same(bool upload, const std::string& rel, const TreeEntry& source, const TreeEntry& target) {
        if (source.size != target.size) return false;
        if (!o_.checksum) return source.mtime == target.mtime;
        const std::string local = local_sha256(join(o_.local_dir, rel));
        const std::string remote = remote_.sha256(join(o_.remote_dir, rel));
        (void)upload;
        return !local.empty() && local == remote;
    }

    Json report() const {
        return Json{{"summary", {{"added", added_}, {"updated", updated_}, {"deleted", deleted_}, {"unchanged", unchanged_}}},
                    {"errors", errors_},
                    {"skipped", skipped_},
                    {"direction", o_.direction == "download" ? "download" : "upload"},
                    {"local_dir", o_.local_dir},
                    {"remote_dir", o_.remote_dir},
                    {"compare", o_.checksum ? "sha256" : "mtime+size"},
                    {"dry_run", o_.dry_run},
                    {"complete", !stopped_}};
    }

    RemoteTree& remote_;
    const SyncOptions& o_;
    const ProgressFn& progress_;
    const AbandonedFn& abandoned_;
    std::string local_root_;
    bool remote_exists_ = false;
    bool stopped_ = false;
    long long added_ = 0, updated_ = 0, deleted_ = 0, unchanged_ = 0;
    std::vector<std::string> errors_, skipped_;
    // Errors of the plan's steps with their place in the source's order.
    std::vector<std::pair<std::size_t, std::string>> ordered_errors_;
    // Folders (relative, "" the root) whose listing failed or held a refused name.
    std::set<std::string> unlisted_;
};

}  // namespace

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

Json synchronise(RemoteTree& remote, const SyncOptions& options, const ProgressFn& progress,
                 const AbandonedFn& abandoned) {
    if (auto why = refusal(options)) throw InvalidArgument(*why);
    return Run(remote, options, progress, abandoned).go();
}

}  // namespace quorvane::mirror_steward
