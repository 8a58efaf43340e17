// libcrypto's state outlives main: threads that still hash when the process
// exits do not crash it.

#include <gtest/gtest.h>

#include "quorvane/base/process.hpp"

namespace {

TEST(CryptoState, ThreadsStillHashingAtExitLeaveTheExitStatusAlone) {
    // Without the kept state most runs end by SIGSEGV or SIGBUS.
    for (int run = 0; run < 30; ++run) {
        const auto result = quorvane::run_process({CRYPTO_EXIT_PROBE}, {.timeout = std::chrono::seconds(30)});
        ASSERT_EQ(result.exit_code, 0) << "run " << run << ": " << result.err;
    }
}

}  // namespace
