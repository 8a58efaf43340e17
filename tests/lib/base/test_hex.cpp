/*
 * Compares the hex writer with known texts and checks that the random source fills exactly the
 * span it is given.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "quorvane/base/hex.hpp"
#include "quorvane/base/random.hpp"

using namespace quorvane;

TEST(ToHex, WritesTwoLowerCaseDigitsPerByteInOrder) {
    // Includes zero bytes and values above 0x7f, where stopping at a NUL or extending the sign of
    // a char would show.
    const struct {
        std::string bytes;
        std::string hex;
    } cases[] = {
        {"", ""},
        {std::string(1, '\0'), "00"},
        {"\x0f\xf0", "0ff0"},
        {"\x7f\x80\xff", "7f80ff"},
        {"abc", "616263"},
        {std::string("\x00\x01", 2) + "\xab\xcd\xef", "0001abcdef"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_hex(c.bytes), c.hex);
        EXPECT_EQ(to_hex(c.bytes.data(), c.bytes.size()), c.hex);
    }
}

TEST(RandomBytes, FillsExactlyTheAskedSizeWithFreshBytesEachCall) {
    EXPECT_EQ(random_bytes(0).size(), 0u);
    const std::string a = random_bytes(32);
    const std::string b = random_bytes(32);
    ASSERT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    // Guards against a buffer that was sized but never filled.
    EXPECT_NE(a, std::string(32, '\0'));

    // The raw form writes only inside the given span.
    unsigned char buffer[20];
    std::fill(std::begin(buffer), std::end(buffer), 0xA5);
    // Sixteen bytes from index 2 fill 2 to 17, so the two guard bytes on either side must keep
    // their 0xA5.
    random_bytes(buffer + 2, 16);
    EXPECT_EQ(buffer[0], 0xA5);
    EXPECT_EQ(buffer[1], 0xA5);
    EXPECT_EQ(buffer[18], 0xA5);
    EXPECT_EQ(buffer[19], 0xA5);
}
