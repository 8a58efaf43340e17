// Whether a command line runs sudo, as the shell reads its words.

#include <gtest/gtest.h>

#include <string>

#include "terminal/shell_words.hpp"

namespace quorvane::remote_link {
namespace {

// Feeds fixed command lines to runs_sudo, leading_sudo and ShellLexer and checks what they make of
// them. Two tables pin both sides of one question: lines where sudo stands as a command, and lines
// where it is only text, an argument or a comment. A third test checks the tokens beneath that
// answer and the offset of a leading sudo, and the last one checks code nested in code. The tests
// share no state, so a row can be added to a table alone.
TEST(ShellWordsTest, SudoRunsWhereTheShellTakesItAsACommand) {
    // Position decides, not spelling: sudo counts after a separator, a keyword such as then or do,
    // an assignment or a redirection, and quotes or a backslash inside the word change nothing.
    // $SUDO counts too, although the line does not tell its value.
    const char* const runs[] = {
        "sudo id",
        "sudo",
        "  sudo id",
        "\n\tsudo id",
        "sleep 1; sudo cat",
        "x && sudo tee f",
        "false || sudo true",
        "cat f | sudo tee g",
        "cat f |& sudo tee g",
        "sleep 9 & sudo id",
        "cd /tmp\nsudo make install",
        "cd /tmp && \\\nsudo id",
        "( sudo id )",
        "(sudo id)",
        "{ sudo id; }",
        "! sudo false",
        "if true; then sudo id; fi",
        "if sudo -n true; then :; fi",
        "for f in a b; do sudo rm $f; done",
        "while read l; do sudo kill $l; done < pids",
        "case $x in a) sudo id;; esac",
        "f() { sudo id; }; f",
        "function f { sudo id; }",
        "echo $(sudo cat /etc/shadow)",
        "echo \"$(sudo cat /etc/shadow)\"",
        "echo `sudo id`",
        "echo \"`sudo id`\"",
        "x=$(sudo id)",
        "diff <(sudo cat a) b",
        "env FOO=1 sudo id",
        "FOO=1 BAR=2 sudo id",
        "/usr/bin/sudo id",
        "\"sudo\" id",
        "'sudo' id",
        "\\sudo id",
        "s\\udo id",
        "2>/dev/null sudo id",
        ">out sudo id",
        "make 2>&1 | sudo tee log",
        // Behind runners of commands: the table's rows in test_command_positions.cpp.
        "sudoedit /etc/hosts",
        // A shell's code, eval's words, su's and ssh's command, watch's.
        "sh -c 'sudo id'",
        "bash -c \"sudo id\"",
        "bash -lc 'cd /srv && sudo make install'",
        "su -c 'sudo id' bob",
        "eval \"sudo id\"",
        "eval sudo id",
        "ssh -t host sudo reboot",
        "watch 'sudo ls /root'",
        "sh -c \"echo \\\"\\$(sudo id)\\\"\"",
        "bash -c 'sudo id' # the comment changes nothing",
        // A command word that an expansion builds.
        "$SUDO id",
        "${SUDO:-sudo} id",
    };
    for (const char* command : runs) EXPECT_TRUE(runs_sudo(command)) << command;
}

TEST(ShellWordsTest, SudoInACommentOrGivenToAnotherProgramDoesNotRun) {
    // Near misses: a # in the middle of a word (a#sudo) starts no comment, "then" after echo is a
    // plain argument, and $(echo sudo) is read but only prints the word. Unclosed quotes and a
    // trailing backslash must still get an answer.
    const char* const rests[] = {
        "",
        "python3 -c 'import sys; sys.stdin.read()'  # sudo",
        "cat | grep -c sudo",
        "# sudo reboot",
        "echo hi # sudo id",
        "echo hi #sudo id\necho done",
        "echo \"sudo make me a sandwich\"",
        "echo 'sudo id'",
        "echo $'sudo \\'id\\''",
        "echo sudo",
        "grep 'sudo' /var/log/auth.log",
        "git commit -m \"use sudo; then sudo again\"",
        "apt-get install -y sudo",
        "man sudo",
        "ls /etc/sudoers.d",
        "visudo -c",
        "pseudo id",
        "sudo_helper id",
        "FOO=sudo bar",
        "echo a#sudo",
        "printf '%s\\n' \"$(echo sudo)\"",
        "cat <<< 'sudo id'",
        "echo then sudo",
        "tar -czf sudo.tgz dir",
        "python3 -c \"print('sudo')\"",
        "echo \"unterminated sudo",
        "echo 'unterminated sudo",
        "echo trailing \\",
    };
    for (const char* command : rests) EXPECT_FALSE(runs_sudo(command)) << command;
}

// The one lexer that every reader of a command's words uses: each token
// with its value and where it stands in the line.
TEST(ShellWordsTest, TheLexerGivesEachWordItsValueAndOffsets) {
    const std::string line = "sudo -u 'a b' $'-p'x \\\n id 2>/dev/null; echo \"$(sudo id)\"\vz # c";
    struct Seen {
        ShellToken::Kind kind;
        std::string value;
        // The exact slice of the line, quotes included, where value has them removed: $'-p'x
        // against -px.
        std::string raw;
    };
    using K = ShellToken::Kind;
    // The backslash-newline before id and the closing comment yield no token, so nine rows are
    // expected. A substitution stays unexpanded in value.
    const std::vector<Seen> expected = {
        {K::word, "sudo", "sudo"},
        {K::word, "-u", "-u"},
        {K::word, "a b", "'a b'"},
        {K::word, "-px", "$'-p'x"},
        {K::word, "id", "id"},
        {K::word, "2>/dev/null", "2>/dev/null"},
        {K::op, ";", ";"},
        {K::word, "echo", "echo"},
        {K::word, "$(sudo id)\vz", "\"$(sudo id)\"\vz"},
    };
    ShellLexer lexer(line);
    std::vector<ShellToken> tokens;
    for (ShellToken t = lexer.next(); t.kind != K::end; t = lexer.next()) tokens.push_back(t);
    // Fatal on a mismatch, because the loop and the fixed indexes 5 and 8 below rely on the count.
    ASSERT_EQ(tokens.size(), expected.size());
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        SCOPED_TRACE(expected[i].raw);
        EXPECT_EQ(tokens[i].kind, expected[i].kind);
        EXPECT_EQ(tokens[i].value, expected[i].value);
        EXPECT_EQ(line.substr(tokens[i].begin, tokens[i].end - tokens[i].begin), expected[i].raw);
    }
    EXPECT_TRUE(tokens[5].redirection && tokens[5].target_attached);
    EXPECT_EQ(tokens[8].substitutions, std::vector<std::string>{"sudo id"});
    // The same word with $(sudo id) cut out; the vertical tab stays, since it does not separate
    // words.
    EXPECT_EQ(tokens[8].without_substitutions, "\vz");
    EXPECT_FALSE(runs_sudo("sudo\v id")) << "one word for the shell";
    EXPECT_EQ(leading_sudo("\n sudoedit f")->value, "sudoedit");
    // A carriage return is no blank to the shell, so it belongs to the first word, which is then
    // not sudo.
    EXPECT_FALSE(leading_sudo("\rsudo id"));
    // Offsets count from the start of the string: newline 0, EDITOR='a b' 1 to 12, env at 14, X=1
    // at 18, Y= at 22, sudoedit at 25.
    EXPECT_EQ(leading_sudo("\nEDITOR='a b' env X=1 Y= sudoedit f")->begin, 25u);
    EXPECT_FALSE(leading_sudo("X=`id` sudo id"));
    EXPECT_EQ(leading_sudo("X=1 env nohup sudo id")->begin, 14u);
}

// Code inside code: read down to a bound, and past it the answer is yes.
TEST(ShellWordsTest, NestingIsReadToABoundAndPastItCountsAsRunning) {
    std::string deep = "true";
    // Twelve levels around a plain "true": sudo appears nowhere, so only the bound can make the
    // answer yes.
    for (int i = 0; i < 12; ++i) deep = "echo $(" + deep + ")";
    EXPECT_TRUE(runs_sudo(deep));
    std::string shallow = "echo sudo";
    // Four levels must still be within the bound, or this harmless echo would count as running
    // sudo.
    for (int i = 0; i < 4; ++i) shallow = "echo $(" + shallow + ")";
    EXPECT_FALSE(runs_sudo(shallow));
    EXPECT_TRUE(runs_sudo("echo $(echo $(echo $(sudo id)))"));
    EXPECT_FALSE(runs_sudo("sh -c 'sh -c \"echo sudo\"'"));
    EXPECT_TRUE(runs_sudo("sh -c 'sh -c \"sudo id\"'"));
}

}  // namespace
}  // namespace quorvane::remote_link
