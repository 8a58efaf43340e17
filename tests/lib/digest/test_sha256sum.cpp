#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "quorvane/base/process.hpp"
#include "quorvane/digest/sha256sum.hpp"
#include "test_home.hpp"

using namespace quorvane;
namespace fs = std::filesystem;

namespace {
const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kAbcUpper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
}  // namespace

TEST(Sha256sumCommand, QuotesThePathAsOneOperandThatNoToolReadsAsAnOption) {
    const struct {
        std::string path;
        std::string command;
    } cases[] = {
        {"/srv/pass", "sha256sum /srv/pass"},
        {"/srv/it's.cfg", R"(sha256sum '/srv/it'"'"'s.cfg')"},
        {"-odd name", "sha256sum './-odd name'"},
        {"/srv/back\\slash", "sha256sum '/srv/back\\slash'"},
        {"", "sha256sum ''"},
    };
    for (const auto& c : cases) EXPECT_EQ(digest::sha256sum_command(c.path), c.command) << c.path;
}

TEST(Sha256Digest, OnlySixtyFourHexDigitsAloneAreADigest) {
    const std::string hex = kAbc;
    const struct {
        std::string text;
        std::optional<std::string> digest;
    } cases[] = {
        {hex, hex},
        {hex + "\n", hex},
        {"  " + hex + " \r\n", hex},
        {"\\" + hex + "\n", hex},  // sha256sum's mark for an odd name
        {kAbcUpper + "\r\n", hex},   // upper case is read and written lower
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
    EXPECT_TRUE(digest::is_sha256_hex(kAbc));
    EXPECT_TRUE(digest::is_sha256_hex(kAbcUpper));
    for (const std::string& word : {std::string(), kAbc.substr(1), kAbc + "a", " " + kAbc.substr(1), "\\" + kAbc,
                                   kAbc.substr(0, 63) + "g", kAbc.substr(0, 63) + "\n"})
        EXPECT_FALSE(digest::is_sha256_hex(word)) << word;
}

// The command as a server's shell runs it, on names that try to break out.
TEST(Sha256sumCommand, RunsUnderShAndItsDigestReadsBack) {
    const fs::path dir = quorvane::testing::test_home() / "sha256sum-run";
    fs::create_directories(dir);
    for (const char* raw : {"it's", "-rf", "a b", "$(touch pwned)", "back\\slash", "new\nline"}) {
        const std::string name = raw;
        SCOPED_TRACE(name);
        std::ofstream(dir / name, std::ios::binary) << "abc";
        ProcessOptions options;
        options.cwd = dir.string();
        const auto r = run_process({"/bin/sh", "-c", digest::sha256sum_command(name)}, options);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // "<digest>  <name>": the digest is its first word.
        const auto blank = r.out.find(' ');
        ASSERT_NE(blank, std::string::npos) << r.out;
        EXPECT_EQ(digest::parse_sha256_digest(r.out.substr(0, blank)), kAbc) << r.out;
        fs::remove(dir / name);
    }
    EXPECT_FALSE(fs::exists(dir / "pwned"));
    fs::remove_all(dir);
}
