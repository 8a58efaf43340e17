/*
 * Pins down the exclusion rules through two functions: glob_match compares one pattern with one
 * text, and matches_exclude tries a path against a list of patterns. The first is driven by a
 * table of pattern, text and expected answer, the second by single calls whose optional last
 * argument says that the path is a directory. No test touches a disk or shares state with another.
 */
#include <gtest/gtest.h>

#include "quorvane/mirror_steward/exclude.hpp"

using quorvane::mirror_steward::glob_match;
using quorvane::mirror_steward::matches_exclude;

TEST(GlobMatch, Table) {
    // A pattern has to cover the whole text: in "aXXbYYc" the two stars of "a*b*c" take "XX" and
    // "YY", but without the final "c" nothing is left for the last literal.
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    } cases[] = {
        {"*.log", "x.log", true},
        {"*.log", "x.log.1", false},
        {"*", "", true},
        {"", "", true},
        {"", "a", false},
        {"a*b*c", "aXXbYYc", true},
        {"a*b*c", "aXXbYY", false},
        {"*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},  // no runaway backtracking
        {"?.txt", "a.txt", true},
        {"?.txt", "ab.txt", false},
        {"?.txt", "\xC3\xA9.txt", true},  // one character, two bytes
        {"[abc].c", "b.c", true},
        {"[abc].c", "d.c", false},
        {"[a-c]x", "bx", true},
        {"[!a-c]x", "bx", false},
        {"[^a-c]x", "dx", true},
        {"[]]", "]", true},
        {"[a-]", "-", true},
        {"[*]", "*", true},
        {"[*]", "x", false},
        {"[ab", "[ab", true},  // unclosed: literal
        {"[ab", "a", false},
        {"src/*.o", "src/x.o", true},
        {"src/*.o", "src/sub/x.o", true},  // "*" crosses "/"
        {"Build", "build", false},         // case-sensitive
    };
    for (const auto& c : cases)
        EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
}

TEST(MatchesExclude, WholePathOrLastComponent) {
    // "build" reaches "src/build" through its last component, yet not "src/rebuild", since a
    // component must match entirely.
    const std::vector<std::string> patterns = {"*.tmp", "build", "docs/*.md"};
    EXPECT_TRUE(matches_exclude("a.tmp", patterns));
    EXPECT_TRUE(matches_exclude("deep/er/a.tmp", patterns));
    EXPECT_TRUE(matches_exclude("build", patterns, true));
    EXPECT_TRUE(matches_exclude("src/build", patterns, true));
    EXPECT_FALSE(matches_exclude("src/build.c", patterns));
    EXPECT_FALSE(matches_exclude("src/rebuild", patterns));
    EXPECT_TRUE(matches_exclude("docs/readme.md", patterns));
    EXPECT_FALSE(matches_exclude("readme.md", patterns));
    EXPECT_FALSE(matches_exclude("anything", {}));
}

TEST(MatchesExclude, TrailingSlashMeansDirectoriesOnly) {
    const std::vector<std::string> patterns = {"cache/", ""};
    EXPECT_TRUE(matches_exclude("cache", patterns, true));
    EXPECT_TRUE(matches_exclude("a/cache", patterns, true));
    EXPECT_FALSE(matches_exclude("cache", patterns, false));
    EXPECT_FALSE(matches_exclude("", patterns, false));  // an empty pattern excludes nothing
}
