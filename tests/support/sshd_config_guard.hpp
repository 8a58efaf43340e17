#pragma once

// Serves the fixture's plain sshd configuration again when a case that
// changed it ends, however it ends, so that the next case meets the server
// the fixture made. Held by the case (declared before its first change), or
// by a suite in a std::optional that is filled at the change and emptied in
// TearDown.

#include <gtest/gtest.h>

#include <exception>

#include "sshd_fixture.hpp"

namespace quorvane::testing {

class SshdConfigGuard {
public:
    explicit SshdConfigGuard(SshdFixture* sshd) : sshd_(sshd) {}
    SshdConfigGuard(const SshdConfigGuard&) = delete;
    SshdConfigGuard& operator=(const SshdConfigGuard&) = delete;

    ~SshdConfigGuard() {
        // A restart that fails must not end the whole binary from a destructor.
        try {
            sshd_->restart_with_config("");
        } catch (const std::exception& e) {
            ADD_FAILURE() << "sshd's plain configuration was not served again: " << e.what();
        }
    }

private:
    SshdFixture* sshd_;
};

}  // namespace quorvane::testing
