// The SSH agent and the default key files, as seen before a login that uses them.

#include "session/default_keys.hpp"

#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>

#include "session/agent_relay.hpp"
#include "quorvane/base/files.hpp"

namespace quorvane::remote_link {

namespace {

// The agent protocol's request for the identity list and its answer.
constexpr unsigned char REQUEST_IDENTITIES = 11;
constexpr unsigned char IDENTITIES_ANSWER = 12;
// An agent that does not answer within this is taken as unreachable.
constexpr int AGENT_ANSWER_MS = 2000;

// The time limit applies to each wait, not to the whole read, so an agent that sends in pieces
// gets it anew for every piece. A time-out, a poll error and a closed connection all give false.
bool read_exactly(int fd, unsigned char* out, size_t size) {
    size_t got = 0;
    while (got < size) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, AGENT_ANSWER_MS) != 1) return false;
        const ssize_t n = ::read(fd, out + got, size - got);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// Bytes 0, 0, 1, 2 give 258. Each shifted byte is widened to unsigned first, so that a high bit in
// p[0] does not overflow an int.
std::uint32_t big_endian(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

DefaultKeys::Agent ask_agent(const std::string& socket) {
    const UniqueFd fd = connect_agent(socket);
    if (!fd) return DefaultKeys::Agent::unreachable;
    // The length prefix counts only what follows it, here the single kind byte.
    const unsigned char request[] = {0, 0, 0, 1, REQUEST_IDENTITIES};
    if (::write(fd.get(), request, sizeof request) != static_cast<ssize_t>(sizeof request))
        return DefaultKeys::Agent::unreachable;
    // Length, kind and the key count; the keys themselves are not read.
    unsigned char head[9];
    // The length leaves out its own four bytes, so an answer with a kind (1) and a count (4) has
    // at least 5. For example, 0 0 0 5, 12, 0 0 0 0 is a valid answer with no keys.
    if (!read_exactly(fd.get(), head, sizeof head) || big_endian(head) < 5 || head[4] != IDENTITIES_ANSWER)
        return DefaultKeys::Agent::unreachable;
    return big_endian(head + 5) > 0 ? DefaultKeys::Agent::has_keys : DefaultKeys::Agent::empty;
}

std::string comma_list(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
}

// "a, b or c"
std::string default_key_names() {
    std::string out;
    const auto count = std::size(DEFAULT_KEY_NAMES);
    for (std::size_t i = 0; i < count; ++i)
        out += (i == 0 ? "" : i + 1 == count ? " or " : ", ") + std::string(DEFAULT_KEY_NAMES[i]);
    return out;
}

}  // namespace

std::string default_key_folder() { return (account_home_directory() / ".ssh").string(); }

// Only looks at what is there: files are listed by presence, in the order of DEFAULT_KEY_NAMES,
// and not opened, so one that needs a passphrase is still listed.
DefaultKeys find_default_keys() {
    DefaultKeys keys;
    keys.folder = default_key_folder();
    for (const char* name : DEFAULT_KEY_NAMES) {
        const std::string path = keys.folder + "/" + name;
        std::error_code ec;
        // With ec given, a path that cannot be examined counts as absent instead of throwing.
        if (std::filesystem::is_regular_file(path, ec)) keys.files.push_back(path);
    }
    // An empty SSH_AUTH_SOCK is treated like a missing one, and no agent is asked.
    if (const char* socket = std::getenv("SSH_AUTH_SOCK"); socket && *socket) {
        keys.agent_socket = socket;
        keys.agent = ask_agent(socket);
    }
    return keys;
}

// Names the agent only when it holds keys; with neither agent keys nor files the text is empty.
std::string DefaultKeys::offered() const {
    if (agent != Agent::has_keys) return comma_list(files);
    return "the SSH agent's keys" + (files.empty() ? "" : ", " + comma_list(files));
}

// The text goes into the middle of the login's error message, so it carries no final full stop.
std::string DefaultKeys::why_none() const {
    std::string out;
    switch (agent) {
        case Agent::unset: out = "no SSH agent (SSH_AUTH_SOCK is not set)"; break;
        case Agent::unreachable: out = "the SSH agent at " + agent_socket + " does not answer"; break;
        case Agent::empty: out = "the SSH agent at " + agent_socket + " holds no keys"; break;
        case Agent::has_keys: out = "the SSH agent's keys could not be used"; break;
    }
    // Files that were found but gave no login are the likelier cause, so the text ends here
    // without the missing names or the HOME note.
    if (!files.empty())
        return out + ", and " + comma_list(files) + " could not be loaded (a key with a passphrase: give it with " +
               "-i KEY and its passphrase with -P)";
    out += ", and no " + default_key_names() + " in " + folder;
    // An agent under a CI or container HOME looks for keys there; ssh does not.
    const auto home = std::getenv("HOME");
    // With the folder /root/.ssh and HOME=/builds the note is added; with HOME=/root, or HOME
    // unset or empty, it is not.
    if (home && *home && std::filesystem::path(home) / ".ssh" != std::filesystem::path(folder))
        out += " (the account's home directory, where ssh looks too; HOME=" + std::string(home) +
               " is not searched)";
    return out;
}

}  // namespace quorvane::remote_link
