// One-way directory synchronisation over a RemoteTree.

#include "quorvane/mirror_steward/sync.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>

#include "quorvane/base/errors.hpp"
#include "quorvane/mirror_steward/exclude.hpp"

namespace quorvane::mirror_steward {

namespace fs = std::filesystem;

namespace {

using Kind = TreeEntry::Kind;

// A tree as relative path ("a/b") to entry; directories included.
using Tree = std::map<std::string, TreeEntry>;

std::string join(const std::string& base, const std::string& rel) {
    if (rel.empty()) return base;
    if (base.empty()) return rel;
    return base.back() == '/' ? base + rel : base + "/" + rel;
}

std::string local_sha256(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::string block(65536, '\0');
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!ok) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

class Run {
public:
    Run(RemoteTree& remote, const SyncOptions& options, const ProgressFn& progress)
        : remote_(remote), o_(options), progress_(progress) {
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
            walk_local("", local);
            remote_exists_ = list_remote_if_any("", remote);
        } else {
            if (!list_remote_if_any("", remote)) throw RuntimeFailure("Remote directory not found: " + o_.remote_dir);
            if (local_exists) walk_local("", local);
        }
        const Tree& source = upload ? local : remote;
        const Tree& target = upload ? remote : local;

        if (!upload && !local_exists && !o_.dry_run) fs::create_directories(o_.local_dir);
        if (upload && !remote_exists_ && !o_.dry_run) make_remote_dirs(o_.remote_dir);

        for (const auto& item : source) {
            // Named, not a structured binding: clang 14 cannot capture one in a lambda.
            const auto& rel = item.first;
            const auto& entry = item.second;
            if (stopped_) break;
            auto there = target.find(rel);
            if (entry.kind == Kind::directory) {
                if (there != target.end() && there->second.kind == Kind::directory) continue;
                if (there != target.end()) {
                    fail(rel, "a non-directory stands where the directory belongs");
                    continue;
                }
                step("mkdir", rel, [&] { upload ? remote_.make_dir(join(o_.remote_dir, rel)) : make_local_dir(rel); });
                continue;
            }
            if (there == target.end()) {
                if (step("add", rel, [&] { copy(upload, rel, entry); })) ++added_;
                continue;
            }
            if (there->second.kind != Kind::file) {
                fail(rel, "a non-file stands where the file belongs");
                continue;
            }
            if (same(upload, rel, entry, there->second)) {
                ++unchanged_;
                continue;
            }
            if (step("update", rel, [&] { copy(upload, rel, entry); })) ++updated_;
        }

        if (o_.delete_extra && !stopped_) {
            // Deepest first, so a directory is empty when its turn comes.
            for (auto it = target.rbegin(); it != target.rend() && !stopped_; ++it) {
                const auto& rel = it->first;
                const auto& entry = it->second;
                if (source.count(rel)) continue;
                const bool dir = entry.kind == Kind::directory;
                if (step(dir ? "rmdir" : "delete", rel, [&] { remove(upload, rel, dir); }) && !dir) ++deleted_;
            }
        }
        return report();
    }

private:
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
        } catch (const std::exception& e) {
            fail(rel, e.what());
            return false;
        }
    }

    void fail(const std::string& rel, const std::string& why) { errors_.push_back(rel + ": " + why); }

    bool excluded(const std::string& rel, bool dir) const { return matches_exclude(rel, o_.excludes, dir); }

    // The local tree, links judged by where they lead: a link to a file inside
    // the tree counts as that file; anything else is skipped, never followed.
    void walk_local(const std::string& rel, Tree& out) {
        std::error_code ec;
        fs::directory_iterator it(join(o_.local_dir, rel), ec), end;
        if (ec) {
            fail(rel.empty() ? "." : rel, ec.message());
            return;
        }
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            const std::string name = it->path().filename().string();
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
                walk_local(child, out);
            } else if (S_ISREG(st.st_mode)) {
                out[child] = {name, Kind::file, static_cast<std::uint64_t>(st.st_size),
                              static_cast<std::int64_t>(st.st_mtime)};
            } else {
                skipped_.push_back(child + ": not a regular file");
            }
        }
    }

    bool list_remote_if_any(const std::string& rel, Tree& out) {
        std::vector<TreeEntry> entries;
        try {
            entries = remote_.list(join(o_.remote_dir, rel));
        } catch (const std::exception& e) {
            if (rel.empty()) return false;
            fail(rel, e.what());
            return true;
        }
        for (auto& e : entries) {
            const std::string child = rel.empty() ? e.name : rel + "/" + e.name;
            const bool dir = e.kind == Kind::directory;
            if (excluded(child, dir)) continue;
            if (e.kind == Kind::link || e.kind == Kind::other) {
                skipped_.push_back(child + (e.kind == Kind::link ? ": symbolic link not followed"
                                                                   : ": not a regular file"));
                continue;
            }
            out[child] = e;
            if (dir) list_remote_if_any(child, out);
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

    // Refuses to write through a local directory that is a link, so a
    // download cannot be led out of the tree.
    void check_local_parents(const std::string& rel) {
        std::string sofar;
        std::size_t from = 0;
        for (std::size_t slash; (slash = rel.find('/', from)) != std::string::npos; from = slash + 1) {
            sofar = rel.substr(0, slash);
            struct stat st {};
            if (::lstat(join(o_.local_dir, sofar).c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
                throw RuntimeFailure("local parent " + sofar + " is not a directory");
        }
    }

    void make_local_dir(const std::string& rel) {
        check_local_parents(rel);
        if (::mkdir(join(o_.local_dir, rel).c_str(), 0777) != 0 && errno != EEXIST) throw_errno(rel);
    }

    void copy(bool upload, const std::string& rel, const TreeEntry& entry) {
        const std::string local = join(o_.local_dir, rel);
        const std::string remote = join(o_.remote_dir, rel);
        if (upload) {
            remote_.put(local, remote, entry.mtime);
        } else {
            check_local_parents(rel);
            remote_.get(remote, local, entry.mtime);
        }
    }

    void remove(bool upload, const std::string& rel, bool dir) {
        if (upload) {
            const std::string remote = join(o_.remote_dir, rel);
            dir ? remote_.remove_dir(remote) : remote_.remove_file(remote);
            return;
        }
        check_local_parents(rel);
        const std::string local = join(o_.local_dir, rel);
        if ((dir ? ::rmdir(local.c_str()) : ::unlink(local.c_str())) != 0) throw_errno(rel);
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
    std::string local_root_;
    bool remote_exists_ = false;
    bool stopped_ = false;
    long long added_ = 0, updated_ = 0, deleted_ = 0, unchanged_ = 0;
    std::vector<std::string> errors_, skipped_;
};

}  // namespace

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

Json synchronise(RemoteTree& remote, const SyncOptions& options, const ProgressFn& progress) {
    if (auto why = refusal(options)) throw InvalidArgument(*why);
    return Run(remote, options, progress).go();
}

}  // namespace quorvane::mirror_steward
