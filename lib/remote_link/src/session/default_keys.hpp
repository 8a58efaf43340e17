#pragma once

// What a login without a named key or password can offer: the SSH agent's
// keys and the account's default key files, told apart so that a failed
// login says which of them there were.

#include <string>
#include <vector>

namespace quorvane::remote_link {

// The key names libssh tries in the folder below, in its order.
inline constexpr const char* DEFAULT_KEY_NAMES[] = {"id_ed25519", "id_ecdsa", "id_rsa"};

// The folder of the default key files: .ssh in the account's home directory
// from the password database, as ssh's own client takes it, not $HOME.
std::string default_key_folder();

struct DefaultKeys {
    enum class Agent { unset, unreachable, empty, has_keys };

    std::string folder;               // default_key_folder()
    std::vector<std::string> files;   // the default key files present there
    Agent agent = Agent::unset;
    std::string agent_socket;         // SSH_AUTH_SOCK when set

    bool any() const { return agent == Agent::has_keys || !files.empty(); }
    // What a login with them offers, for a refusal: "the SSH agent's keys and
    // /home/u/.ssh/id_rsa".
    std::string offered() const;
    // Why nothing could be offered, for the message of a login that had no key.
    std::string why_none() const;
};

// Looks at the agent (asking it how many keys it holds) and the folder.
DefaultKeys find_default_keys();

}  // namespace quorvane::remote_link
