// The programs' message writer: a message keeps its place after the standard
// output written before it, and fail ends with the status it is given.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "quorvane/base/exit.hpp"
#include "quorvane/client/output.hpp"

namespace quorvane::client {
namespace {

struct ChildRun {
    std::string both;  // standard output and standard error on one pipe
    int status = -1;
};

// Runs body in a child whose standard output is fully buffered, as it is for
// a program writing into a pipe, and whose two streams share one pipe.
template <typename Body>
ChildRun run_child(Body body) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        ::close(fds[1]);
        std::setvbuf(stdout, nullptr, _IOFBF, 4096);
        int code = 0;
        try {
            body();
        } catch (const ProcessExit& e) {
            code = e.code;
        }
        std::fflush(stdout);
        ::_exit(code);
    }
    ::close(fds[1]);
    ChildRun run;
    char buffer[256];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) run.both.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return run;
}

TEST(Messages, KeepTheirPlaceAfterBufferedOutputAndFailEndsWithItsStatus) {
    ChildRun run = run_child([] {
        std::fputs("out 1\n", stdout);
        warn("Warning: one");
        std::fputs("out 2\n", stdout);
        fail("Error: two", 7);
    });
    EXPECT_EQ(run.both, "out 1\nWarning: one\nout 2\nError: two\n");
    EXPECT_EQ(run.status, 7);

    run = run_child([] { fail("Error: plain"); });
    EXPECT_EQ(run.both, "Error: plain\n");
    EXPECT_EQ(run.status, 1);
}

}  // namespace
}  // namespace quorvane::client
