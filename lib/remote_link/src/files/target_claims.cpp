// The process's claims on the files its transfers write (see target_claims.hpp).

#include "quorvane/remote_link/target_claims.hpp"

#include <condition_variable>
#include <filesystem>
#include <list>
#include <mutex>

#include "quorvane/remote_link/errors.hpp"

namespace quorvane::remote_link {

namespace {

namespace fs = std::filesystem;

// How often a waiting claim asks whether its caller has gone.
constexpr auto ABANDON_LOOK_EVERY = std::chrono::milliseconds(100);

// One claim in the registry. With tree set it covers path and all that lies below it, otherwise
// path alone.
struct Held {
    std::uint64_t id;
    ClaimPlace place;
    std::string path;
    bool tree;
};

// Whether path is root or lies below it.
bool within(const std::string& path, const std::string& root) {
    if (path == root) return true;
    if (root == "/") return !path.empty() && path[0] == '/';
    // The slash after root keeps siblings apart: "/a/bc" starts with "/a/b" but has 'c' at that
    // index, so it is not within it.
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

bool meet(const Held& a, const Held& b) {
    if (!(a.place == b.place)) return false;
    return a.path == b.path || (a.tree && within(b.path, a.path)) || (b.tree && within(a.path, b.path));
}

struct Registry {
    std::mutex mutex;
    std::condition_variable released;
    std::list<Held> held;
    std::uint64_t next_id = 1;
};

Registry& registry() {
    static Registry* all = new Registry;  // transfer threads may outlive static destruction
    return *all;
}

}  // namespace

std::string TargetClaim::normal_path(const ClaimPlace& place, const std::string& path) {
    fs::path p(path);
    // Only a place without a server is resolved on the local disk; a server's path is just
    // normalized as text, so links there are not followed.
    if (place.server.empty()) {
        std::error_code ec;
        fs::path absolute = fs::absolute(p, ec);
        if (!ec) p = absolute;
        // The folder as it really is, so that a linked folder is no second name.
        const fs::path parent = p.lexically_normal().parent_path();
        fs::path real = fs::weakly_canonical(parent, ec);
        // The last name is kept unresolved: a link claimed by its own name does not become the
        // claim of its target.
        if (!ec && p.has_filename()) p = real / p.lexically_normal().filename();
    }
    std::string text = p.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

TargetClaim::TargetClaim(ClaimPlace place, const std::string& path, bool tree, const std::string& what,
                         const std::function<bool()>& abandoned, std::chrono::milliseconds wait) {
    Registry& r = registry();
    Held mine{0, std::move(place), {}, tree};
    mine.path = normal_path(mine.place, path);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::unique_lock<std::mutex> lock(r.mutex);
    // The scan that finds no conflict and the push_back below run under one hold of the mutex, so
    // two meeting claims cannot both get in.
    for (;;) {
        bool busy = false;
        for (const Held& other : r.held) busy = busy || meet(mine, other);
        if (!busy) break;
        const auto now = std::chrono::steady_clock::now();
        // Tested after the scan, so a wait of zero still gets one try.
        if (now >= deadline)
            throw SSHError("TRANSFER_FAILED",
                           what + " failed: " + TRANSFER_IN_PROGRESS + ": " + path);
        if (abandoned) {
            // The caller's function runs without the mutex, so other claims can come and go
            // meanwhile. A release missed here delays this claim by one look interval at most, as
            // the wait below is bounded.
            lock.unlock();
            const bool gone = abandoned();
            lock.lock();
            if (gone) throw CommandAbandoned(TRANSFER_CALLER_GONE);
        }
        r.released.wait_until(lock, std::min(deadline, now + ABANDON_LOOK_EVERY));
    }
    mine.id = id_ = r.next_id++;
    r.held.push_back(std::move(mine));
}

TargetClaim::~TargetClaim() {
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.held.remove_if([this](const Held& h) { return h.id == id_; });
    }
    // Waiters want different paths, so all are woken and each scans again.
    r.released.notify_all();
}

}  // namespace quorvane::remote_link
