// SecretString leaves no copy of its text behind in the memory it lets go.

#include "quorvane/base/secret_string.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

namespace quorvane {
namespace {

bool all_zero(const char* data, std::size_t size) {
    return std::all_of(data, data + size, [](char c) { return c == 0; });
}

TEST(SecretString, ClearWipesEveryByte) {
    for (const std::string& text : {std::string("short"), std::string(200, 'p')}) {
        SecretString secret(text);
        EXPECT_EQ(secret, text);
        const char* bytes = secret.c_str();
        secret.clear();
        EXPECT_TRUE(secret.empty());
        EXPECT_TRUE(all_zero(bytes, text.size()));  // the buffer stays, wiped
    }
}

TEST(SecretString, MovesLeaveNothingBehind) {
    // A short text is copied by a move, not handed over: the source is wiped.
    std::string plain = "hunter2";
    const char* plain_bytes = plain.data();
    SecretString taken(std::move(plain));
    EXPECT_EQ(taken, "hunter2");
    EXPECT_TRUE(all_zero(plain_bytes, 7));

    SecretString source("hunter2");
    const char* source_bytes = source.c_str();
    SecretString moved(std::move(source));
    EXPECT_EQ(moved, "hunter2");
    EXPECT_TRUE(all_zero(source_bytes, 7));

    SecretString assigned;
    SecretString other("s3cret");
    const char* other_bytes = other.c_str();
    assigned = std::move(other);
    EXPECT_EQ(assigned, "s3cret");
    EXPECT_TRUE(all_zero(other_bytes, 6));
}

TEST(SecretString, ReplacesAPlainStringInOptionalsAndCopies) {
    const std::optional<std::string> given = "pw";
    std::optional<SecretString> held = given;  // as callers pass theirs
    ASSERT_TRUE(held);
    const SecretString copy = *held;
    EXPECT_EQ(copy.str(), "pw");
    EXPECT_EQ(copy, *held);
    held.reset();
    EXPECT_EQ(copy.view(), "pw");
}

}  // namespace
}  // namespace quorvane
