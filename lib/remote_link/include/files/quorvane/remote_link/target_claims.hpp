#pragma once

// Which files this process's transfers are writing. A transfer claims its
// target (a synchronisation its whole destination folder) before it looks at
// a partial file, and holds the claim until its last write has ended, so
// that two transfers never write one file at once: a second one waits a
// bounded time for the first to end, then gives up.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace quorvane::remote_link {

// Where a claimed path lies: this machine, or a server known by its own
// identity (its host key), whatever host name, alias, port or login user a
// session reaches it under.
struct ClaimPlace {
    std::string server;  // empty: the local file system

    static ClaimPlace local() { return {}; }
    bool operator==(const ClaimPlace&) const = default;
};

// The text a transfer that could not take its claim fails with.
inline constexpr const char* TRANSFER_IN_PROGRESS = "a transfer to this file is in progress";

// How long a transfer waits for another one to leave its target.
inline constexpr std::chrono::seconds CLAIM_WAIT{10};

class TargetClaim {
public:
    // Claims path at place: a file, or with tree a folder and all below it.
    // Two claims meet when their paths are the same, or one is a tree that
    // holds the other. Waits up to wait for every claim it meets to go;
    // throws SSHError TRANSFER_FAILED "<what> failed: a transfer to this file
    // is in progress: <path>" when one is still held then, and
    // CommandAbandoned once abandoned() holds while it waits.
    TargetClaim(ClaimPlace place, const std::string& path, bool tree, const std::string& what,
                const std::function<bool()>& abandoned = {}, std::chrono::milliseconds wait = CLAIM_WAIT);
    ~TargetClaim();
    TargetClaim(const TargetClaim&) = delete;
    TargetClaim& operator=(const TargetClaim&) = delete;

    // The path as it is compared: a local one absolute, both without "."
    // and ".." steps nor a trailing slash.
    static std::string normal_path(const ClaimPlace& place, const std::string& path);

private:
    std::uint64_t id_;
};

}  // namespace quorvane::remote_link
