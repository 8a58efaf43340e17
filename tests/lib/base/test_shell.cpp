#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "quorvane/base/errors.hpp"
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
        {"a\\b", "'a'\\\\'b'"},
        {"x!", "'x'\\!"},
        {"'", "\"'\""},
        {"=ls", "'=ls'"},
        {"%self", "'%self'"},
        {"a=b%c", "a=b%c"},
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

// What the quoting is for: a server's login shell, whichever it is, hands
// back exactly the original text (sshd runs a command as SHELL -c COMMAND).
TEST(ShellQuote, RoundTripsThroughEveryLoginShell) {
    const std::vector<std::string> hostile = {
        "plain", "two words", "it's", "\"dq\"", "$(id)", "`id`", "a\\b", "*", "~", "x;y|z&", "tab\there",
        "caf\xc3\xa9", "'", "''", "-n", "!", "{a,b}", "a\\", "\\'", "a\\\\b", "x!y", "!!", "!$", "=ls", "%self",
        "$HOME", "a'b\\c!d", "[a]?", "#x", "^x", "(x)", "a;b", "a&&b", "{}", "@x", "%%"};
    // One run per shell: each text followed by a NUL.
    std::string command = "printf '%s\\0'";
    for (const auto& s : hostile) command += " " + shell_quote(s);
    int shells_found = 0;
    for (const char* shell : {"/bin/sh", "/bin/dash", "/bin/bash", "/usr/bin/zsh", "/usr/bin/fish", "/usr/bin/tcsh"}) {
        if (::access(shell, X_OK) != 0) continue;
        ++shells_found;
        auto r = run_process({shell, "-c", command});
        EXPECT_EQ(r.exit_code, 0) << shell << ": " << r.err;
        std::vector<std::string> back;
        for (std::size_t at = 0, end; (end = r.out.find('\0', at)) != std::string::npos; at = end + 1)
            back.push_back(r.out.substr(at, end - at));
        EXPECT_EQ(back, hostile) << shell;
        // A line feed means the same wherever the shell takes it at all.
        r = run_process({shell, "-c", "printf '%s' " + shell_quote("new\nline")});
        if (r.exit_code == 0) {
            EXPECT_EQ(r.out, "new\nline") << shell;
        }
    }
    EXPECT_GT(shells_found, 1);
}

// The line for a command of ours: whichever shell logs the user in, the
// script reaches sh byte for byte, and the names in it stay data.
TEST(RemoteShLine, EveryLoginShellRunsTheSameScript) {
    const std::vector<std::string> hostile = {
        "x\ntouch pwn;", "cr\rhere", "it's", "\"dq\"", "$(touch pwn)", "`touch pwn`", "a\\b", "x!y", "!!",
        "-n", " lead", "*", "tab\there", "bad\xff\xfeutf8", "=ls", "%self", "~", "a\\",
        "'\n'", "%s%d%%", "\\101"};
    std::string script = "printf '%s\\0'";
    for (const auto& s : hostile) script += " " + shell_quote(s);
    // A script that starts with "-" and holds every byte but NUL.
    std::string every;
    for (int c = 1; c < 256; ++c) every += static_cast<char>(c);
    const std::string raw = "--help 2>/dev/null\nprintf '%s' " + shell_quote(every);

    char dir_template[] = "/tmp/qv-remote-line-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    int shells_found = 0;
    for (std::vector<std::string> shell : std::vector<std::vector<std::string>>{
             {"/bin/sh"}, {"/bin/dash"}, {"/bin/bash"}, {"/usr/bin/zsh"}, {"/usr/bin/fish"}, {"/usr/bin/tcsh"}, {"/bin/csh"}, {"/bin/busybox", "ash"}}) {
        if (::access(shell[0].c_str(), X_OK) != 0) continue;
        ++shells_found;
        auto argv = shell;
        argv.push_back("-c");
        argv.push_back("cd " + dir + " && " + remote_sh_line(script));
        auto r = run_process(argv);
        EXPECT_EQ(r.exit_code, 0) << shell[0] << ": " << r.err;
        std::vector<std::string> back;
        for (std::size_t at = 0, end; (end = r.out.find('\0', at)) != std::string::npos; at = end + 1)
            back.push_back(r.out.substr(at, end - at));
        EXPECT_EQ(back, hostile) << shell[0];
        EXPECT_NE(::access((dir + "/pwn").c_str(), F_OK), 0) << shell[0] << " ran a name";

        argv.back() = remote_sh_line(raw);
        r = run_process(argv);
        EXPECT_EQ(r.exit_code, 0) << shell[0] << ": " << r.err;
        EXPECT_EQ(r.out, every) << shell[0];
    }
    ::rmdir(dir.c_str());
    EXPECT_GT(shells_found, 2);
}

TEST(RemoteShLine, RefusesWhatNoShellWordCanCarry) {
    EXPECT_THROW(remote_sh_line(std::string("a\0b", 3)), InvalidArgument);
    EXPECT_THROW(remote_sh_line(std::string(REMOTE_LINE_LIMIT, '\n')), InvalidArgument);
    EXPECT_NO_THROW(remote_sh_line(std::string(REMOTE_LINE_LIMIT / 8, 'a')));
}
