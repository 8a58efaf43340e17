// The local digest's own thread: the kept bytes of a resumed copy hashed
// beside the copy of the rest.

#include <gtest/gtest.h>

#include <latch>
#include <stdexcept>
#include <string>

#include "files/transfer_digests.hpp"

using quorvane::remote_link::BackgroundSha256;
using quorvane::remote_link::Sha256;

namespace {

std::string digest_of(const std::string& text) {
    Sha256 whole;
    whole.update(text);
    return whole.hex_digest();
}

}  // namespace

// Pieces that arrive while the prefix is still being hashed wait for it:
// the digest is of the prefix, then the pieces in order.
TEST(BackgroundSha256, APrefixIsHashedBeforeThePiecesThatArriveMeanwhile) {
    std::latch pieces_queued{1};
    Sha256 digest;
    BackgroundSha256 hashing(digest, [&](Sha256& d, const std::function<bool()>&) {
        pieces_queued.wait();
        d.update("kept bytes, ");
    });
    hashing.update("then the ");
    hashing.update("rest");
    pieces_queued.count_down();
    EXPECT_EQ(hashing.hex_digest(), digest_of("kept bytes, then the rest"));
}

// A prefix that cannot be read fails the digest, and the copy that goes on
// meanwhile (more pieces than the queue holds) is never held up by it.
TEST(BackgroundSha256, APrefixThatFailsFailsTheDigestWithoutHoldingUpTheCopy) {
    Sha256 digest;
    BackgroundSha256 hashing(digest, [](Sha256&, const std::function<bool()>&) {
        throw std::runtime_error("kept.part: Input/output error");
    });
    for (int i = 0; i < 1000; ++i) hashing.update(std::string(1024, 'x'));
    try {
        hashing.hex_digest();
        FAIL() << "a digest without its prefix was given";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "kept.part: Input/output error");
    }
}

// A copy that ends early (its caller gone) does not wait for a long prefix:
// the prefix is told to stop.
TEST(BackgroundSha256, DroppedWhileThePrefixRunsTellsItToStop) {
    Sha256 digest;
    std::latch started{1};
    bool stopped = false;
    {
        BackgroundSha256 hashing(digest, [&](Sha256& d, const std::function<bool()>& stopping) {
            started.count_down();
            while (!stopping()) d.update("x");
            stopped = true;
        });
        started.wait();
    }
    EXPECT_TRUE(stopped);
}
