// What a login step that did not succeed ends with, for each of libssh's answers.

#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <string>

#include "session/auth_outcome.hpp"

namespace quorvane::remote_link {
namespace {

TEST(AuthOutcome, ARefusalIsToldFromAFailedOrUnansweredStep) {
    struct Case {
        int rc;
        std::string reason, methods;
        const char* code;
        std::string message;
    };
    const Case cases[] = {
        {SSH_AUTH_DENIED, "", "publickey, password", "AUTH_FAILED",
         "Authentication failed: the server refused the password; it accepts: publickey, password. Try again."},
        {SSH_AUTH_DENIED, "Access denied for 'password'", "", "AUTH_FAILED",
         "Authentication failed: Access denied for 'password'"},
        {SSH_AUTH_DENIED, "", "", "AUTH_FAILED", "Authentication failed: the server refused the password. Try again."},
        {SSH_AUTH_PARTIAL, "", "publickey", "AUTH_FAILED",
         "Authentication failed: the password was accepted; the server also requires: publickey"},
        {SSH_AUTH_ERROR, "Socket error: disconnected", "", "CONN_FAILED", "Connection failed: Socket error: disconnected"},
        {SSH_AUTH_ERROR, "", "", "CONN_FAILED", "Connection failed: the connection failed while the password was offered"},
        // No reply within the time-out: nothing was refused, and a busy
        // server's slowness is not a wrong password.
        {SSH_AUTH_AGAIN, "", "", "CONN_FAILED",
         "Connection failed: the server did not answer the password within the connect's time-out"},
    };
    for (const Case& c : cases) {
        const SSHError e = auth_outcome(c.rc, c.reason, c.methods, "the password", "Try again.");
        EXPECT_EQ(e.code(), c.code) << c.message;
        EXPECT_EQ(e.message(), c.message);
    }
}

}  // namespace
}  // namespace quorvane::remote_link
