// The walks of a synchronisation: both trees listed folder by folder, from
// lists of their own rather than the machine stack, every listed name checked.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "quorvane/base/text.hpp"
#include "quorvane/mirror_steward/exclude.hpp"
#include "run.hpp"

namespace quorvane::mirror_steward {

namespace fs = std::filesystem;

namespace {

using Kind = TreeEntry::Kind;

// All names of one remote walk together, on top of the entry bound: a deep
// tree of long names would otherwise hold gigabytes within it.
constexpr std::size_t MAX_NAME_BYTES = std::size_t{256} << 20;

// The root is the empty path and has depth 0; any other path is one deeper than its slashes, so
// "a/b/c" with two slashes has depth 3.
std::size_t depth_of(const std::string& rel) {
    return rel.empty() ? 0 : 1 + static_cast<std::size_t>(std::count(rel.begin(), rel.end(), '/'));
}

// Children of the root get no leading slash. The walks use these paths as keys and hand them to
// the exclude patterns, and a leading slash would make depth_of count one folder too many.
std::string child_of(const std::string& rel, const std::string& name) { return rel.empty() ? name : rel + "/" + name; }

// A name that would lead out of its folder: reported, never used, and its
// folder counts as not listed in full.
void refuse(Tree& tree, Ledger& ledger, const std::string& rel, const std::string& name) {
    // The ledger shows the root as ".", while unlisted keeps the empty string, the form the walks
    // themselves use for it.
    ledger.fail(rel.empty() ? "." : rel,
                "refused the listed name " + quoted_form(name) + ": not a single path component");
    tree.unlisted.insert(rel);
}

// A listed local name as an entry of the tree, or none when it is left
// alone (then said in skipped unless excluded).
std::optional<TreeEntry> local_entry(const std::string& full, const std::string& child, const std::string& name,
                                     const std::string& root, const SyncOptions& options, Ledger& ledger) {
    struct stat st {};
    // lstat looks at the entry itself; stat would follow a link and the branch below would never
    // see one.
    if (::lstat(full.c_str(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        // The target is compared after links are resolved, as root is in walk_local. The slash
        // added to root matters: with root /srv/data, a target in /srv/database is outside.
        const std::string target = fs::weakly_canonical(full, ec).string();
        struct stat tst {};
        const bool inside = !ec && target.rfind(root + "/", 0) == 0;
        // Only a link to a regular file inside the root passes. A link to a folder is left out, so
        // the walk cannot be led round in a circle by one.
        if (!inside || ::stat(full.c_str(), &tst) != 0 || !S_ISREG(tst.st_mode)) {
            if (!matches_exclude(child, options.excludes, false))
                ledger.skipped.push_back(child + ": symbolic link not followed");
            return std::nullopt;
        }
        // From here on the link stands for its target: size and time are those of the file it
        // points to, while the entry keeps the link's own name.
        st = tst;
    }
    const bool dir = S_ISDIR(st.st_mode);
    // Exclusion comes before the test of the kind, so an excluded socket leaves no line in
    // skipped. An excluded folder yields no entry, and walk_local then never descends into it.
    if (matches_exclude(child, options.excludes, dir)) return std::nullopt;
    if (dir) return TreeEntry{name, Kind::directory, 0, 0};
    if (S_ISREG(st.st_mode))
        return TreeEntry{name, Kind::file, static_cast<std::uint64_t>(st.st_size),
                         static_cast<std::int64_t>(st.st_mtime)};
    ledger.skipped.push_back(child + ": not a regular file");
    return std::nullopt;
}

// Throws when the remote walk has gone past a bound of the options.
void check_remote_bounds(const SyncOptions& o, std::size_t entries, std::size_t name_bytes, std::size_t depth) {
    // A bound may be reached but not passed: with max_entries at 1000, the thousandth entry is
    // accepted and the next one throws.
    if (entries > o.max_entries)
        throw RuntimeFailure("The remote tree " + o.remote_dir + " holds more than " + std::to_string(o.max_entries) +
                             " entries; nothing was synchronised.");
    if (name_bytes > MAX_NAME_BYTES)
        throw RuntimeFailure("The names in the remote tree " + o.remote_dir + " take more than " +
                             std::to_string(MAX_NAME_BYTES >> 20) + " MiB; nothing was synchronised.");
    if (depth > o.max_depth)
        throw RuntimeFailure("The remote tree " + o.remote_dir + " is more than " + std::to_string(o.max_depth) +
                             " folders deep; nothing was synchronised.");
}

}  // namespace

// Takes folders from the end of a list, so the folder found last is listed first. When the ledger
// is abandoned the loop ends between two folders and the tree returned is only the part walked so
// far.
Tree walk_local(const SyncOptions& options, Ledger& ledger) {
    std::error_code root_ec;
    std::string root = fs::weakly_canonical(fs::path(options.local_dir), root_ec).string();
    if (root_ec) root = options.local_dir;
    Tree out;
    std::vector<std::string> pending{""};
    while (!pending.empty() && !ledger.abandoned()) {
        // The text is moved out before pop_back destroys the element that held it.
        const std::string rel = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        fs::directory_iterator it(join(options.local_dir, rel), ec), end;
        // The error_code forms do not throw: a folder that cannot be opened skips the loop, and
        // one that fails midway ends it. Both arrive at the check of ec below.
        for (; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (!is_single_component(name)) {
                refuse(out, ledger, rel, name);
                continue;
            }
            const std::string child = child_of(rel, name);
            if (is_sync_temporary(name)) {
                struct stat st {};
                // The name alone does not make a temporary: a folder or link with such a name goes
                // on to local_entry like any other. An excluded temporary is neither recorded nor
                // entered.
                if (::lstat(join(options.local_dir, child).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                    if (!matches_exclude(child, options.excludes, false))
                        out.temporaries.push_back({child, static_cast<std::uint32_t>(st.st_uid)});
                    continue;
                }
            }
            auto entry = local_entry(join(options.local_dir, child), child, name, root, options, ledger);
            if (!entry) continue;
            // The kind has to be read before the next statement moves the entry away.
            if (entry->kind == Kind::directory) pending.push_back(child);
            out.entries[child] = std::move(*entry);
        }
        // Entries read before the failure stay in the tree; the mark in unlisted tells that a name
        // missing from this folder may still exist.
        if (ec) {
            ledger.fail(rel.empty() ? "." : rel, ec.message());
            out.unlisted.insert(rel);
        }
    }
    return out;
}

// Ends in one of three ways: a tree, none with root_failure set when the root itself cannot be
// listed, or an exception when a bound is passed. A deeper folder that fails only goes to the
// ledger and to unlisted.
std::optional<Tree> walk_remote(RemoteTree& remote, const SyncOptions& options, Ledger& ledger,
                                std::string& root_failure) {
    Tree out;
    // A level at a time: the folders found in one are listed together, so
    // that the server's answers for one overlap the round trips of the next.
    std::vector<std::string> level{""};
    std::size_t entries = 0, name_bytes = 0;
    while (!level.empty() && !ledger.abandoned()) {
        std::vector<std::string> paths;
        paths.reserve(level.size());
        for (const auto& rel : level) paths.push_back(join(options.remote_dir, rel));
        // Each level gets what the earlier ones left: with a bound of 1000 and 400 entries
        // counted, 600 remain. The subtractions cannot wrap below zero, because
        // check_remote_bounds has already thrown for totals above the bounds.
        auto listings = remote.list_many(paths, options.max_entries - entries, MAX_NAME_BYTES - name_bytes,
                                         [&ledger] { return ledger.abandoned(); });
        if (ledger.stopped) break;
        // Together first: a listing cut short at the bound must never count as whole.
        std::size_t level_entries = 0, level_bytes = 0;
        for (const auto& one : listings) {
            if (one.error) continue;
            // Refused names count too, so a listing full of unusable names still uses up the
            // bounds.
            level_entries += one.listing.entries.size() + one.listing.refused.size();
            for (const auto& e : one.listing.entries) level_bytes += e.name.size();
            for (const auto& name : one.listing.refused) level_bytes += name.size();
        }
        // Depth is passed as 0 here because it differs by folder; the loop below checks it for
        // each one.
        check_remote_bounds(options, entries + level_entries, name_bytes + level_bytes, 0);
        entries += level_entries;
        name_bytes += level_bytes;
        std::vector<std::string> next;
        for (std::size_t k = 0; k < level.size(); ++k) {
            const std::string& rel = level[k];
            // Answers are matched to folders by position: listing k belongs to level[k].
            auto& [listing, error] = listings.at(k);
            if (error) {
                std::string why;
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    why = reason_of(e.what(), rel, options);
                }
                // Without the root nothing is known of the remote side, and an empty tree would
                // look like an empty folder.
                if (rel.empty()) {
                    root_failure = why;
                    return std::nullopt;
                }
                ledger.fail(rel, why);
                out.unlisted.insert(rel);
                continue;
            }
            for (const auto& name : listing.refused) refuse(out, ledger, rel, name);
            // Entries lie one level below their folder, and an empty folder adds none. With
            // max_depth 3, an empty "a/b/c" passes, while anything listed in it has depth 4 and
            // throws.
            check_remote_bounds(options, entries, name_bytes, listing.entries.empty() ? 0 : depth_of(rel) + 1);
            for (auto& e : listing.entries) {
                if (!is_single_component(e.name)) {
                    refuse(out, ledger, rel, e.name);
                    continue;
                }
                const std::string child = child_of(rel, e.name);
                const bool dir = e.kind == Kind::directory;
                if (matches_exclude(child, options.excludes, dir)) continue;
                if (e.kind == Kind::file && is_sync_temporary(e.name)) {
                    out.temporaries.push_back({child, e.uid});
                    continue;
                }
                if (e.kind == Kind::link || e.kind == Kind::other) {
                    ledger.skipped.push_back(child + (e.kind == Kind::link ? ": symbolic link not followed"
                                                                           : ": not a regular file"));
                    continue;
                }
                // The entry is moved from here, which is why child and dir were worked out
                // beforehand.
                out.entries[child] = std::move(e);
                if (dir) next.push_back(child);
            }
        }
        level = std::move(next);
    }
    return out;
}

}  // namespace quorvane::mirror_steward
