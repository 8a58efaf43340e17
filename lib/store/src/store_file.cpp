// Reading, writing and locking of the JSON store files.

#include "quorvane/store/store_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/json_reason.hpp"

namespace quorvane::store {

namespace {

// Reads JSON store files into ordered maps, renders such maps back to text and serialises changes
// between threads and processes. A read reports its outcome as a state, and the same result is
// later handed to the replace step, which uses it to decide whether the old file must be kept
// aside. Replacing takes no lock itself, so a caller holds a StoreLock from the read to the
// replace to keep other changes from being lost.
void render_member(std::string& out, bool first, const std::string& key, const Json& value) {
    if (!first) out += ",";
    out += "\n  ";
    std::string k = to_pretty_json(Json(key));
    // Drops the line feed that ends the pretty text, so that the colon stays on the key's line.
    k.pop_back();
    out += k;
    out += ": ";
    std::string v = to_pretty_json(value);
    v.pop_back();
    // Nested lines move in by one level; JSON strings never hold a raw line feed.
    for (char c : v) {
        out += c;
        // A member "b" inside a value comes indented by two spaces and ends at four, with the
        // value's closing brace at two.
        if (c == '\n') out += "  ";
    }
}

template <class V>
std::string render_members(const OrderedMap<V>& members) {
    if (members.empty()) return "{}\n";
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : members) {
        render_member(out, first, key, Json(value));
        first = false;
    }
    out += "\n}\n";
    return out;
}

}  // namespace

StoreRead read_store(const fs::path& path, bool raise_os_errors) {
    StoreRead result;
    std::optional<std::string> text;
    try {
        text = read_file_if_exists(path);
    } catch (const SystemFailure& e) {
        if (raise_os_errors) throw;
        result.state = StoreState::unreadable;
        result.error = e.message();
        return result;
    }
    // No text means no such file; the state is still the default, missing.
    if (!text) return result;
    return parse_store(*text);
}

StoreRead parse_store(std::string_view text) {
    StoreRead result;
    Json tree;
    try {
        tree = parse_json(text);
    } catch (const ParseError& e) {
        result.state = StoreState::malformed;
        result.error = plain_json_error(e.message());
        return result;
    }
    if (!tree.is_object()) {
        result.state = StoreState::not_object;
        result.error = "its top level is not a JSON object";
        return result;
    }
    // The parser has settled repeated keys already.
    auto& members = static_cast<Json::object_t::Container&>(tree.get_ref<Json::object_t&>());
    result.members.reserve(members.size());
    // Values are moved out because tree ends with this call; set keeps them in the container's
    // order.
    for (auto& [key, value] : members) result.members.set(key, std::move(value));
    result.state = StoreState::ok;
    return result;
}

std::string render_store(const OrderedMap<Json>& members) { return render_members(members); }
std::string render_store(const OrderedMap<std::string>& members) { return render_members(members); }

bool is_damaged(const StoreRead& read) {
    // An unreadable file does not count, since its content is unknown, so move_aside_if_unusable
    // leaves it where it is.
    return read.state == StoreState::malformed || read.state == StoreState::not_object;
}

DamagedFile damaged_store(std::string_view what, const fs::path& path, std::string_view damage) {
    return DamagedFile(std::string(what) + " " + path.string() + " is damaged (" + std::string(damage) +
                       "). Mend it by hand; the next change keeps it as " + path.filename().string() +
                       ".corrupt-<UTC time> and starts a new one.");
}

void move_aside_if_unusable(const fs::path& path, const StoreRead& prior, Logger& log) {
    if (!is_damaged(prior)) return;
    const fs::path aside = move_aside_corrupt(path);
    log.warning("%s was damaged (%s): it is kept as %s, and a new one is written in its place.", path.string(),
                prior.error, aside.string());
}

void write_store(const fs::path& path, std::string_view text, Sync sync) {
    // The folder has to exist first, as the temporary file is created inside it.
    ensure_private_directory(path.parent_path());
    atomic_replace(path, text, 0600, sync);
}

StoreLock::StoreLock(Shared& shared, const fs::path& store_path, bool create_dir, double wait_seconds)
    : shared_(shared) {
    using clock = std::chrono::steady_clock;
    // One deadline covers both locks: after 10 of 30 seconds spent on the mutex, 20 remain for the
    // lock file.
    const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                             std::chrono::duration<double>(wait_seconds));
    // Appends to the file name, giving "servers.json.lock" next to "servers.json".
    const fs::path lock_path = fs::path(store_path) += ".lock";
    // A thread that already holds the mutex gets it again at once, and even a wait of zero makes
    // one attempt.
    while (!shared_.mutex.try_lock()) {
        if (clock::now() >= deadline)
            throw LockTimeout("Timed out waiting for the lock on " + lock_path.string());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    try {
        // A nested lock finds the file already held and skips this. If the outer lock went without
        // one for lack of a folder, a nested lock may still take it, and it then stays until the
        // outermost lock ends.
        if (!shared_.file) {
            const fs::path dir = store_path.parent_path();
            std::error_code ec;
            if (create_dir) ensure_private_directory(dir);
            if (create_dir || fs::is_directory(dir, ec))
                shared_.file.emplace(lock_path, deadline, std::chrono::milliseconds(2));
        }
    } catch (...) {
        // The destructor does not run when this constructor throws, so the mutex is released here.
        // A file lock that belongs to an outer StoreLock has to survive, hence the depth test.
        if (shared_.depth == 0) shared_.file.reset();
        shared_.mutex.unlock();
        throw;
    }
    ++shared_.depth;
}

StoreLock::StoreLock(StoreFile& store, bool create_dir)
    : StoreLock(store.lock_, store.path(), create_dir, store.lock_wait_seconds_) {}

StoreLock::StoreLock(StoreFile& store, bool create_dir, double wait_seconds)
    : StoreLock(store.lock_, store.path(), create_dir, wait_seconds) {}

StoreLock::~StoreLock() {
    // The file goes before the mutex, because the mutex guards both depth and file. The thread
    // that made the lock must also destroy it.
    if (--shared_.depth == 0) shared_.file.reset();
    shared_.mutex.unlock();
}

StoreFile::StoreFile(std::string logger_name, fs::path (*path)(), double lock_wait_seconds)
    : log_(std::move(logger_name)), path_(path), lock_wait_seconds_(lock_wait_seconds) {}

void StoreFile::replace(std::string_view text, const StoreRead& prior, Sync sync) {
    // Asked once, so that both steps work on the same file even if HOME changes in between.
    const fs::path target = path();
    move_aside_if_unusable(target, prior, log_);
    write_store(target, text, sync);
}

}  // namespace quorvane::store
