#pragma once

// Starting the commands a bench measures, with their standard streams set
// aside, and waiting for them.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace quorvane::bench {

// Standard input is /dev/null and standard output goes to out (made or
// emptied). Standard error becomes err_fd when that is not -1, else
// /dev/null, or stays ours when keep_err: a failure still shows as the exit
// status, and output on a terminal would cost one side time the other does
// not spend.
struct Streams {
    const char* out = "/dev/null";
    int err_fd = -1;
    bool keep_err = false;
};

// Looked up on PATH; throws when it cannot start.
inline pid_t spawn(const std::vector<std::string>& words, const Streams& streams = {}) {
    std::vector<std::string> copy = words;
    std::vector<char*> argv;
    for (auto& w : copy) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, streams.out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (streams.err_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, streams.err_fd, 2);
    else if (!streams.keep_err)
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + words[0] + ": " + std::strerror(rc));
    return pid;
}

// The exit status, or 128 + the signal that ended it.
inline int wait_for(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace quorvane::bench
