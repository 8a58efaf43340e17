#pragma once

// Where server passwords are kept: the OS credential store, or a file store for tests.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorvane::credentials {

// The OS credential store. Secrets are kept per service key; a server profile's
// passwords sit under its name.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    virtual bool is_keyring_available() = 0;
    // False when the store refused; nothing is then stored.
    virtual bool store_secret(const std::string& key, const std::string& secret) = 0;
    virtual std::optional<std::string> retrieve_secret(const std::string& key) = 0;
    // True when something was removed.
    virtual bool delete_secret(const std::string& key) = 0;
};

// The store for this platform: on Linux the Secret Service of the desktop
// session, reached through libsecret, which is loaded on first use so that
// programs that never touch the store do not pay for GLib at start. Secrets go
// to the default collection under one schema of ours; a locked collection is
// never unlocked from here (that would prompt), so the calls then refuse.
// Without a session bus the store is unavailable at once, without loading
// anything.
class SystemCredentialStore : public CredentialStore {
public:
    bool is_keyring_available() override;
    bool store_secret(const std::string& key, const std::string& secret) override;
    std::optional<std::string> retrieve_secret(const std::string& key) override;
    bool delete_secret(const std::string& key) override;
};

// A store kept in one JSON file (mode 0600), for tests. It can be told to be
// unavailable or to refuse writes.
class FileCredentialStore : public CredentialStore {
public:
    explicit FileCredentialStore(std::filesystem::path file) : file_(std::move(file)) {}

    bool available = true;
    bool refuse_store = false;

    bool is_keyring_available() override { return available; }
    bool store_secret(const std::string& key, const std::string& secret) override;
    std::optional<std::string> retrieve_secret(const std::string& key) override;
    bool delete_secret(const std::string& key) override;

private:
    std::filesystem::path file_;
    std::mutex mutex_;
};

// The store the process uses; the system one unless a test installed another.
CredentialStore& credential_store();
// Installs a store (nullptr restores the system one).
void set_credential_store(std::shared_ptr<CredentialStore> store);

// Server profile passwords, under the profile name.
bool is_keyring_available();
// Stores the passwords given; an absent one removes an entry left by an
// earlier save. False when the store refused either of them.
bool store_server_credentials(const std::string& name, const std::optional<std::string>& password,
                              const std::optional<std::string>& sudo_password);
std::optional<std::string> retrieve_server_password(const std::string& name);
std::optional<std::string> retrieve_server_sudo_password(const std::string& name);
void delete_server_credentials(const std::string& name);

}  // namespace quorvane::credentials
