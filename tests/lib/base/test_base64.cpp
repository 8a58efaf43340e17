#include <gtest/gtest.h>

#include <string>

#include "quorvane/base/base64.hpp"

using namespace quorvane;

TEST(Base64, EncodesTheKnownVectorsInBothAlphabetsAndDecodesThemBack) {
    const struct {
        std::string bytes;
        std::string standard;
        std::string url;
    } cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {std::string("\x00\xff\x10\x80", 4), "AP8QgA==", "AP8QgA"},
        {"\xfb\xff\xbf", "+/+/", "-_-_"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_base64(c.bytes), c.standard);
        EXPECT_EQ(encode_base64url(c.bytes), c.url);
        EXPECT_EQ(decode_base64(c.standard), c.bytes) << c.standard;
        EXPECT_EQ(decode_base64url(c.url), c.bytes) << c.url;
    }
}

TEST(Base64, RefusesEveryTextWithMoreThanOneMeaningOrNone) {
    const struct {
        const char* text;
        bool standard;  // which decoder is given it
    } cases[] = {
        {"Zm9vYg=", true},     // padded to a wrong length
        {"Zm9vYg", true},      // the standard form must be padded
        {"Zm9v YQ==", true},   // a blank inside
        {"Zm9vYh==", true},    // bits set below the last byte
        {"Zm9=", true},        // the same, one byte short of a group
        {"Zg==Zg==", true},    // padding before the end
        {"Z===", true},        // more padding than a group can have
        {"====", true},
        {"@@@@", true},
        {"-_-_", true},        // the URL-safe alphabet
        {"Zg==", false},       // padding in the URL-safe form
        {"Zm9vY", false},      // a length no encoder gives
        {"Zh", false},         // bits set below the last byte
        {"+/+/", false},       // the standard alphabet
        {"Zm9v\n", false},
    };
    for (const auto& c : cases) {
        if (c.standard)
            EXPECT_FALSE(decode_base64(c.text).has_value()) << c.text;
        else
            EXPECT_FALSE(decode_base64url(c.text).has_value()) << c.text;
    }
}
