// The recording settings, the recordings directory and its listing, and the
// integrity key.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/base/random.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/credentials/credentials.hpp"
#include "quorvane/transcript/transcript.hpp"

namespace quorvane::transcript {

namespace {

// Turns a JSON map into recording settings, which then decide which directory is listed and where
// the integrity key comes from. The key is looked up in the credential store if the settings ask
// for it, and otherwise in a file in the configuration directory. Both places hold it as hex text
// that passes through decode_key, so callers get 32 raw bytes or an exception. A newly made key is
// read back after storing, so that processes starting together settle on one.
constexpr std::size_t KEY_BYTES = 32;

// Joins two digits into one byte: "4a" gives 4 * 16 + 10 = 74. An odd length or a foreign
// character gives none, but empty text gives an empty string, which decode_key's length check has
// to reject.
std::optional<std::string> from_hex(std::string_view text) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (text.size() % 2 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = digit(text[i]), lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

std::string new_key_hex() {
    try {
        return random_hex(KEY_BYTES);
    } catch (const SystemFailure&) {
        throw RuntimeFailure("Cannot generate a recording integrity key");
    }
}

// The stored form is hex; anything else is a damaged key, not a key.
std::string decode_key(std::string_view stored, const std::string& where) {
    std::string_view text = stored;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    // Trailing line ends and spaces are gone by now; the key file ends with a line feed, which
    // would otherwise make 65 characters and fail as an odd length.
    auto key = from_hex(text);
    if (!key || key->size() != KEY_BYTES)
        throw RuntimeFailure("The recording integrity key in " + where + " is damaged");
    return *key;
}

// A missing or null member, or a map that is no object, yields the fallback; a member of another
// type throws, so a mistyped setting is not silently ignored.
std::string text_member(const Json& map, const char* key, std::string fallback) {
    if (!map.is_object() || !map.contains(key) || map.at(key).is_null()) return fallback;
    if (!map.at(key).is_string()) throw InvalidArgument(std::string(key) + " must be a text");
    return map.at(key).get<std::string>();
}

// The key file, made at most once: a complete temporary file is linked into
// place, so a concurrent reader never sees a half-written key and two makers
// end with the same one.
std::string key_from_file() {
    const fs::path file = config::CONFIG_DIR() / HMAC_KEY_FILE_NAME;
    if (auto stored = read_file_if_exists(file)) return decode_key(*stored, file.string());
    config::ensure_config_dir();
    // The random part keeps two processes making a key at once from writing the same temporary
    // file.
    const fs::path temp = file.string() + ".tmp-" + new_key_hex().substr(0, 16);
    atomic_replace(temp, new_key_hex() + "\n", 0600, Sync::full);
    // Unlike a rename, link fails with EEXIST when the name is taken, so it cannot replace a key
    // that is already in use.
    const int rc = ::link(temp.c_str(), file.c_str());
    // Saved at once, because removing the temporary file may change errno.
    const int link_errno = errno;
    std::error_code ec;
    fs::remove(temp, ec);
    if (rc != 0 && link_errno != EEXIST)
        throw SystemFailure("Cannot store the recording key " + file.string(), link_errno);
    // Reads the file instead of returning the key made above: after EEXIST the other maker's key
    // is the valid one.
    return decode_key(read_file(file), file.string());
}

}  // namespace

RecordingConfig recording_config_from_dict(const Json& map) {
    RecordingConfig config;
    config.recording_dir = text_member(map, "recording_dir", "");
    config.recording_hmac_key_source = text_member(map, "recording_hmac_key_source", "keyring");
    return config;
}

fs::path get_recordings_dir(const RecordingConfig& config) {
    if (config.recording_dir.empty()) return config::CONFIG_DIR() / "recordings";
    return fs::path(config.recording_dir);
}

std::vector<fs::path> list_recordings(const RecordingConfig& config) {
    struct Item {
        fs::path path;
        fs::file_time_type mtime;
    };
    std::vector<Item> items;
    const fs::path dir = get_recordings_dir(config);
    std::error_code ec;
    // A directory that does not exist yet means no recordings, not an error.
    if (!fs::is_directory(dir, ec)) return {};
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() != RECORDING_SUFFIX) continue;
        std::error_code entry_ec;
        if (!entry.is_regular_file(entry_ec)) continue;
        auto mtime = entry.last_write_time(entry_ec);
        if (entry_ec) continue;  // removed while we looked
        items.push_back({entry.path(), mtime});
    }
    // Newest first; equal times fall back to the file name in descending order, so the result does
    // not depend on directory order.
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        if (a.mtime != b.mtime) return a.mtime > b.mtime;
        return a.path.filename() > b.path.filename();
    });
    std::vector<fs::path> out;
    out.reserve(items.size());
    for (auto& item : items) out.push_back(std::move(item.path));
    return out;
}

std::string get_or_create_hmac_key(const RecordingConfig& config) {
    if (config.recording_hmac_key_source == "keyring") {
        credentials::CredentialStore& store = credentials::credential_store();
        if (store.is_keyring_available()) {
            const std::string entry(HMAC_KEYRING_ENTRY);
            // A damaged entry throws here rather than falling through to the file, which would
            // sign new recordings with a different key.
            if (auto stored = store.retrieve_secret(entry)) return decode_key(*stored, "the credential store");
            const std::string made = new_key_hex();
            if (store.store_secret(entry, made)) {
                // Another process may have stored its own key at the same time.
                if (auto stored = store.retrieve_secret(entry)) return decode_key(*stored, "the credential store");
            }
        }
    }
    // Reached when the settings name another source, the store is unavailable, or the new key
    // could not be stored or read back.
    return key_from_file();
}

}  // namespace quorvane::transcript
