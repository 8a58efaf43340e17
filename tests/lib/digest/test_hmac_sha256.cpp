/*
 * Checks the keyed SHA-256 code against known answers in two ways: the one-call function, and an
 * object that takes the key first, then the data in pieces, then gives its hex code.
 */
#include <gtest/gtest.h>

#include <string>

#include "quorvane/digest/hmac_sha256.hpp"

using namespace quorvane;

TEST(HmacSha256, GivesTheKnownCodesWholeAndFedPieceByPiece) {
    const struct {
        std::string key;
        std::string data;
        std::string hex;
    } cases[] = {
        {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        // A key longer than the hash's block is hashed first.
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(digest::hmac_sha256_hex(c.key, c.data), c.hex) << c.data;
        digest::HmacSha256 pieces(c.key);
        // One byte an update is the finest split there is; the empty update after it must leave
        // the code as it was. For the empty data the loop makes no update at all.
        for (char ch : c.data) pieces.update(std::string_view(&ch, 1));
        pieces.update("");
        EXPECT_EQ(pieces.hex_digest(), c.hex) << c.data;
    }
}
