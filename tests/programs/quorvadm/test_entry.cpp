// quorvadm's entry point as the real binary: the order of its steps, its
// streams and its exit statuses; the agent help; the password wipe.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "quorvadm.hpp"
#include "quorvane/base/process.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/version/version.hpp"
#include "test_home.hpp"

namespace quorvane::quorvadm {
namespace {

// Runs the built binary with each argument as its own argv word and no shell in between, so quotes
// or raw bytes in a test arrive unchanged. The working directory is the test home, so a relative
// name such as missing.json is looked up there.
ProcessResult run_quorvadm(const std::vector<std::string>& args) {
    std::vector<std::string> argv{QUORVADM_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, {.timeout = std::chrono::seconds(20), .cwd = testing::test_home().string()});
}

// Taken from the parser in this process, so the tests compare the binary with the live parser
// definition and not with a copied text.
std::string full_help() { return build_parser()->format_help(); }

// The child processes use the same configuration directory as the test process: files written here
// steer the child, and what the child saves can be loaded here. Removing the directory after each
// test keeps one test's state out of the next.
class Entry : public ::testing::Test {
protected:
    void TearDown() override {
        // The error_code overload does not throw, and a test that never created the directory
        // passes through without an error.
        std::error_code ec;
        std::filesystem::remove_all(config::CONFIG_DIR(), ec);
    }
    // The directory has to exist first, because ofstream creates no directories and would fail
    // silently. The temporary stream closes at the end of its statement, so the text is on file
    // before a child is started. An existing file is replaced.
    void write_state(const std::string& name, const std::string& text) {
        config::ensure_config_dir();
        std::ofstream(config::CONFIG_DIR() / name) << text;
    }
};

TEST_F(Entry, AgentHelpWinsWhereverItStands) {
    // The text already ends with a line feed and the program adds another, so the output closes
    // with an empty line.
    const std::string expected = compose_ai_help(false) + "\n";
    // The agent help beats an unknown option, a -P that would otherwise take "-?" as its value,
    // and the other informational options, so the words must be scanned before normal parsing can
    // reject or consume them.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-?"}, {"--help-ai"}, {"connect", "-P", "-?"}, {"--help-ai", "--no-such-option"},
          {"--exit-codes", "-?"}, {"--version", "--help-ai"}, {"status", "--help", "-?"}}) {
        ProcessResult r = run_quorvadm(args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.err, "");
    }
    // Only a whole word counts.
    ProcessResult r = run_quorvadm({"set-sudo-password", "x-?"});
    EXPECT_EQ(r.out, "sudo password saved to config.\n");
    // Loading the configuration in this process proves that the child stored the word as the
    // password, although it contains "-?".
    EXPECT_EQ(config::load_config().connection.sudo_password, "x-?");
}

TEST(AgentHelp, TextHasItsFixedShape) {
    const std::string text = compose_ai_help(true);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // Every line must be terminated; an unfinished last line stops the test here instead of
        // being dropped from the count.
        ASSERT_NE(end, std::string::npos) << "the text ends with a line feed";
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    // Fatal on a mismatch, since the checks below index up to lines[202]. Indexes start at zero,
    // so lines[26] is the 27th line.
    ASSERT_EQ(lines.size(), 213u);
    const std::string tool(version::TOOL_NAME);
    EXPECT_EQ(lines[0], "=== " + tool + " quorvadm v" + std::string(version::VERSION) + " - AI Help ===");
    EXPECT_EQ(lines[1], "Manage the " + tool + " daemon, SSH connections, and server profiles.");
    EXPECT_EQ(lines[26], "    --client-id NAME     REQUIRED \u2014 Agent ID or username for the audit trail (v4.0.3+).");
    EXPECT_EQ(lines[136], "  Keyring available: YES");
    EXPECT_EQ(lines[154], "    Does NOT disable password auth \u2014 certificate auth is additive.");
    EXPECT_EQ(lines[185], "SERVICE MANAGEMENT (#017 \u2014 Linux/systemd only):");
    EXPECT_EQ(lines[202], "  Note: add --sudo to run systemctl/journalctl with sudo.");

    std::size_t dashes = 0;
    // The dash is three bytes in UTF-8. Stepping on by one byte is enough, because its later bytes
    // cannot start another match.
    for (std::size_t at = text.find("\u2014"); at != std::string::npos; at = text.find("\u2014", at + 1)) ++dashes;
    EXPECT_EQ(dashes, 3u);
    // With a signed plain char the bytes of the dash would be negative and miss the 0x80 test.
    // Apart from the dashes only line feeds and printable ASCII pass, so a tab or carriage return
    // fails.
    for (unsigned char c : text) {
        if (c >= 0x80) continue;  // the three dashes
        EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << int(c);
    }
    for (const auto& line : lines) EXPECT_TRUE(line.empty() || line.back() != ' ') << line;

    // Without the credential store only line 124 changes.
    const std::string without = compose_ai_help(false);
    // Only the start of the line is fixed; the reason in parentheses may vary, so its end is
    // checked by the closing bracket alone.
    std::size_t at = without.find("  Keyring available: NO (");
    ASSERT_NE(at, std::string::npos);
    std::size_t eol = without.find('\n', at);
    EXPECT_EQ(without[eol - 1], ')');
    EXPECT_EQ(without.substr(0, at), text.substr(0, at));
    // The offset found in one text is valid in the other because the line before has shown both to
    // be equal up to it.
    EXPECT_EQ(without.substr(eol), text.substr(text.find('\n', at)));
}

TEST_F(Entry, NoCommandWordPrintsTheHelp) {
    // An option without a command word, here --env, still counts as no command: the help goes to
    // standard output with status 0.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--env", "A=1"}}) {
        ProcessResult r = run_quorvadm(args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, full_help());
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(Entry, EnvironmentIsInjectedBeforeTheHelpButNotForTheReference) {
    ProcessResult r = run_quorvadm({"--env-file", "missing.json"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "Warning: env file not found: missing.json\n");
    EXPECT_EQ(r.out, full_help());

    // The same missing file gives no warning here, which shows that the reference is printed
    // before environment files are read.
    r = run_quorvadm({"--env-file", "missing.json", "--exit-codes", "status"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, std::string(outcome_catalog::OUTCOME_CATALOG) + "\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(Entry, VersionEndsBeforeTheCommand) {
    ProcessResult r = run_quorvadm({"--version", "status"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, version::version_text() + "\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(Entry, OverrideIsAnnouncedOnlyWhenAskedFor) {
    ProcessResult r = run_quorvadm({"ping"});
    EXPECT_EQ(r.err, "");

    // No configuration was written, so the host falls back to 127.0.0.1. The announcement goes to
    // standard error, which leaves standard output to the command.
    r = run_quorvadm({"--daemon-port", "19300", "ping"});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.err, "Connecting to daemon at 127.0.0.1:19300\n");

    // The missing half comes from the configuration, then the daemon's port file.
    write_state("config.json", R"({"daemon": {"tcp_host": "10.0.0.7", "tcp_port": 0}})");
    write_state("daemon.port", "19444");
    // A configured tcp_port of 0 counts as unset, so the port is read from daemon.port: 19444.
    r = run_quorvadm({"--daemon-host", "h.example", "peer-trust"});
    EXPECT_EQ(r.err, "Connecting to daemon at h.example:19444\n");
    r = run_quorvadm({"--daemon-port", "19300", "peer-trust"});
    // rfind with position 0 matches only at the very start, so further lines on standard error are
    // allowed.
    EXPECT_EQ(r.err.rfind("Connecting to daemon at 10.0.0.7:19300\n", 0), 0u) << r.err;

    // daemon.port still holds 19444, yet a nonzero configured port comes first: 19555.
    write_state("config.json", R"({"daemon": {"tcp_port": 19555}})");
    r = run_quorvadm({"--daemon-host", "h.example", "peer-trust"});
    EXPECT_EQ(r.err.rfind("Connecting to daemon at h.example:19555\n", 0), 0u) << r.err;
}

// A writable argument vector like the one the process starts with.
struct FakeArgv {
    // The buffers are all filled before any pointer is taken, because appending the terminator can
    // move a buffer. A copy of this struct would still point into the original's buffers, so it is
    // passed by reference.
    explicit FakeArgv(const std::vector<std::string>& words) {
        for (const auto& w : words) {
            memory.emplace_back(w.begin(), w.end());
            memory.back().push_back('\0');
        }
        for (auto& m : memory) argv.push_back(m.data());
        argv.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(memory.size()); }
    // Reads each word up to its terminator and leaves out the closing null pointer, from which no
    // string can be built.
    std::vector<std::string> words() const { return {argv.begin(), argv.end() - 1}; }
    std::vector<std::vector<char>> memory;
    std::vector<char*> argv;
};

ParsedArgs parse_and_wipe(FakeArgv& fake) {
    // The words are copied before the wipe and the program name is dropped for the parser, while
    // the wipe gets the whole vector. Parsing must come first, since the wipe works from the
    // parsed arguments.
    std::vector<std::string> words = fake.words();
    ParsedArgs args = build_parser()->parse(std::vector<std::string>(words.begin() + 1, words.end()));
    wipe_secret_arguments(fake.argc(), fake.argv.data(), args);
    return args;
}

TEST(SecretWipe, PasswordsLeaveTheArgumentMemory) {
    FakeArgv fake({"quorvadm", "connect", "--client-id", "agent", "-Psecret1", "-s", "secret2", "--sudo-password=s3",
                   "-H", "host"});
    ParsedArgs args = parse_and_wipe(fake);
    // Values are overwritten in place at their own length and the option part stays: "-Psecret1"
    // keeps "-P" and gets seven x, "s3" becomes "xx".
    EXPECT_EQ(fake.words(), (std::vector<std::string>{"quorvadm", "connect", "--client-id", "agent", "-Pxxxxxxx", "-s",
                                                      "xxxxxxx", "--sudo-password=xx", "-H", "host"}));
    // The parsed values are unharmed.
    EXPECT_EQ(args.text("password"), "secret1");
    EXPECT_EQ(args.text("sudo_password"), "s3");

    // Covers a positional password after "--", an abbreviated long option and further commands. No
    // option or command name here contains "pw", so finding it means that a value survived.
    for (const std::vector<std::string>& line :
         {std::vector<std::string>{"quorvadm", "set-sudo-password", "--", "-pw"},
          {"quorvadm", "server", "add", "--name", "a", "-H", "h", "-u", "u", "--password", "pw", "--sudo-p=pw2"},
          {"quorvadm", "save-config", "-H", "h", "-u", "u", "-P", "pw"}}) {
        FakeArgv other(line);
        parse_and_wipe(other);
        for (const auto& word : other.words()) EXPECT_EQ(word.find("pw"), std::string::npos) << word;
    }
}

}  // namespace
}  // namespace quorvane::quorvadm

namespace quorvane::quorvadm {
namespace {

TEST_F(Entry, AFailedWriteToStandardOutputIsAFailure) {
    for (const char* args : {"--help", "--version", "--exit-codes", ""}) {
        SCOPED_TRACE(args);
        // The word after the script becomes $0, so the path needs no escaping, and exec makes the
        // shell's exit status that of quorvadm. Writes to /dev/full fail with ENOSPC, which
        // buffered output may meet only when it is flushed.
        const ProcessResult r = run_process(
            {"/bin/sh", "-c", std::string("exec \"$0\" ") + args + " > /dev/full", QUORVADM_PATH},
            {.timeout = std::chrono::seconds(20), .cwd = testing::test_home().string()});
        // The status and the line of the other programs.
        EXPECT_EQ(r.exit_code, 74);
        EXPECT_EQ(r.err, "Error: cannot write standard output: No space left on device.\n");
    }
}

// Both streams into one pipe, where standard output is fully buffered: each
// line keeps its place against the lines of the other stream.
TEST_F(Entry, LinesOfBothStreamsKeepTheirOrderInOnePipe) {
    const struct {
        std::string args, merged;
        int status;
    } cases[] = {
        {"restart-daemon", "Stopping daemon...\nError: Could not find daemon PID. Is the daemon running?\n", 1},
        {"--daemon-port 19999 server list",
         "Connecting to daemon at 127.0.0.1:19999\nNo server profiles configured.\n"
         "Add one with: quorvadm server add --name NAME -H HOST -u USER -P PASS\n",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        // With 2>&1 both streams share the pipe captured as r.out. Standard output left in its
        // buffer while an error line is written would appear too late and break the comparison.
        const ProcessResult r = run_process({"/bin/sh", "-c", "exec \"$0\" " + c.args + " 2>&1", QUORVADM_PATH},
                                            {.timeout = std::chrono::seconds(20), .cwd = testing::test_home().string()});
        EXPECT_EQ(r.exit_code, c.status);
        EXPECT_EQ(r.out, c.merged);
    }
}

TEST_F(Entry, ArgumentBytesThatAreNotUtf8AreShownAsQuestionMarks) {
    // Each invalid byte becomes one question mark, while the valid two-byte sequence c3 a9 passes
    // through unchanged.
    const ProcessResult r = run_quorvadm({"ping", "n\xff\xfe" "w\xc3\xa9"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("quorvadm ping: error: unrecognized arguments: n??w\xc3\xa9\n"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace quorvane::quorvadm
