/*
 * Runs real child processes through run_process and looks programs up with which. A nonzero exit,
 * a signal or a timeout comes back in the result, whereas a program that cannot be started throws.
 * The tests need a POSIX system with the usual small tools on the PATH.
 */
#include <gtest/gtest.h>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/process.hpp"

using namespace quorvane;
using namespace std::chrono_literals;

TEST(RunProcess, OutputsAndStatus) {
    auto r = run_process({"sh", "-c", "printf out; printf err >&2; exit 7"});
    EXPECT_EQ(r.exit_code, 7);
    EXPECT_EQ(r.out, "out");
    EXPECT_EQ(r.err, "err");
    EXPECT_FALSE(r.timed_out);

    // No shell: metacharacters reach the program as they are.
    r = run_process({"printf", "%s", "$HOME;`id`"});
    EXPECT_EQ(r.out, "$HOME;`id`");
}

TEST(RunProcess, InputAndLargeOutputOnBothPipes) {
    // 3 MiB is more than a pipe holds by default, so input must be written while output is being
    // read; writing it all first would leave both sides waiting.
    std::string big(3 << 20, 'x');
    auto r = run_process({"cat"}, {.input = big});
    EXPECT_EQ(r.out.size(), big.size());
    // Both pipes filled past their buffers at once must not deadlock.
    r = run_process({"sh", "-c", "head -c 1000000 /dev/zero; head -c 1000000 /dev/zero >&2"});
    EXPECT_EQ(r.out.size(), 1000000u);
    EXPECT_EQ(r.err.size(), 1000000u);
    // A child that ignores its input must not take us down with SIGPIPE.
    r = run_process({"true"}, {.input = big});
    EXPECT_EQ(r.exit_code, 0);
}

TEST(RunProcess, TimeoutSignalEnvAndCwd) {
    auto r = run_process({"sleep", "10"}, {.timeout = 100ms});
    EXPECT_TRUE(r.timed_out);
    // Death by a signal is reported as the negated signal number: SIGKILL gives -9 here, SIGTERM
    // -15 below.
    EXPECT_EQ(r.exit_code, -9);

    r = run_process({"sh", "-c", "kill -TERM $$"});
    EXPECT_EQ(r.exit_code, -15);

    // The full path keeps this case independent of PATH, which the given environment does not set.
    r = run_process({"/bin/sh", "-c", "printf %s \"$ONLY\""}, {.env = std::vector<std::string>{"ONLY=1"}});
    EXPECT_EQ(r.out, "1");

    r = run_process({"pwd"}, {.cwd = "/"});
    EXPECT_EQ(r.out, "/\n");
}

TEST(RunProcess, MissingProgram) {
    try {
        run_process({"quorvane-no-such-program"});
        FAIL();
    } catch (const SystemFailure& e) {
        EXPECT_EQ(e.error_code(), ENOENT);
    }
    EXPECT_THROW(run_process({}), InvalidArgument);
}

TEST(Which, FindsInPath) {
    auto sh = which("sh");
    ASSERT_TRUE(sh);
    EXPECT_EQ(sh->front(), '/');
    EXPECT_FALSE(which("quorvane-no-such-program"));
    EXPECT_FALSE(which(""));
    EXPECT_EQ(which("/bin/sh"), "/bin/sh");
    // The file exists but is not executable, so existence alone is not enough.
    EXPECT_FALSE(which("/etc/passwd"));
}
