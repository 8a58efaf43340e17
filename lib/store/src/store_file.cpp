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

// Builds the top-level members straight into an OrderedMap. A DOM parse into
// an ordered object would search its keys linearly per insert, which makes a
// store of ten thousand profiles quadratic.
class TopLevelBuilder : public nlohmann::json_sax<Json> {
public:
    explicit TopLevelBuilder(OrderedMap<Json>& out) : out_(out) {}

    bool top_is_object = false;
    std::string error;

    bool null() override { return place(Json(nullptr)); }
    bool boolean(bool v) override { return place(Json(v)); }
    bool number_integer(number_integer_t v) override { return place(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return place(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return place(Json(v)); }
    bool string(string_t& v) override { return place(Json(std::move(v))); }
    bool binary(binary_t& v) override { return place(Json::binary(std::move(v))); }

    bool start_object(std::size_t) override {
        if (depth_++ == 0) {
            top_is_object = true;
            return true;
        }
        return open(Json::object());
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override {
        if (depth_++ == 0) return true;  // not an object: parsed only to tell the two failures apart
        return open(Json::array());
    }
    bool end_array() override { return close(); }

    bool key(string_t& k) override {
        key_ = std::move(k);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        error = ex.what();
        return false;
    }

private:
    bool ignoring() const { return !top_is_object; }

    // Puts a value where the parser stands and returns it.
    Json* put(Json v) {
        if (stack_.empty()) return &out_.set(key_, std::move(v));
        Json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        Json& slot = parent[key_];
        slot = std::move(v);
        return &slot;
    }

    bool place(Json v) {
        if (depth_ == 0 || ignoring()) return true;
        put(std::move(v));
        return true;
    }

    bool open(Json v) {
        if (ignoring()) return true;
        stack_.push_back(put(std::move(v)));
        return true;
    }

    bool close() {
        --depth_;
        if (!ignoring() && !stack_.empty() && depth_ >= 1) stack_.pop_back();
        return true;
    }

    OrderedMap<Json>& out_;
    std::vector<Json*> stack_;  // open containers below the top level
    std::string key_;
    int depth_ = 0;
};

void render_member(std::string& out, bool first, const std::string& key, const Json& value) {
    if (!first) out += ",";
    out += "\n  ";
    std::string k = to_pretty_json(Json(key));
    k.pop_back();
    out += k;
    out += ": ";
    std::string v = to_pretty_json(value);
    v.pop_back();
    // Nested lines move in by one level; JSON strings never hold a raw line feed.
    for (char c : v) {
        out += c;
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
    if (!text) return result;
    return parse_store(*text);
}

StoreRead parse_store(std::string_view text) {
    StoreRead result;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        result.state = StoreState::malformed;
        result.error = plain_json_error("Unexpected UTF-8 BOM");
        return result;
    }
    try {
        // Bounded depth, and no NUL byte ending the text early.
        check_json_shape(text);
    } catch (const ParseError& e) {
        result.state = StoreState::malformed;
        result.error = plain_json_error(e.message());
        return result;
    }
    TopLevelBuilder builder(result.members);
    const bool parsed = Json::sax_parse(text.begin(), text.end(), &builder);
    if (!parsed) {
        result.state = StoreState::malformed;
        result.error = plain_json_error(builder.error);
        result.members.clear();
    } else if (!builder.top_is_object) {
        result.state = StoreState::not_object;
        result.error = "its top level is not a JSON object";
        result.members.clear();
    } else {
        result.state = StoreState::ok;
    }
    return result;
}

std::string render_store(const OrderedMap<Json>& members) { return render_members(members); }
std::string render_store(const OrderedMap<std::string>& members) { return render_members(members); }

bool is_damaged(const StoreRead& read) {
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
    ensure_private_directory(path.parent_path());
    atomic_replace(path, text, 0600, sync);
}

StoreLock::StoreLock(Shared& shared, const fs::path& store_path, bool create_dir, double wait_seconds)
    : shared_(shared) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                             std::chrono::duration<double>(wait_seconds));
    const fs::path lock_path = fs::path(store_path) += ".lock";
    while (!shared_.mutex.try_lock()) {
        if (clock::now() >= deadline)
            throw LockTimeout("Timed out waiting for the lock on " + lock_path.string());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    try {
        if (!shared_.file) {
            const fs::path dir = store_path.parent_path();
            std::error_code ec;
            if (create_dir) ensure_private_directory(dir);
            if (create_dir || fs::is_directory(dir, ec))
                shared_.file.emplace(lock_path, deadline, std::chrono::milliseconds(2));
        }
    } catch (...) {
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
    if (--shared_.depth == 0) shared_.file.reset();
    shared_.mutex.unlock();
}

StoreFile::StoreFile(std::string logger_name, fs::path (*path)(), double lock_wait_seconds)
    : log_(std::move(logger_name)), path_(path), lock_wait_seconds_(lock_wait_seconds) {}

void StoreFile::replace(std::string_view text, const StoreRead& prior, Sync sync) {
    const fs::path target = path();
    move_aside_if_unusable(target, prior, log_);
    write_store(target, text, sync);
}

}  // namespace quorvane::store
