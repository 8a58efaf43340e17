/*
 * Builds a network link that can be cut without the open connections being told: a veth pair whose
 * inner end lives in its own network namespace, with a TCP proxy listening there. The constructor
 * sets it up step by step, go_silent takes the outer end down, and the destructor dismantles
 * everything. Names and addresses derive from the process id, so a process can hold one link at a
 * time: a second constructor would first remove the first one's devices.
 */
#include "silent_link.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "quorvane/base/process.hpp"

namespace quorvane::testing {

namespace {

constexpr const char* LOOPBACK_IP = "/usr/sbin/ip";

// Runs `ip` with args; the error output on failure.
std::string ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv{LOOPBACK_IP};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.timeout = std::chrono::seconds(20);
    const ProcessResult r = run_process(argv, options);
    return r.exit_code == 0 ? std::string() : (r.err.empty() ? "ip failed" : r.err);
}

// For steps that have to succeed. Cleanup calls ip directly and ignores the text it returns, since
// what it deletes may not exist.
void must(const std::vector<std::string>& args) {
    if (const std::string error = ip(args); !error.empty()) throw std::runtime_error("silent link: " + error);
}

// A listening socket bound inside the namespace: made on a thread that has
// joined it, and usable from anywhere afterwards.
int listen_inside(const std::string& netns, const std::string& address) {
    int result = -1;
    std::string error;
    // setns moves just the calling thread, so the rest of the process stays in its own namespace,
    // while a socket keeps the one it was created in. Errors travel out as text and are thrown
    // after the join, because an exception leaving the thread would end the process.
    std::thread([&] {
        const int ns = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
            error = std::string("setns: ") + std::strerror(errno);
            if (ns >= 0) ::close(ns);
            return;
        }
        ::close(ns);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
            error = std::string("listen: ") + std::strerror(errno);
            if (fd >= 0) ::close(fd);
            return;
        }
        result = fd;
    }).join();
    if (result < 0) throw std::runtime_error("silent link: " + error);
    return result;
}

}  // namespace

std::string SilentLink::unavailable_reason() {
    // Probed once per process; later calls return the same answer.
    static const std::string reason = [] {
        if (::geteuid() != 0) return std::string("a silent link needs root (network namespaces)");
        if (::access(LOOPBACK_IP, X_OK) != 0) return std::string("a silent link needs iproute2's ip");
        const std::string probe = "qvprobe" + std::to_string(::getpid());
        if (const std::string error = ip({"netns", "add", probe}); !error.empty())
            return "network namespaces are not available here: " + error;
        ip({"netns", "del", probe});
        return std::string();
    }();
    return reason;
}

SilentLink::SilentLink(const std::string& upstream_host, int upstream_port) {
    const int id = static_cast<int>(::getpid() % 16384);
    const std::string tag = "qvsl" + std::to_string(::getpid());
    netns_ = tag;
    outer_ = tag + "a";
    const std::string inner = tag + "b";
    // A /30 of 10.214.0.0/16 per process.
    const std::string prefix = "10.214." + std::to_string(id / 64) + ".";
    const std::string outer_address = prefix + std::to_string((id % 64) * 4 + 1);
    inner_address_ = prefix + std::to_string((id % 64) * 4 + 2);
    remove();  // leftovers of an earlier run under the same process id
    try {
        must({"netns", "add", netns_});
        must({"link", "add", outer_, "type", "veth", "peer", "name", inner});
        // Moved before it gets its address, since changing namespace drops a device's addresses
        // and takes it down.
        must({"link", "set", inner, "netns", netns_});
        must({"addr", "add", outer_address + "/30", "dev", outer_});
        must({"link", "set", outer_, "up"});
        must({"-n", netns_, "addr", "add", inner_address_ + "/30", "dev", inner});
        must({"-n", netns_, "link", "set", inner, "up"});
        must({"-n", netns_, "link", "set", "lo", "up"});
        proxy_ = std::make_unique<TcpProxy>(listen_inside(netns_, inner_address_), upstream_host, upstream_port);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the partial setup
        // is removed here.
        remove();
        throw;
    }
}

SilentLink::~SilentLink() {
    proxy_.reset();
    remove();
}

void SilentLink::go_silent() {
    // This also drops the outer end's /30 route, which is why the inner address needs a route of
    // its own next.
    must({"link", "set", outer_, "down"});
    // New connections fail at once instead of wandering off by the default
    // route; the open ones still hear nothing and get no error.
    must({"route", "add", "unreachable", inner_address_ + "/32"});
}

// Also runs on a link that is half built or was never silenced, so each deletion is tried whatever
// became of the one before.
void SilentLink::remove() noexcept {
    try {
        if (!inner_address_.empty()) ip({"route", "del", "unreachable", inner_address_ + "/32"});
        ip({"link", "del", outer_});  // takes its peer along
        ip({"netns", "del", netns_});
    } catch (...) {
    }
}

}  // namespace quorvane::testing
