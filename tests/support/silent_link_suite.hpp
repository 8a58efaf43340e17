#pragma once

// The fixture of the client programs' suites that silence a link under the
// real daemon: one tuned daemon per suite, whose keepalive gives a silent
// link up after about COUNT_MAX probes INTERVAL_S apart.

#include <string>

#include "client_end_to_end.hpp"
#include "tuned_links.hpp"

namespace quorvane::testing {

class SilentLinkSuite : public ClientEndToEnd {
public:
    static constexpr int INTERVAL_S = 2;
    // A probe unanswered within its interval is missed: on a machine whose
    // every core is busy a healthy sshd misses one now and then, and three
    // in a row took healthy links down there.
    static constexpr int COUNT_MAX = 5;

protected:
    // Call from SetUpTestSuite: the tuned daemon at binary, whose reconnect
    // makes attempts attempts.
    static void start_tuned_daemon(const std::string& binary, int attempts) {
        tune_daemon_links(INTERVAL_S, COUNT_MAX, attempts);
        start_daemon(binary);
    }
    static void TearDownTestSuite() { stop_daemon(); }
};

}  // namespace quorvane::testing
