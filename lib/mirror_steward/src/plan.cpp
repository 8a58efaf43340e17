// The plan of a synchronisation: the two trees in, the steps out.

#include "plan.hpp"

namespace quorvane::mirror_steward {

namespace {

using Kind = TreeEntry::Kind;

// rel is dir itself or lies below it ("" is the root, above everything).
bool within(const std::string& rel, const std::string& dir) {
    if (dir.empty()) return true;
    return rel.size() >= dir.size() && rel.compare(0, dir.size(), dir) == 0 &&
           (rel.size() == dir.size() || rel[dir.size()] == '/');
}

bool below_any(const std::string& rel, const std::set<std::string>& dirs) {
    for (const auto& dir : dirs)
        if (within(rel, dir)) return true;
    return false;
}

bool is_marked(const TreeEntry& entry, const TreeEntry* there) {
    return there && there->kind == Kind::file && there->mtime == racy_mark(entry.mtime);
}

Action::Kind copy_kind(const TreeEntry& entry, const TreeEntry* there, const SyncOptions& options) {
    using A = Action::Kind;
    if (entry.kind == Kind::directory) return there ? A::not_a_folder : A::mkdir;
    if (!there) return A::add;
    if (there->kind != Kind::file) return A::not_a_file;
    if (entry.size != there->size) return A::update;
    if (options.checksum) return A::compare;
    if (entry.mtime == there->mtime) return A::unchanged;
    // Copied in its source's second: the times cannot tell, the content can.
    if (!options.no_checksum && is_marked(entry, there)) return A::compare;
    return A::update;
}

}  // namespace

const char* action_name(Action::Kind kind) {
    switch (kind) {
        case Action::Kind::mkdir: return "mkdir";
        case Action::Kind::add: return "add";
        case Action::Kind::update:
        case Action::Kind::compare: return "update";
        case Action::Kind::remove_file: return "delete";
        case Action::Kind::remove_dir: return "rmdir";
        default: return "";
    }
}

std::vector<Action> plan(const Tree& source, const Tree& target, const SyncOptions& options) {
    std::vector<Action> steps;
    std::size_t seq = 0;
    for (const auto& [rel, entry] : source.entries) {
        const std::size_t at = seq++;
        const auto it = target.entries.find(rel);
        const TreeEntry* there = it == target.entries.end() ? nullptr : &it->second;
        // A folder both sides hold needs nothing.
        if (entry.kind == Kind::directory && there && there->kind == Kind::directory) continue;
        const Action::Kind kind = copy_kind(entry, there, options);
        const bool compare = kind == Action::Kind::compare;
        steps.push_back({kind, &rel, &entry, at, compare && is_marked(entry, there), compare ? there : nullptr});
    }
    if (!options.delete_extra) return steps;

    // A folder not listed in full may hold what the source lacks only on
    // paper: nothing below it is deleted.
    std::set<std::string> unlisted = source.unlisted;
    unlisted.insert(target.unlisted.begin(), target.unlisted.end());
    for (const auto& dir : unlisted) {
        const auto kept = source.unlisted.count(dir) ? source.unlisted.find(dir) : target.unlisted.find(dir);
        steps.push_back({Action::Kind::keep_folder, &*kept, nullptr});
    }
    // Deepest first, so a folder is empty when its turn comes.
    for (auto it = target.entries.rbegin(); it != target.entries.rend(); ++it) {
        const auto& [rel, entry] = *it;
        if (source.entries.count(rel) || below_any(rel, unlisted)) continue;
        steps.push_back({entry.kind == Kind::directory ? Action::Kind::remove_dir : Action::Kind::remove_file, &rel,
                         &entry});
    }
    return steps;
}

}  // namespace quorvane::mirror_steward
