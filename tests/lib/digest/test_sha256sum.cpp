/*
 * Checks how a path becomes a sha256sum command for a remote login shell, and how the digest is
 * read back from what that command prints. The script form quotes the path, the command form wraps
 * the script with remote_sh_line, and the parser turns output text into a lower-case digest or
 * nothing. The last test joins these steps: it runs the command under real shells on awkward file
 * names and parses the output.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "quorvane/base/process.hpp"
#include "quorvane/base/shell.hpp"
#include "quorvane/digest/sha256sum.hpp"
#include "test_home.hpp"

using namespace quorvane;
namespace fs = std::filesystem;

namespace {
const std::string ABC = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string ABC_UPPER = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
}  // namespace

TEST(Sha256sumScript, QuotesThePathAsOneOperandThatNoToolReadsAsAnOption) {
    // Backslash and ! stand outside the single quotes, since fish reads a backslash inside them as
    // an escape and csh expands ! even there. The ./ keeps a leading dash from being an option,
    // and the '' keeps an empty path an operand, without which sha256sum would read its standard
    // input.
    const struct {
        std::string path;
        std::string command;
    } cases[] = {
        {"/srv/pass", "sha256sum /srv/pass"},
        {"/srv/it's.cfg", R"(sha256sum '/srv/it'"'"'s.cfg')"},
        {"-odd name", "sha256sum './-odd name'"},
        {"/srv/back\\slash", R"(sha256sum '/srv/back'\\'slash')"},
        {"/srv/bang!", R"(sha256sum '/srv/bang'\!)"},
        {"", "sha256sum ''"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(digest::sha256sum_script(c.path), c.command) << c.path;
        EXPECT_EQ(digest::sha256sum_command(c.path), remote_sh_line(c.command)) << c.path;
    }
}

TEST(Sha256Digest, OnlySixtyFourHexDigitsAloneAreADigest) {
    const std::string hex = ABC;
    // Blanks around the text and one leading backslash are dropped; what is left must be exactly
    // 64 hex digits.
    const struct {
        std::string text;
        std::optional<std::string> digest;
    } cases[] = {
        {hex, hex},
        {hex + "\n", hex},
        {"  " + hex + " \r\n", hex},
        {"\\" + hex + "\n", hex},  // sha256sum's mark for an odd name
        {ABC_UPPER + "\r\n", hex},   // upper case is read and written lower
        {"Ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015aD", hex},
        {"", std::nullopt},
        {" \n", std::nullopt},
        {"\\", std::nullopt},
        {"\\\\" + hex, std::nullopt},
        {hex.substr(1), std::nullopt},  // 63
        {hex + "0", std::nullopt},      // 65
        {hex + "xyz", std::nullopt},
        {hex + "  /srv/file", std::nullopt},  // a digest with more after it
        {hex.substr(0, 63) + "g", std::nullopt},
        {std::string(64, 'g'), std::nullopt},
        {"sha256sum: x: No such file or directory", std::nullopt},
        {"\x1b]0;owned\x07", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(digest::parse_sha256_digest(c.text), c.digest) << c.text;
}

TEST(Sha256Digest, HexWordTakesEitherCaseAndNothingElse) {
    EXPECT_TRUE(digest::is_sha256_hex(ABC));
    EXPECT_TRUE(digest::is_sha256_hex(ABC_UPPER));
    // Nothing is trimmed here, unlike in the parser: the words with a leading blank or a final
    // newline are 64 characters long and still fail.
    for (const std::string& word : {std::string(), ABC.substr(1), ABC + "a", " " + ABC.substr(1), "\\" + ABC,
                                   ABC.substr(0, 63) + "g", ABC.substr(0, 63) + "\n"})
        EXPECT_FALSE(digest::is_sha256_hex(word)) << word;
}

// The command as a server's login shell runs it (sshd runs SHELL -c
// COMMAND), on names that try to break out, in every shell installed here.
TEST(Sha256sumCommand, RunsUnderEveryLoginShellAndItsDigestReadsBack) {
    const fs::path dir = quorvane::testing::test_home() / "sha256sum-run";
    fs::create_directories(dir);
    const std::vector<std::string> names = {"it's", "-rf", "a b", "$(touch pwned)", "back\\slash", "trail\\", "x!y",
                                            "=ls", "%self", "~x", "`id`", "a\\'b!c", "*", "{a,b}", "new\nline",
                                            "x\ntouch pwned;", "cr\rx", "tab\tx", " lead", "bad\xff"};
    for (const std::string& name : names) std::ofstream(dir / name, std::ios::binary) << "abc";
    int shells_found = 0;
    for (const char* shell : {"/bin/sh", "/bin/dash", "/bin/bash", "/usr/bin/zsh", "/usr/bin/fish", "/usr/bin/tcsh",
                              "/bin/bsd-csh"}) {
        if (::access(shell, X_OK) != 0) continue;
        ++shells_found;
        for (const std::string& name : names) {
            SCOPED_TRACE(std::string(shell) + ": " + name);
            // The names are relative, so the working directory must be dir; a touch that broke out
            // would also leave its file there, where the checks below look.
            const auto r = run_process({shell, "-c", digest::sha256sum_command(name)}, {.cwd = dir.string()});
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(r.err, "");
            // "<digest>  <name>": the digest is its first word.
            EXPECT_EQ(digest::parse_sha256_digest(r.out.substr(0, r.out.find(' '))), ABC) << r.out;
        }
    }
    EXPECT_GT(shells_found, 1);
    EXPECT_FALSE(fs::exists(dir / "pwned"));
    // The name left behind if a shell split at the newline but took the semicolon as part of the
    // word.
    EXPECT_FALSE(fs::exists(dir / "pwned;"));
    fs::remove_all(dir);
}
