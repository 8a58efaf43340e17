#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quorvane::testing {

// A private session bus for this test process (its own dbus-daemon, without
// service activation, so nothing on the machine is started behind our back),
// optionally with a real Secret Service on it (gnome-keyring-daemon with an
// unlocked default collection). The bus address goes into this process's
// environment; the destructor stops everything that was started and puts the
// environment back.
class KeyringSession {
public:
    // nullptr, with the reason in why_not, when the programs are missing or
    // do not come up.
    static std::unique_ptr<KeyringSession> start(bool with_keyring, std::string& why_not);
    ~KeyringSession();
    KeyringSession(const KeyringSession&) = delete;
    KeyringSession& operator=(const KeyringSession&) = delete;

    const std::string& address() const { return address_; }
    // The bus listens on this socket file and on an abstract socket of this
    // name as well, so that every form of address can be tried.
    std::filesystem::path socket_path() const { return dir_ / "bus"; }
    std::string abstract_name() const { return (dir_ / "abstract-bus").string(); }
    // Locks the default collection through the service's own Lock method, as
    // a screen lock or a user would. The reason in why_not when it did not.
    bool lock_default_collection(std::string& why_not);
    // The labels of the unlocked items of our schema stored under key, as the
    // service itself lists them.
    std::vector<std::string> items(const std::string& key) const;

private:
    KeyringSession() = default;

    std::filesystem::path dir_;
    std::string address_;
    std::string old_address_;
    bool had_address_ = false;
    pid_t bus_pid_ = -1;
    pid_t keyring_pid_ = -1;
};

}  // namespace quorvane::testing
