// Which channel refusals of a server may pass by themselves, so that the open is asked again.

#include <gtest/gtest.h>

#include <string>

#include "session/channel_refusal.hpp"

namespace quorvane::remote_link {
namespace {

TEST(ChannelRefusal, OnlyASessionShortageMayPassAndTheTextMustBeLibsshs) {
    struct Case {
        const char* error;
        bool may_pass;
    };
    // The number in parentheses decides, not the words after it: 2 and 4 may pass, while 22 must
    // not, although its text is "open failed" just like that of 2. A number left unclosed, empty
    // or led by a letter counts as no, and so does a well-formed "error (2)" without libssh's
    // "Channel opening failure" in front.
    const Case cases[] = {
        {"Channel opening failure: channel 3 error (2) open failed", true},
        {"Channel opening failure: channel 0 error (4) resource shortage", true},
        {"Channel opening failure: channel 0 error (1) administratively prohibited", false},
        {"Channel opening failure: channel 0 error (3) unknown channel type", false},
        {"Channel opening failure: channel 0 error (22) open failed", false},
        {"Channel opening failure: channel 0 error (2", false},
        {"Channel opening failure: channel 0 error () open failed", false},
        {"Channel opening failure: channel 0 error (x2) open failed", false},
        {"error (2) open failed", false},
        {"Socket error: Connection reset by peer", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(refusal_may_pass(c.error), c.may_pass) << c.error;
}

}  // namespace
}  // namespace quorvane::remote_link
