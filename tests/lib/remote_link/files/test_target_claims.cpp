// The claims that keep two transfers of this process off one file: which
// claims meet, the bounded wait and its text, and a waiter whose caller goes.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "quorvane/remote_link/errors.hpp"
#include "quorvane/remote_link/target_claims.hpp"

namespace quorvane::remote_link {
namespace {

using namespace std::chrono_literals;

// The key text stands for one server: the table's last row changes only this text, and the same
// path then no longer meets.
const ClaimPlace SERVER{"host key SHA256:one"};

TEST(TargetClaims, ClaimsMeetOnTheSameFileOrATreeThatHoldsItOnTheSamePlaceOnly) {
    struct Side {
        ClaimPlace place;
        std::string path;
        bool tree;
    };
    // Each row takes held first and then asks for wanted. "/tmp/qc/./x/../a.bin" comes down to
    // "/tmp/qc/a.bin", so those two meet. "/tmp/qc2/a.bin" begins with the characters "/tmp/qc"
    // but is not below that folder, so a bare prefix comparison would fail its row.
    const struct {
        const char* what;
        Side held, wanted;
        bool meet;
    } cases[] = {
        {"one local file", {ClaimPlace::local(), "/tmp/qc/a.bin", false}, {ClaimPlace::local(), "/tmp/qc/a.bin", false}, true},
        {"the same file spelt otherwise", {ClaimPlace::local(), "/tmp/qc/a.bin", false},
         {ClaimPlace::local(), "/tmp/qc/./x/../a.bin", false}, true},
        {"two local files", {ClaimPlace::local(), "/tmp/qc/a.bin", false}, {ClaimPlace::local(), "/tmp/qc/b.bin", false}, false},
        {"a file in a synchronised tree", {ClaimPlace::local(), "/tmp/qc", true}, {ClaimPlace::local(), "/tmp/qc/d/a.bin", false}, true},
        {"a tree around a file being written", {ClaimPlace::local(), "/tmp/qc/d/a.bin", false}, {ClaimPlace::local(), "/tmp/qc/", true}, true},
        {"a neighbour of the tree", {ClaimPlace::local(), "/tmp/qc", true}, {ClaimPlace::local(), "/tmp/qc2/a.bin", false}, false},
        {"a file below the root tree", {SERVER, "/", true}, {SERVER, "/srv/a.bin", false}, true},
        {"one remote file", {SERVER, "/srv/a.bin", false}, {SERVER, "/srv/a.bin", false}, true},
        {"the same path on this machine", {SERVER, "/srv/a.bin", false}, {ClaimPlace::local(), "/srv/a.bin", false}, false},
        {"another server", {SERVER, "/srv/a.bin", false}, {{"host key SHA256:two"}, "/srv/a.bin", false}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both claims end with the loop's pass, so no row meets a claim left by the one before.
        const TargetClaim held(c.held.place, c.held.path, c.held.tree, "Download");
        std::optional<TargetClaim> wanted;
        if (c.meet) {
            // A wait of 0ms makes a meeting claim fail at once instead of holding up the table.
            EXPECT_THROW(wanted.emplace(c.wanted.place, c.wanted.path, c.wanted.tree, "Download", nullptr, 0ms), SSHError);
        } else {
            EXPECT_NO_THROW(wanted.emplace(c.wanted.place, c.wanted.path, c.wanted.tree, "Download", nullptr, 0ms));
        }
    }
}

TEST(TargetClaims, AClaimStillHeldAtTheEndOfTheWaitFailsSayingSo) {
    const TargetClaim held(SERVER, "/srv/a.bin", false, "Upload");
    try {
        TargetClaim second(SERVER, "/srv/a.bin", false, "Upload", nullptr, 50ms);
        FAIL() << "two claims on one file";
    } catch (const SSHError& e) {
        EXPECT_EQ(e.code(), "TRANSFER_FAILED");
        // The text begins with the word handed to the claim and ends with its path.
        EXPECT_STREQ(e.what(), "Upload failed: a transfer to this file is in progress: /srv/a.bin");
    }
}

TEST(TargetClaims, AWaiterTakesTheFileOnceItIsLetGo) {
    auto held = std::make_unique<TargetClaim>(SERVER, "/srv/a.bin", false, "Upload");
    // The claim asks whether its caller has gone only while it waits, so the
    // first question says that the waiter met the held claim.
    std::promise<void> waiting;
    std::atomic<bool> asked{false};
    // The answer is whether the caller has gone, so false keeps the claim waiting.
    const auto still_here = [&] {
        // The question may be asked many times, but a promise can be set only once: a second
        // set_value would throw. The exchange lets just the first call through.
        if (!asked.exchange(true)) waiting.set_value();
        return false;
    };
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        // The 60s is only a bound. If it ran out, the exception would leave the thread's function
        // and end the whole test program.
        const TargetClaim mine(SERVER, "/srv/a.bin", false, "Upload", still_here, 60s);
        got = true;
    });
    waiting.get_future().wait();
    // got is set only after the constructor returns, which it must not do while held exists.
    EXPECT_FALSE(got);
    held.reset();
    waiter.join();
    EXPECT_TRUE(got);
}

TEST(TargetClaims, AWaiterWhoseCallerHasGoneStopsWaiting) {
    const TargetClaim held(ClaimPlace::local(), "/tmp/qc/a.bin", false, "Download");
    std::atomic<bool> gone{false};
    // The flag may be set before or during the wait; either order has to end it.
    std::thread leave([&] { gone = true; });
    EXPECT_THROW(TargetClaim(ClaimPlace::local(), "/tmp/qc/a.bin", false, "Download", [&] { return gone.load(); }, 60s),
                 CommandAbandoned);
    // A std::thread destroyed while still joinable terminates the program.
    leave.join();
}

}  // namespace
}  // namespace quorvane::remote_link
