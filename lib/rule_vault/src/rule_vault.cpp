// The policy encryption-key store. Every write keeps the keys it replaces as
// retired ones, so nothing that was encrypted before becomes unreadable.

#include "quorvane/rule_vault/rule_vault.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "quorvane/base/base64.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/base/log.hpp"
#include "quorvane/credentials/credentials.hpp"

namespace quorvane::rule_vault {

namespace {

// Keeps one current policy key and a set of retired ones as a single JSON document, held in the OS
// keyring or in a key file as the configuration chooses. Storing, rotating and importing all end
// in commit, which takes the store lock, reads the existing keys, merges the new ones in and
// writes the whole set back. Loading takes no lock, and a document that fails its checks raises
// KeyStoreCorrupt, which only the write path catches in order to go on. Rotation commits the new
// key first and re-encrypts policy files afterwards, outside the lock.
constexpr const char* DOCUMENT_FORMAT = "quorvane-policy-keys";
constexpr int DOCUMENT_VERSION = 1;
// A key backup is a few hundred bytes per key; anything far larger is not one.
constexpr std::size_t MAX_KEY_DOCUMENT_BYTES = 1u << 20;
constexpr auto STORE_LOCK_WAIT = std::chrono::seconds(10);
constexpr auto STORE_LOCK_POLL = std::chrono::milliseconds(20);

// Held across every read-modify-write of the stored keys, so that two runs at
// once (two rotations, say) cannot both start from the same keys and lose one.
FileLock lock_store() {
    config::ensure_config_dir();
    // One lock file serves both storage places, because a write to the keyring also reads the key
    // file.
    const fs::path path = config::CONFIG_DIR() / "policy.key.lock";
    try {
        // The lock lasts as long as the returned object, so a caller has to keep it in a named
        // variable until its write is done.
        return FileLock(path, STORE_LOCK_WAIT, STORE_LOCK_POLL);
    } catch (const LockTimeout&) {
        throw RuntimeFailure("The policy key store is busy (" + path.string() + " is locked).");
    }
}

Logger& logger() {
    static Logger log("quorvane.rule_vault");
    return log;
}

Json key_entry(const PolicyKey& key) {
    return Json{{"kid", key.kid()}, {"key", encode_base64(key.bytes())}};
}

// Never echoes what it reads: the text is a secret.
PolicyKey key_from_entry(const Json& entry, const std::string& where) {
    const std::string bad = where + " holds a damaged policy key.";
    if (!entry.is_object()) throw KeyStoreCorrupt(bad);
    auto key = entry.find("key");
    auto kid = entry.find("kid");
    // The tests for a missing member come before the type tests, and both before get_ref, which
    // would otherwise throw the JSON library's own exception instead of KeyStoreCorrupt.
    if (key == entry.end() || !key->is_string() || kid == entry.end() || !kid->is_string())
        throw KeyStoreCorrupt(bad);
    auto bytes = decode_base64(key->get_ref<const std::string&>());
    if (!bytes || bytes->size() != rule_cipher::KEY_BYTES) throw KeyStoreCorrupt(bad);
    PolicyKey out(*bytes);
    std::fill(bytes->begin(), bytes->end(), '\0');
    // The id is derived from the key, so a mismatch shows a damaged copy.
    if (out.kid() != kid->get_ref<const std::string&>()) throw KeyStoreCorrupt(bad);
    return out;
}

std::string keyring_place() { return "The OS keyring entry for the policy key"; }

// An empty result means there is no entry: load_key then goes on to the key file, and
// keys_before_write starts without keyring keys.
std::optional<std::string> read_keyring() {
    return credentials::credential_store().retrieve_secret(KEYRING_ENTRY);
}

// Only a missing file gives none. A damaged one throws KeyStoreCorrupt, so callers can tell absent
// keys from unreadable ones.
std::optional<PolicyKeys> read_key_file() {
    const fs::path file = config::DEFAULT_POLICY_KEY_FILE();
    auto text = read_file_if_exists(file);
    if (!text) return std::nullopt;
    return keys_from_text(*text, "The policy key file " + file.string());
}

void write_key_file(const PolicyKeys& keys) {
    config::ensure_config_dir();
    // Mode 0600 keeps the file to its owner, since the document holds the key bytes in plain
    // base64.
    atomic_replace(config::DEFAULT_POLICY_KEY_FILE(), keys_to_text(keys), 0600, Sync::full);
}

void write_keyring(const PolicyKeys& keys) {
    // A refusal becomes an exception so that rotate_key stops here, before it re-encrypts files
    // under a key that was not stored.
    if (!credentials::credential_store().store_secret(KEYRING_ENTRY, keys_to_text(keys)))
        throw RuntimeFailure("The OS keyring refused to store the policy encryption key.");
}

// What a write in config's place starts from. A damaged store is set aside so
// that the write goes ahead without losing it.
std::optional<PolicyKeys> keys_before_write(const config::AppConfig& config) {
    std::optional<PolicyKeys> keys;
    if (uses_keyring(config)) {
        if (auto text = read_keyring()) {
            try {
                keys = keys_from_text(*text, keyring_place());
            } catch (const KeyStoreCorrupt&) {
                const std::string aside = std::string(KEYRING_ENTRY) + ".corrupt-" + utc_stamp();
                credentials::credential_store().store_secret(aside, *text);
                logger().warning("The policy key entry in the OS keyring was damaged; kept as %s.", aside);
            }
        }
        // Keys of the key file move along, so that files encrypted before the
        // switch to the keyring stay readable.
        try {
            // With A current and B retired in the keyring, and C current and D retired in the
            // file, the result has A current and B, C and D retired. Without usable keyring keys,
            // the file's set is taken as it is.
            if (auto from_file = read_key_file()) {
                if (!keys) {
                    keys = std::move(from_file);
                } else {
                    keys->add_retired(from_file->current);
                    for (const auto& k : from_file->retired) keys->add_retired(k);
                }
            }
        } catch (const KeyStoreCorrupt&) {
            // Left where it is; the keyring write does not touch it.
        }
        return keys;
    }
    try {
        return read_key_file();
    } catch (const KeyStoreCorrupt&) {
        // Returning none after the move makes commit start a new set holding just the new key and
        // any extra ones.
        const fs::path aside = move_aside_corrupt(config::DEFAULT_POLICY_KEY_FILE());
        logger().warning("The policy key file was damaged; moved aside to %s.", aside.string());
        return std::nullopt;
    }
}

// Makes key current in config's place with extra keys retired beside it.
void commit(const PolicyKey& key, const std::vector<PolicyKey>& extra, const config::AppConfig& config) {
    // Taken before the keys are read and held until the function returns, so the read, the merge
    // and the write form one step for other runs that use commit.
    const FileLock lock = lock_store();
    std::optional<PolicyKeys> keys = keys_before_write(config);
    if (keys) {
        // The set already stored is changed rather than rebuilt, which carries its earlier keys
        // into the write.
        keys->replace_current(key);
    } else {
        keys = PolicyKeys{key, {}};
    }
    for (const auto& k : extra) keys->add_retired(k);
    if (uses_keyring(config)) {
        write_keyring(*keys);
    } else {
        write_key_file(*keys);
    }
}

std::vector<fs::path> encrypted_policy_files(const fs::path& dir, std::vector<std::string>& errors) {
    std::vector<fs::path> files;
    std::error_code ec;
    // The walk finishes before rotate_key rewrites the first file, so replaced files cannot
    // disturb it. If it fails midway, the files found so far are still returned and the error is
    // added to the list.
    fs::recursive_directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const auto& entry = *it;
        const std::string name = entry.path().filename().string();
        // A file named with nothing but the suffix is skipped too, as there is no policy name in
        // front of it.
        if (name.size() <= rule_cipher::ENCRYPTED_SUFFIX.size() || !name.ends_with(rule_cipher::ENCRYPTED_SUFFIX))
            continue;
        // A link is not rewritten through: replacing it would cut the link.
        std::error_code type_ec;
        // A separate error code is used so that one entry whose type cannot be read is skipped
        // without ending the walk.
        if (entry.is_symlink(type_ec) || !entry.is_regular_file(type_ec)) continue;
        files.push_back(entry.path());
    }
    if (ec) errors.push_back(dir.string() + ": " + ec.message());
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

// Any value other than "keyring" selects the key file.
bool uses_keyring(const config::AppConfig& config) { return config.policy_encryption_key_source == "keyring"; }

std::string keys_to_text(const PolicyKeys& keys) {
    Json retired = Json::array();
    for (const auto& k : keys.retired) retired.push_back(key_entry(k));
    Json doc{{"format", DOCUMENT_FORMAT},
             {"version", DOCUMENT_VERSION},
             {"current", key_entry(keys.current)},
             {"retired", std::move(retired)}};
    return to_pretty_json(doc);
}

PolicyKeys keys_from_text(const std::string& text, const std::string& where) {
    Json doc;
    try {
        doc = parse_json(text);
    } catch (const Error&) {
        // The parser's message quotes the text; it must not reach a message.
        throw KeyStoreCorrupt(where + " is not a policy key document.");
    }
    // The object test must come first, because value() throws on other JSON types. A missing
    // format reads as null, which differs from the expected name and is refused like a wrong one.
    if (!doc.is_object() || doc.value("format", Json()) != DOCUMENT_FORMAT)
        throw KeyStoreCorrupt(where + " is not a policy key document.");
    if (doc.value("version", Json()) != DOCUMENT_VERSION)
        throw KeyStoreCorrupt(where + " has an unsupported version.");
    auto current = doc.find("current");
    if (current == doc.end()) throw KeyStoreCorrupt(where + " holds no current key.");
    PolicyKeys keys{key_from_entry(*current, where), {}};
    // A document without a retired list is accepted as having no older keys, though keys_to_text
    // writes the list even when it is empty.
    if (auto retired = doc.find("retired"); retired != doc.end()) {
        if (!retired->is_array()) throw KeyStoreCorrupt(where + " holds a damaged list of retired keys.");
        // One bad entry rejects the whole document. Skipping it would silently drop a key that
        // older files may need.
        for (const auto& entry : *retired) keys.add_retired(key_from_entry(entry, where));
    }
    return keys;
}

PolicyKey generate_key() { return PolicyKey::generate(); }

std::optional<PolicyKeys> load_key(const config::AppConfig& config) {
    if (uses_keyring(config)) {
        // A damaged entry throws here and does not fall through. The key file is used only when
        // the keyring has no entry, as after a switch to the keyring with no write since.
        if (auto text = read_keyring()) return keys_from_text(*text, keyring_place());
    }
    return read_key_file();
}

void store_key(const PolicyKey& key, const config::AppConfig& config) { commit(key, {}, config); }

RotationResult rotate_key(const config::AppConfig& config, bool re_encrypt) {
    // Used for the existence check and the old id only; commit reads the store again under the
    // lock. A damaged store throws here, so rotation stops before commit could set it aside.
    auto before = load_key(config);
    if (!before) return {"error", "No existing encryption key found.", {}};
    const std::string old_kid = before->current.kid();
    const PolicyKey fresh = generate_key();
    // Stored before any file is touched: a re-encryption cut short leaves
    // files under either key, and both stay in the store.
    commit(fresh, {}, config);

    RotationResult result{"ok",
                          "Policy encryption key rotated (key id " + old_kid + " -> " + fresh.kid() +
                              "; the previous key is kept to read older files).",
                          {}};
    if (!re_encrypt) return result;

    // The set is read back whole because the files may still be under any of the retired keys, not
    // just the last one.
    auto keys = load_key(config);
    // The lock was released when commit returned, so another run that rotated in the meantime also
    // ends up here.
    if (!keys || keys->current.kid() != fresh.kid())
        throw RuntimeFailure("The rotated key could not be read back from the store.");
    const fs::path dir = config.policy_dir.empty() ? config::CONFIG_DIR() / "policies" : fs::path(config.policy_dir);
    std::error_code ec;
    // With the error code overload, a directory that cannot be examined counts as missing. The
    // status stays "ok", since the key itself has been rotated.
    if (!fs::is_directory(dir, ec)) {
        result.message += " No policy directory at " + dir.string() + "; nothing to re-encrypt.";
        return result;
    }
    std::size_t rewritten = 0;
    std::vector<fs::path> files = encrypted_policy_files(dir, result.errors);
    for (const auto& file : files) {
        try {
            if (rule_cipher::reencrypt_policy(file, *keys)) ++rewritten;
        } catch (const Error& e) {
            // One failing file does not stop the rest. With five files, three rewritten, one
            // returning false and one throwing, the message says 3 of 5 and the status becomes
            // "partial".
            result.errors.push_back(file.string() + ": " + e.message());
        }
    }
    result.message += " Re-encrypted " + std::to_string(rewritten) + " of " + std::to_string(files.size()) +
                      " encrypted policy files in " + dir.string() + ".";
    if (!result.errors.empty()) result.status = "partial";
    return result;
}

void export_key(const config::AppConfig& config, const fs::path& path) {
    auto keys = load_key(config);
    if (!keys) throw RuntimeFailure("No encryption key found to export.");
    const std::string text = keys_to_text(*keys);
    // O_EXCL makes creation fail if anything has the name already, even a dangling link, so an
    // existing backup is never overwritten.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        if (errno == EEXIST) throw RuntimeFailure("Refusing to overwrite existing file " + path.string() + ".");
        throw RuntimeFailure("Cannot create " + path.string() + ": " + std::strerror(errno));
    }
    // The umask can take bits away from the mode given to open: with 0200 the file would start as
    // 0400. From here on, err keeps the first failure and later steps are skipped, except the
    // close.
    int err = ::fchmod(fd.get(), 0600) == 0 ? 0 : errno;
    if (err == 0) err = write_all(fd.get(), text);
    if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
    if (fd.close() != 0 && err == 0) err = errno;
    // Removing the partial file is right because O_EXCL showed that this call created it, and it
    // lets a retry use the same path.
    if (err != 0) {
        ::unlink(path.c_str());
        throw RuntimeFailure("Cannot write " + path.string() + ": " + std::strerror(err));
    }
}

void import_key(const fs::path& path, config::AppConfig& config) {
    std::optional<std::string> text;
    try {
        text = read_file_if_exists(path);
    } catch (const SystemFailure& e) {
        throw RuntimeFailure("Cannot read " + path.string() + ": " + std::strerror(e.error_code()));
    }
    if (!text) throw RuntimeFailure("Key file not found: " + path.string());
    if (text->size() > MAX_KEY_DOCUMENT_BYTES)
        throw RuntimeFailure(path.string() + " is too large to be a policy key backup.");
    // Parsed completely before commit, so a bad backup leaves the stored keys untouched.
    PolicyKeys imported = keys_from_text(*text, path.string());
    std::fill(text->begin(), text->end(), '\0');
    // If the store has A current and the backup has C current with D retired, C becomes current
    // and A and D are kept as retired.
    commit(imported.current, imported.retired, config);
}

}  // namespace quorvane::rule_vault
