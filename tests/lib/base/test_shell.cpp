#include <gtest/gtest.h>

#include "quorvane/base/process.hpp"
#include "quorvane/base/shell.hpp"

using namespace quorvane;

TEST(ShellQuote, Table) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", "''"},
        {"abc", "abc"},
        {"a/b.c_d-e:f,g@h%i+j=k", "a/b.c_d-e:f,g@h%i+j=k"},
        {"a b", "'a b'"},
        {"it's", "'it'\"'\"'s'"},
        {"$HOME", "'$HOME'"},
        {"a\\b", "'a\\b'"},
        {"x;rm -rf /", "'x;rm -rf /'"},
        {"caf\xc3\xa9", "'caf\xc3\xa9'"},
        {"line\nbreak", "'line\nbreak'"},
        {"-rf", "-rf"},
    };
    for (const auto& c : cases) EXPECT_EQ(shell_quote(c.in), c.out) << c.in;
}

TEST(ShellQuote, OperandNeverReadsAsOption) {
    EXPECT_EQ(shell_operand("-rf"), "./-rf");
    EXPECT_EQ(shell_operand("-a b"), "'./-a b'");
    EXPECT_EQ(shell_operand("/tmp/-x"), "/tmp/-x");
    EXPECT_EQ(shell_operand(""), "''");
}

// What the quoting is for: /bin/sh hands back exactly the original text.
TEST(ShellQuote, RoundTripsThroughRealShell) {
    const std::string hostile[] = {
        "plain", "two words", "it's", "\"dq\"", "$(id)", "`id`", "a\\b", "*", "~", "x;y|z&",
        "new\nline", "tab\there", "caf\xc3\xa9", "'", "''", "-n", "!", "{a,b}",
    };
    for (const auto& s : hostile) {
        auto r = run_process({"/bin/sh", "-c", "printf '%s' " + shell_quote(s)});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, s);
    }
}
