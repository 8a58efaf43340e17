// The process-wide credential store, the test file store and the per-server secret keys.

#include "quorvane/credentials/credentials.hpp"

#include <atomic>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/base/json.hpp"

namespace quorvane::credentials {

namespace {

std::mutex g_store_mutex;
std::shared_ptr<CredentialStore> g_store;

std::shared_ptr<CredentialStore> current() {
    std::lock_guard lock(g_store_mutex);
    if (!g_store) g_store = std::make_shared<SystemCredentialStore>();
    return g_store;
}

std::string password_key(const std::string& name) { return "server:" + name + ":password"; }
std::string sudo_key(const std::string& name) { return "server:" + name + ":sudo_password"; }

Json load(const std::filesystem::path& file) {
    auto text = read_file_if_exists(file);
    if (!text) return Json::object();
    Json doc = parse_json(*text);
    if (!doc.is_object()) throw ParseError("credential file is not a JSON object");
    return doc;
}

}  // namespace

bool FileCredentialStore::store_secret(const std::string& key, const std::string& secret) {
    if (!available || refuse_store) return false;
    std::lock_guard lock(mutex_);
    Json doc = load(file_);
    doc[key] = secret;
    atomic_replace(file_, to_pretty_json(doc), 0600, Sync::none);
    return true;
}

std::optional<std::string> FileCredentialStore::retrieve_secret(const std::string& key) {
    if (!available) return std::nullopt;
    std::lock_guard lock(mutex_);
    Json doc = load(file_);
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool FileCredentialStore::delete_secret(const std::string& key) {
    if (!available) return false;
    std::lock_guard lock(mutex_);
    Json doc = load(file_);
    if (doc.erase(key) == 0) return false;
    atomic_replace(file_, to_pretty_json(doc), 0600, Sync::none);
    return true;
}

CredentialStore& credential_store() {
    // The shared pointer is kept alive by the global; installers swap it only
    // between operations (tests), so a plain reference is safe here.
    return *current();
}

void set_credential_store(std::shared_ptr<CredentialStore> store) {
    std::lock_guard lock(g_store_mutex);
    g_store = std::move(store);
}

bool is_keyring_available() { return current()->is_keyring_available(); }

bool store_server_credentials(const std::string& name, const std::optional<std::string>& password,
                              const std::optional<std::string>& sudo_password) {
    auto store = current();
    // An absent password also clears what an earlier save left under the name,
    // so that a later retrieve gives back exactly what was passed here.
    auto put = [&](const std::string& key, const std::optional<std::string>& secret) {
        if (secret) return store->store_secret(key, *secret);
        store->delete_secret(key);
        return true;
    };
    const bool ok_password = put(password_key(name), password);
    const bool ok_sudo = put(sudo_key(name), sudo_password);
    return ok_password && ok_sudo;
}

std::optional<std::string> retrieve_server_password(const std::string& name) {
    return current()->retrieve_secret(password_key(name));
}

std::optional<std::string> retrieve_server_sudo_password(const std::string& name) {
    return current()->retrieve_secret(sudo_key(name));
}

void delete_server_credentials(const std::string& name) {
    auto store = current();
    store->delete_secret(password_key(name));
    store->delete_secret(sudo_key(name));
}

}  // namespace quorvane::credentials
