// Child processes run without a shell, their pipes drained without a SIGPIPE.

#include "quorvane/base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/unique_fd.hpp"

// Finds a program, starts it with three pipes as its standard streams, and collects its output and
// exit status. run_process() resolves the name with which(), spawns the child, lets
// feed_and_drain() move data in both directions from one poll loop, and then reaps the child. The
// order matters: the parent must close its copies of the child's pipe ends before draining, or end
// of file would never arrive. A time-out ends the loop early, and the child is killed before it is
// waited for.
extern char** environ;

namespace quorvane {

namespace {

bool is_executable_file(const std::string& path) {
    struct stat st;
    // Directories usually carry the execute bit too, so access() alone would accept them.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Both ends of a pipe, each closed when it goes.
struct Pipe {
    UniqueFd end[2];
    Pipe() {
        int fd[2];
        // Close-on-exec keeps the child from inheriting the parent's ends. If it held the write
        // end of its own input, it would never read end of file there. The copies dup2 makes on 0,
        // 1 and 2 don't carry the flag.
        if (::pipe2(fd, O_CLOEXEC) != 0) throw_errno("pipe");
        end[0].reset(fd[0]);
        end[1].reset(fd[1]);
    }
};

// A child that exits without reading its input must not kill us with SIGPIPE.
ssize_t write_no_sigpipe(int fd, std::string_view data) {
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    // Blocks the signal in this thread only, which is the one a failed write() signals. It then
    // stays pending instead of ending the process.
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    // One write: the caller's poll loop feeds the rest as the pipe drains.
    ssize_t w = ::write(fd, data.data(), data.size());
    // The signal calls below may change errno, and the caller decides by it whether to close the
    // pipe.
    const int saved = errno;
    if (w < 0 && saved == EPIPE) {
        sigset_t pending;
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE)) {
            timespec zero{0, 0};
            // Takes the pending signal off with a zero time-out, so it doesn't wait. Left pending,
            // it would be delivered as soon as the old mask comes back.
            sigtimedwait(&pipe_set, nullptr, &zero);
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return w;
}

}  // namespace

std::optional<std::string> which(std::string_view name) {
    if (name.empty()) return std::nullopt;
    // A name with a slash is a path and isn't looked up in PATH, as in a shell.
    if (name.find('/') != std::string_view::npos) {
        std::string p(name);
        if (is_executable_file(p)) return p;
        return std::nullopt;
    }
    const char* path_env = std::getenv("PATH");
    // Reads this process's PATH, even when the options give the child another environment.
    std::string_view path = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        auto colon = path.find(':');
        std::string dir(path.substr(0, colon));
        // An empty entry means the current directory. With PATH "/a::/b" and name x, the loop
        // tries /a/x, ./x and /b/x.
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + std::string(name);
        if (is_executable_file(candidate)) return candidate;
        if (colon == std::string_view::npos) break;
        path.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

namespace {

// Starts program with the pipes as its standard streams, SIGPIPE at its
// default and no signal blocked, and closes the child's ends here.
pid_t spawn_child(const std::string& program, const std::vector<std::string>& argv, const ProcessOptions& options,
                  Pipe& in, Pipe& out, Pipe& err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.end[0].get(), 0);
    posix_spawn_file_actions_adddup2(&actions, out.end[1].get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err.end[1].get(), 2);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // The signal defaults and the mask set above take effect only with these flags.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> args;
    // The pointers borrow from argv, which outlives the spawn call. The cast only satisfies the C
    // signature.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    if (options.env) {
        for (const auto& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }

    pid_t pid;
    int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), options.env ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error code instead of setting errno.
    if (rc != 0) throw SystemFailure("start " + argv[0], rc);
    in.end[0].reset();
    out.end[1].reset();
    err.end[1].reset();
    return pid;
}

// Feeds the input and drains both outputs until every pipe is closed, or the
// time-out has passed (result.timed_out).
void feed_and_drain(Pipe& in, Pipe& out, Pipe& err, const ProcessOptions& options, ProcessResult& result) {
    std::string_view pending_input = options.input;
    // Closing at once gives a child with no input an immediate end of file.
    if (pending_input.empty()) in.end[1].reset();
    else ::fcntl(in.end[1].get(), F_SETFL, O_NONBLOCK);

    const auto deadline = options.timeout ? std::chrono::steady_clock::now() + *options.timeout
                                          : std::chrono::steady_clock::time_point::max();
    char buf[65536];
    while (out.end[0].valid() || err.end[0].valid() || in.end[1].valid()) {
        pollfd fds[3];
        int n = 0;
        // Closed pipes are left out of the poll set, so positions shift; -1 marks a pipe that
        // isn't polled this round.
        int idx_out = -1, idx_err = -1, idx_in = -1;
        if (out.end[0].valid()) { idx_out = n; fds[n++] = {out.end[0].get(), POLLIN, 0}; }
        if (err.end[0].valid()) { idx_err = n; fds[n++] = {err.end[0].get(), POLLIN, 0}; }
        if (in.end[1].valid()) { idx_in = n; fds[n++] = {in.end[1].get(), POLLOUT, 0}; }
        int wait_ms = -1;
        if (options.timeout) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // The rest is cut to whole milliseconds, so less than one left counts as passed.
            if (left.count() <= 0) {
                result.timed_out = true;
                return;
            }
            // Capped at an hour so that it fits an int. A longer time-out just goes round the loop
            // again.
            wait_ms = static_cast<int>(std::min<long long>(left.count(), 1000 * 60 * 60));
        }
        int ready = ::poll(fds, n, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        auto drain = [&](int idx, Pipe& p, std::string& into) {
            // A hang-up can come with data still in the pipe, so it leads to a read too; only a
            // read of zero bytes or an error closes the end.
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            ssize_t r = ::read(p.end[0].get(), buf, sizeof buf);
            if (r > 0) into.append(buf, static_cast<std::size_t>(r));
            else if (r == 0 || errno != EINTR) p.end[0].reset();
        };
        drain(idx_out, out, result.out);
        drain(idx_err, err, result.err);
        if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = write_no_sigpipe(in.end[1].get(), pending_input);
            // A write may take only part. If 65536 of 200000 bytes go through, 134464 stay for
            // later rounds.
            if (w > 0) pending_input.remove_prefix(static_cast<std::size_t>(w));
            // A full pipe or an interruption is retried. Other errors, such as EPIPE from a child
            // that stopped reading, end the feeding but not the draining.
            if ((w < 0 && errno != EINTR && errno != EAGAIN) || pending_input.empty()) in.end[1].reset();
        }
    }
}

// The exit status, or minus the signal that ended the child.
int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // An exit with 3 gives 3, a death by SIGKILL gives -9, so the sign tells the two apart.
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return 0;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
    if (argv.empty()) throw InvalidArgument("run_process: empty command");
    auto program = which(argv[0]);
    // Reported like a failed spawn, so callers handle one kind of error for a program that can't
    // be started.
    if (!program) throw SystemFailure("start " + argv[0], ENOENT);

    Pipe in, out, err;
    const pid_t pid = spawn_child(*program, argv, options, in, out, err);
    ProcessResult result;
    feed_and_drain(in, out, err, options, result);
    // The child hasn't been waited for yet, so its pid can't have passed to another process.
    if (result.timed_out) ::kill(pid, SIGKILL);
    result.exit_code = reap(pid);
    return result;
}

}  // namespace quorvane
