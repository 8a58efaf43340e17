#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <utility>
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

// The line for a command of ours: whichever shell logs the user in, and
// whichever sh and printf the server has (busybox's as well), the script
// reaches sh byte for byte, and the names in it stay data. A long script
// travels in several words, each short enough for csh.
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
    // Near the limit: many words, and escapes at every word's end.
    std::string long_name;
    while (long_name.size() < REMOTE_LINE_LIMIT / 4) long_name += "\n\xe9"
                                                                  "a";
    const std::string long_script = "printf '%s' " + shell_quote(long_name);
    ASSERT_GT(remote_sh_line(long_script).size(), 8 * 4000u);

    char dir_template[] = "/tmp/qv-remote-line-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    // sh and printf of busybox, for the rows that name it.
    const std::string busybox_bin = dir + "/bin";
    ::mkdir(busybox_bin.c_str(), 0755);
    for (const char* tool : {"sh", "printf", "touch", "env"})
        (void)::symlink("/bin/busybox", (busybox_bin + "/" + tool).c_str());
    // busybox_sh: busybox's sh (and its printf) in the place of /bin/sh, and
    // only busybox on the PATH; no_path: no PATH at all.
    struct Shell {
        std::vector<std::string> argv;
        bool busybox_sh;
        bool no_path = false;
    };
    int shells_found = 0;
    for (const Shell& shell : std::vector<Shell>{{{"/bin/sh"}, false},
                                                 {{"/bin/dash"}, false},
                                                 {{"/bin/bash"}, false},
                                                 {{"/usr/bin/zsh"}, false},
                                                 {{"/usr/bin/fish"}, false},
                                                 {{"/usr/bin/tcsh"}, false},
                                                 {{"/bin/bsd-csh"}, false},
                                                 {{"/bin/busybox", "ash"}, false},
                                                 {{"/bin/busybox", "ash"}, true},
                                                 {{"/usr/bin/tcsh"}, true},
                                                 {{"/bin/dash"}, false, true}}) {
        if (::access(shell.argv[0].c_str(), X_OK) != 0) continue;
        ++shells_found;
        SCOPED_TRACE(shell.argv[0] + (shell.busybox_sh ? " with busybox's sh" : "") + (shell.no_path ? " without a PATH" : ""));
        ProcessOptions options;
        if (shell.busybox_sh) options.env = std::vector<std::string>{"PATH=" + busybox_bin, "HOME=/"};
        if (shell.no_path) options.env = std::vector<std::string>{"HOME=/"};
        options.cwd = dir;
        const auto line = [&](const std::string& text, std::string_view lead = "exec") {
            std::string made = remote_sh_line(text, lead);
            if (shell.busybox_sh) made.replace(made.find("/bin/sh "), 7, busybox_bin + "/sh");
            return made;
        };
        auto argv = shell.argv;
        argv.push_back("-c");
        argv.push_back(line(script));
        auto r = run_process(argv, options);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::vector<std::string> back;
        for (std::size_t at = 0, end; (end = r.out.find('\0', at)) != std::string::npos; at = end + 1)
            back.push_back(r.out.substr(at, end - at));
        EXPECT_EQ(back, hostile);
        EXPECT_NE(::access((dir + "/pwn").c_str(), F_OK), 0) << "a name ran";

        argv.back() = line(raw);
        r = run_process(argv, options);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, every);

        argv.back() = line(long_script);
        r = run_process(argv, options);
        EXPECT_EQ(r.exit_code, 0) << r.err.substr(0, 200);
        EXPECT_TRUE(r.out == long_name) << r.out.size() << " bytes back of " << long_name.size();

        // A plain lead: a caller may put an assignment through env before it.
        if (!shell.no_path) {
            argv.back() = "env QV_SEEN=yes " + line("printf '%s' \"$QV_SEEN\" \"$#\"", "");
            r = run_process(argv, options);
            EXPECT_EQ(r.out, "yes0") << r.err;
        }
    }
    ::unlink((dir + "/pwn").c_str());
    for (const char* tool : {"sh", "printf", "touch", "env"}) ::unlink((busybox_bin + "/" + tool).c_str());
    ::rmdir(busybox_bin.c_str());
    ::rmdir(dir.c_str());
    EXPECT_GT(shells_found, 2);
}

TEST(RemoteShLine, RefusesWhatNoShellWordCanCarry) {
    EXPECT_THROW(remote_sh_line(std::string("a\0b", 3)), InvalidArgument);
    EXPECT_THROW(remote_sh_line(std::string(REMOTE_LINE_LIMIT, '\n')), InvalidArgument);
    EXPECT_NO_THROW(remote_sh_line(std::string(REMOTE_LINE_LIMIT / 8, 'a')));
    for (const char* lead : {"sudo;id", "env X=1", "'sudo'", "sudo\n"})
        EXPECT_THROW(remote_sh_line("true", lead), InvalidArgument) << lead;
    EXPECT_EQ(remote_sh_line("id", "sudo").rfind("sudo /bin/sh -c '", 0), 0u);
    EXPECT_EQ(remote_sh_line("id", "").rfind("/bin/sh -c '", 0), 0u);
    EXPECT_EQ(remote_sh_line("id").rfind("exec /bin/sh -c '", 0), 0u);
}

// A line of ours reads back as its lead and script, whatever bytes and length
// the script has; any other text is no line of ours.
TEST(RemoteShLine, ReadsBackAsItsLeadAndScript) {
    std::string every;
    for (int c = 1; c < 256; ++c) every += static_cast<char>(c);
    const std::string long_script(3 * 4000, 'x');
    for (const auto& [script, lead] : std::vector<std::pair<std::string, std::string>>{
             {"sha256sum 'a\nb'", "exec"}, {every, ""}, {"-n", "sudo -n"}, {long_script + "\n" + every, "exec"}}) {
        const auto read = read_remote_sh_line(remote_sh_line(script, lead));
        ASSERT_TRUE(read) << lead;
        EXPECT_EQ(read->lead, lead);
        EXPECT_EQ(read->script, script);
    }
    const std::string ours = remote_sh_line("id");
    for (const std::string& other : {std::string("id"), std::string("less f"), ours + "; rm -rf /",
                                     "rm -rf / " + ours, ours.substr(0, ours.size() - 1), ours + " 'a\\9'",
                                     ours + " 'a\\400'", ours + " 'a$b'", "X=1 " + ours}) {
        EXPECT_FALSE(read_remote_sh_line(other)) << other;
    }
}
