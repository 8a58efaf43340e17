/*
 * Checks compiled patterns: finding a match, listing its groups, and failing on a bad pattern or
 * too much backtracking. Spans are byte offsets with the end excluded, and no match is an empty
 * optional.
 */
#include <gtest/gtest.h>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/regex.hpp"

using namespace quorvane;

TEST(Regex, FindAndCaptures) {
    struct Case {
        const char* pattern;
        RegexOptions options;
        std::string subject;
        std::optional<Regex::Span> span;
    } cases[] = {
        {"b+", {}, "abbbc", Regex::Span{1, 4}},
        {"PASS", {.caseless = true}, "my password:", Regex::Span{3, 7}},
        {"PASS", {}, "my password:", std::nullopt},
        {"\\w+$", {}, "caf\xc3\xa9", Regex::Span{0, 5}},          // Unicode word characters
        {"x$", {}, "x\n", Regex::Span{0, 1}},                      // "$" before a final newline
        {"x$", {.dollar_endonly = true}, "x\n", std::nullopt},
        {"ok", {}, "\xff\xfe ok", Regex::Span{3, 5}},              // invalid UTF-8 is no error
    };
    for (const auto& c : cases) {
        auto re = Regex::compile(c.pattern, c.options);
        EXPECT_EQ(re->find(c.subject), c.span) << c.pattern << " on " << c.subject;
    }

    auto re = Regex::compile(R"(^(\S+)\s+(x)?(.+)$)");
    auto spans = re->captures("Host  web1");
    ASSERT_TRUE(spans);
    // The whole match comes first, then the three groups. Both blanks go to \s+, so the last group
    // starts at 6.
    ASSERT_EQ(spans->size(), 4u);
    EXPECT_EQ((*spans)[1], (Regex::Span{0, 4}));
    EXPECT_EQ((*spans)[2].first, std::string_view::npos);  // the optional group took no part
    EXPECT_EQ((*spans)[3], (Regex::Span{6, 10}));
    // The search starts at 1, but the span still counts from the start of the subject.
    EXPECT_EQ(Regex::compile("a")->find("aXa", 1), (Regex::Span{2, 3}));
    // A start beyond the end is no match, not an error.
    EXPECT_FALSE(Regex::compile("a")->find("a", 2));
}

TEST(Regex, ErrorsAndMatchLimit) {
    try {
        Regex::compile("(unclosed");
        FAIL();
    } catch (const InvalidArgument& e) {
        // The pattern has nine characters, so offset 9 is its end, where the parenthesis is
        // missed.
        EXPECT_NE(e.message().find("at offset 9"), std::string::npos) << e.message();
    }
    // The nested repeats can split forty letters in a huge number of ways before the final "b"
    // rules out a match. Reaching the limit throws, so it cannot be mistaken for "not found".
    auto slow = Regex::compile("(a+)+$", {.match_limit = 1000});
    EXPECT_THROW(slow->search(std::string(40, 'a') + "b"), RuntimeFailure);
}
