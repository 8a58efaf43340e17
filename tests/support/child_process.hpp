#pragma once

// A client program started as a child by a test or a bench: its standard
// streams where the caller puts them, its exit status and, when they went to
// files, its output collected. Header-only and without gtest, so the benches
// use it too.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace quorvane::testing {

// Where one standard stream of the child goes: ours, a file (opened for
// reading as standard input; made or emptied as an output), a descriptor
// of ours, or nowhere (the child starts with it closed).
struct ChildStream {
    enum class Kind { ours, file, descriptor, closed };
    Kind kind = Kind::ours;
    std::string path;
    int fd = -1;

    static ChildStream file_at(std::string path) { return {Kind::file, std::move(path), -1}; }
    static ChildStream null() { return file_at("/dev/null"); }
    static ChildStream descriptor_of(int fd) { return {Kind::descriptor, {}, fd}; }
    static ChildStream closed() { return {Kind::closed, {}, -1}; }
};

struct ChildStreams {
    ChildStream in, out, err;  // ours unless set
};

// The exit status, or 128 + the signal that ended the child.
inline int exit_status_of(int wait_status) {
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

// Starts words[0] (looked up on PATH when search_path) with its streams set;
// throws std::runtime_error when it cannot start.
inline pid_t spawn_child(const std::vector<std::string>& words, const ChildStreams& streams = {},
                         bool search_path = false) {
    std::vector<std::string> copy = words;
    std::vector<char*> argv;
    for (auto& word : copy) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const auto place = [&](const ChildStream& stream, int target) {
        if (stream.kind == ChildStream::Kind::descriptor)
            posix_spawn_file_actions_adddup2(&actions, stream.fd, target);
        else if (stream.kind == ChildStream::Kind::file)
            posix_spawn_file_actions_addopen(&actions, target, stream.path.c_str(),
                                             target == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC, 0600);
        else if (stream.kind == ChildStream::Kind::closed)
            posix_spawn_file_actions_addclose(&actions, target);
    };
    place(streams.in, 0);
    place(streams.out, 1);
    place(streams.err, 2);
    pid_t pid = -1;
    const int rc = search_path ? ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ)
                               : ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + words[0] + ": " + std::strerror(rc));
    return pid;
}

// Waits for the child: its exit status, or 128 + the signal that ended it.
inline int wait_child(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return exit_status_of(status);
}

// How a child ended and what it wrote to the files its output went to.
struct ChildOutcome {
    int status = -1;  // exit status, or 128 + the signal
    std::string out, err;
};

// A child that is killed and reaped when this goes, unless it has ended.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& words, ChildStreams streams)
        : streams_(std::move(streams)), pid_(spawn_child(words, streams_)) {}
    // Standard input /dev/null; standard output and error into the files
    // base + ".out" and base + ".err", read back by finish().
    ChildProcess(const std::vector<std::string>& words, const std::string& base)
        : ChildProcess(words, ChildStreams{.in = ChildStream::null(),
                                           .out = ChildStream::file_at(base + ".out"),
                                           .err = ChildStream::file_at(base + ".err")}) {}
    ~ChildProcess() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Whether it has ended, without waiting.
    bool exited() {
        if (pid_ <= 0) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        pid_ = -1;
        status_ = exit_status_of(status);
        return true;
    }
    void signal(int number) {
        if (pid_ > 0) ::kill(pid_, number);
    }
    // Waits for the end; the output of the streams that went to files.
    ChildOutcome finish() {
        if (pid_ > 0) {
            status_ = wait_child(pid_);
            pid_ = -1;
        }
        return {status_, collected(streams_.out), collected(streams_.err)};
    }

private:
    static std::string collected(const ChildStream& stream) {
        if (stream.kind != ChildStream::Kind::file || stream.path == "/dev/null") return {};
        std::ifstream in(stream.path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    ChildStreams streams_;
    pid_t pid_ = -1;
    int status_ = -1;
};

}  // namespace quorvane::testing
