// The timing core of bench/run: runs variants side by side, taking turns
// repetition by repetition so that a change of load hits every variant alike,
// and prints per variant "NAME<tab>MEDIAN_MS<tab>P95_MS" (milliseconds).
//
//   bench_sides REPS [--split MARK] NAME FILE [[--split MARK] NAME FILE...]
//     Each FILE holds one command per line, words separated by tabs. One
//     repetition of a variant starts all its lines at once and waits for all;
//     a command that fails ends the run with its status. A variant after
//     --split has one command whose standard error is read: it also gets the
//     rows "NAME, copy" (until MARK first shows there) and "NAME,
//     verification" (the rest).
//   bench_sides ping REPS SOCKET
//     A ping round trip to the daemon over its Unix socket, connect included.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_spawn.hpp"
#include "quorvane/protocol/protocol.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Command = std::vector<std::string>;

struct Variant {
    std::string name;
    std::vector<Command> commands;
    std::string mark;               // for --split: looked for on standard error
    std::vector<double> ms;
    std::vector<double> until_mark;  // with a mark: when it showed
};

std::vector<Command> read_commands(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::vector<Command> out;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        Command words;
        std::stringstream ss(line);
        for (std::string w; std::getline(ss, w, '\t');) words.push_back(w);
        out.push_back(words);
    }
    if (out.empty()) throw std::runtime_error(path + " holds no command");
    return out;
}

// The time until mark first shows in what fd gives, read to its end.
double read_until_end(int fd, const std::string& mark, Clock::time_point start) {
    std::string text;
    std::optional<double> marked;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);) {
        if (n <= 0) continue;
        text.append(buf, static_cast<std::size_t>(n));
        if (!marked && text.find(mark) != std::string::npos)
            marked = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        // Only a tail that may hold the start of the mark is kept.
        if (text.size() > 2 * mark.size() + sizeof buf) text.erase(0, text.size() - mark.size());
    }
    if (!marked) throw std::runtime_error("\"" + mark + "\" never showed");
    return *marked;
}

double run_once(Variant& v, bool counted) {
    const auto start = Clock::now();
    std::vector<pid_t> pids;
    std::optional<double> marked;
    if (!v.mark.empty()) {
        int err[2];
        if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
        pids.push_back(quorvane::bench::spawn(v.commands.front(), {.err_fd = err[1]}));
        ::close(err[1]);
        marked = read_until_end(err[0], v.mark, start);
        ::close(err[0]);
    } else {
        for (const auto& c : v.commands) pids.push_back(quorvane::bench::spawn(c));
    }
    int failed = 0;
    for (pid_t pid : pids)
        if (const int status = quorvane::bench::wait_for(pid); status != 0) failed = status;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (failed) {
        std::fprintf(stderr, "bench_sides: %s failed with status %d\n", v.name.c_str(), failed);
        std::exit(1);
    }
    if (counted) {
        v.ms.push_back(ms);
        if (marked) v.until_mark.push_back(*marked);
    }
    return ms;
}

void report(const std::string& name, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    const double median = ms[ms.size() / 2];
    const double p95 = ms[std::min(ms.size() - 1, (ms.size() * 95 + 99) / 100 - 1)];
    std::printf("%s\t%.3f\t%.3f\n", name.c_str(), median, p95);
}

int ping(int reps, const std::string& socket_path) {
    std::vector<double> ms;
    for (int i = 0; i < reps + 5; ++i) {
        const auto start = Clock::now();
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("cannot connect to " + socket_path);
        quorvane::protocol::send_message(fd, quorvane::protocol::Json{{"type", "ping"}});
        const auto reply = quorvane::protocol::recv_message(fd);
        ::close(fd);
        if (!reply || reply->value("type", "") != "pong") throw std::runtime_error("no pong");
        if (i >= 5) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    report("ping", ms);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 4 && std::string(argv[1]) == "ping") return ping(std::stoi(argv[2]), argv[3]);
        std::vector<Variant> variants;
        int i = 2;
        while (i < argc) {
            std::string mark;
            if (std::string(argv[i]) == "--split" && i + 1 < argc) {
                mark = argv[i + 1];
                i += 2;
            }
            if (i + 1 >= argc) break;
            variants.push_back({argv[i], read_commands(argv[i + 1]), mark, {}, {}});
            i += 2;
        }
        if (argc < 4 || variants.empty() || i != argc) {
            std::fprintf(stderr,
                         "usage: bench_sides REPS [--split MARK] NAME FILE [...] | bench_sides ping REPS SOCKET\n");
            return 2;
        }
        const int reps = std::stoi(argv[1]);
        for (auto& v : variants) run_once(v, false);  // warm-up, not counted
        for (int r = 0; r < reps; ++r)
            for (auto& v : variants) run_once(v, true);
        for (const auto& v : variants) {
            report(v.name, v.ms);
            if (v.mark.empty()) continue;
            std::vector<double> rest;
            for (std::size_t i = 0; i < v.ms.size(); ++i) rest.push_back(v.ms[i] - v.until_mark[i]);
            report(v.name + ", copy", v.until_mark);
            report(v.name + ", verification", rest);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_sides: %s\n", e.what());
        return 1;
    }
    return 0;
}
