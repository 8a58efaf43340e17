/*
 * Checks how environment variables are read from JSON files and put into the process environment.
 * load_env_file turns a file into ordered name and text pairs and answers bad input with an empty
 * result and at most one warning; inject_env combines the automatic file, a named file and --env
 * entries, with later sources winning. The tests compare returned pairs, captured log records,
 * captured standard error and the real environment. Injected variables outlive the test that set
 * them, so names must not clash between tests that run in one process.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "quorvane/base/log.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/startup/startup.hpp"
#include "test_home.hpp"
#include "unprivileged.hpp"

using namespace quorvane;
using namespace quorvane::startup;

namespace {

// SetUp clears the config and work directories but unsets no variables. Values left by an earlier
// test remain visible, and NamesTheSystemRefusesAreSkipped relies on nothing having set a variable
// called A.
class EnvInjectTest : public ::testing::Test {
protected:
    fs::path dir = quorvane::testing::test_home() / "work";

    void SetUp() override {
        fs::remove_all(config::CONFIG_DIR());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    fs::path write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // Runs inject_env and returns what it wrote to standard error.
    template <typename Args>
    std::string inject(const Args& args, const std::optional<std::string>& env_file) {
        ::testing::internal::CaptureStderr();
        // Fetching the text also ends the capture, so each call to inject returns only its own
        // output.
        inject_env(args, env_file);
        return ::testing::internal::GetCapturedStderr();
    }
};

// Keeps an unset variable (nullopt) apart from one set to an empty text, a difference getenv shows
// only through its null pointer.
std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

}  // namespace

TEST_F(EnvInjectTest, ValuesBecomeTextInFileOrder) {
    const auto path = write(dir / "vars.json", R"({
        "DEBUG": true, "LEVEL": 3, "RATIO": 0.5, "OPT": null, "LIST": [1, "a"],
        "BIG": 123456789012345678901234567890, "NEG": -12, "MZ": -0, "FZ": -0.0,
        "E2": 1e2, "SMALL": 1.5e-5, "HUGE": 1e16, "TINY": 0.0001,
        "NEST": {"k": ["x", null, false, "it's"]}, "TEXT": "caf\u00e9 \"q\"",
        "DUP": "first", "LAST": "z", "DUP": "second"})");
    // Values that are not strings are written in Python's notation: true becomes True, null
    // becomes None, and a nested text is put in double quotes when it holds an apostrophe. The
    // integer -0 loses its sign while the float -0.0 keeps it, and 1e2 stays a float as 100.0. BIG
    // fits neither 64 bits nor a double, so its digits must be carried over unchanged. The order
    // counts too: DUP keeps its first place, before LAST, but takes its second value.
    const EnvMap expected = {
        {"DEBUG", "True"}, {"LEVEL", "3"}, {"RATIO", "0.5"}, {"OPT", "None"}, {"LIST", "[1, 'a']"},
        {"BIG", "123456789012345678901234567890"}, {"NEG", "-12"}, {"MZ", "0"}, {"FZ", "-0.0"},
        {"E2", "100.0"}, {"SMALL", "1.5e-05"}, {"HUGE", "1e+16"}, {"TINY", "0.0001"},
        {"NEST", "{'k': ['x', None, False, \"it's\"]}"}, {"TEXT", "caf\xc3\xa9 \"q\""},
        {"DUP", "second"}, {"LAST", "z"}};
    EXPECT_EQ(load_env_file(path), expected);
}

TEST_F(EnvInjectTest, BadFilesGiveNothingWithAWarning) {
    ASSERT_EQ(::chdir(dir.c_str()), 0);
    struct Case {
        std::string content;
        std::string warning;  // "" for none
    };
    // There are two kinds of warning: the file could not be read or parsed, or it was valid JSON
    // with something other than an object at the top.
    const std::string failed = "Failed to read env file vars.json: ";
    const std::string kind = "env file vars.json: expected JSON object, got ";
    // Columns count from 1 and positions from 0. In {"A": 1} {} the second object starts at column
    // 10. For the nesting limit the outer object is level 1 and its first bracket, at position 6,
    // is level 2, so level 513 is reached at 6 + 511 = 517; with brackets alone it is reached at
    // position 512. The NUL case passes the length 15 (10 + 1 + 4) because a plain literal would
    // end at the NUL.
    const Case cases[] = {
        {"[1, 2]", kind + "list"},
        {"\"x\"", kind + "str"},
        {"7", kind + "int"},
        {"7.5", kind + "float"},
        {"true", kind + "bool"},
        {"null", kind + "NoneType"},
        {"{}", ""},
        // The cause in plain words: never the JSON reader's codes or an
        // excerpt of the file, which may hold a secret.
        {"", failed + "not valid JSON at line 1, column 1"},
        {"\xEF\xBB\xBF{\"A\": \"1\"}", failed + "unexpected UTF-8 byte-order mark"},
        {"{\"A\": \"\xff\"}", failed + "not valid UTF-8"},
        {"{\"A\": 1} {}", failed + "not valid JSON at line 1, column 10"},
        {"{\"A\": ", failed + "not valid JSON at line 1, column 7"},
        {"{\"TOKEN\": \"s3cret\",\n \"B\": x}", failed + "not valid JSON at line 2, column 7"},
        // Each once crashed the start of every command or loaded as good.
        {"{\"A\": " + std::string(100000, '[') + std::string(100000, ']') + "}",
         failed + "not valid JSON: nesting deeper than 512 levels at position 517"},
        {std::string(100000, '['), failed + "not valid JSON: nesting deeper than 512 levels at position 512"},
        {std::string("{\"A\": \"1\"}\0junk", 15), failed + "not valid JSON: NUL byte at position 10"},
        {"{\"A\": 1e400}", failed + "not valid JSON"},
    };
    for (const auto& c : cases) {
        write(dir / "vars.json", c.content);
        LogCapture capture;
        // Called with ./vars.json while the expected texts say vars.json, so the leading ./ must
        // not appear in the warning.
        EXPECT_TRUE(load_env_file("./vars.json").empty()) << c.content;
        const auto warnings = capture.messages(LogLevel::warning, "quorvane.startup");
        if (c.warning.empty()) {
            EXPECT_TRUE(warnings.empty()) << c.content;
        } else {
            EXPECT_EQ(warnings, std::vector<std::string>{c.warning}) << c.content;
        }
    }
    // Missing, a directory, a FIFO: quietly nothing.
    LogCapture capture;
    // Opening a FIFO for reading normally blocks until a writer appears. There is none here, so a
    // loader that simply opened the path would hang the test.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    for (const char* name : {"missing.json", ".", "fifo"}) EXPECT_TRUE(load_env_file(dir / name).empty());
    EXPECT_TRUE(capture.records().empty());
}

TEST_F(EnvInjectTest, NestingWithinTheBoundIsShownWhole) {
    // The object is level 1 and the 511 brackets bring it to 512, exactly the limit. One more
    // bracket would be refused.
    write(dir / "vars.json", "{\"A\": " + std::string(511, '[') + std::string(511, ']') + ", \"B\": {\"k\": [1]}}");
    const auto vars = load_env_file(dir / "vars.json");
    // Has to stop the test on failure, since the next lines index both entries.
    ASSERT_EQ(vars.size(), 2u);
    EXPECT_EQ(vars[0].second, std::string(511, '[') + std::string(511, ']'));
    EXPECT_EQ(vars[1].second, "{'k': [1]}");
}

TEST_F(EnvInjectTest, UnreadableFileIsAReadWarning) {
    const auto path = write(dir / "secret.json", R"({"A": "1"})");
    ::chmod(path.c_str(), 0);
    ::chmod(quorvane::testing::test_home().c_str(), 0755);
    ::chmod(dir.c_str(), 0755);
    // The capture is made inside the callback and only a number comes back: 1 when something was
    // loaded, 2 when the warning is not the expected one. The file has mode 0 and the directories
    // are opened, so that it is the read that gets refused.
    const int rc = quorvane::testing::run_unprivileged([&] {
        LogCapture capture;
        if (!load_env_file(path).empty()) return 1;
        const auto w = capture.messages(LogLevel::warning, "quorvane.startup");
        // rfind with start position 0 can match only at the beginning, so this tests for a prefix.
        return w.size() == 1 && w[0].rfind("Failed to read env file " + path.string() + ": ", 0) == 0 &&
                       w[0].find("Permission denied") != std::string::npos
                   ? 0
                   : 2;
    });
    if (rc == -1) GTEST_SKIP() << "needs root to switch to an unprivileged user";
    EXPECT_EQ(rc, 0);
}

TEST_F(EnvInjectTest, LaterSourcesWin) {
    write(ENV_FILE(), R"({"QV_A": "1", "QV_B": 1})");
    const auto file = write(dir / "vars.json", R"({"QV_A": 3, "QV_C": "3"})");
    // QV_A is in both files and the named one wins with 3. QV_B comes from the automatic file
    // alone, where the number 1 becomes the text 1.
    EXPECT_EQ(inject(std::vector<KeyValue>{}, file.string()), "");
    EXPECT_EQ(env_value("QV_A"), "3");
    EXPECT_EQ(env_value("QV_B"), "1");
    EXPECT_EQ(env_value("QV_C"), "3");

    ::setenv("QV_C", "inherited", 1);
    LogCapture capture;
    // The automatic file offers 1 for QV_A again, then the two pairs offer 2 and the long text;
    // the last one stands. It also replaces the 3 left in the environment by the first call.
    EXPECT_EQ(inject(std::vector<KeyValue>{{"QV_A", "2"}, {"QV_A", "value-never-logged"}}, std::nullopt), "");
    EXPECT_EQ(env_value("QV_A"), "value-never-logged");
    EXPECT_EQ(env_value("QV_C"), "inherited");  // the --env-file file was not named this time
    EXPECT_TRUE(capture.contains(LogLevel::debug, "Auto-loaded 2 env vars from " + ENV_FILE().string()));
    EXPECT_TRUE(capture.contains(LogLevel::debug, "Set env var from --env: QV_A"));
    // Goes through the records of every level, since debug lines may name a variable but must not
    // show its value.
    for (const auto& r : capture.records())
        EXPECT_EQ(r.message.find("value-never-logged"), std::string::npos) << r.message;
}

TEST_F(EnvInjectTest, EnvFileWarnings) {
    write(dir / "empty.json", "");
    struct Case {
        std::optional<std::string> env_file;
        std::string stderr_text;
        std::size_t logged_warnings;
    };
    // An empty path counts as not given. A directory is reported as not found, and the path is
    // printed as typed: the trailing slash stays and ~ is not expanded.
    const Case cases[] = {
        {std::nullopt, "", 0},
        {"", "", 0},
        {(dir / "missing.json").string(), "Warning: env file not found: " + (dir / "missing.json").string() + "\n", 0},
        {dir.string() + "/", "Warning: env file not found: " + dir.string() + "/\n", 0},
        {"~/vars.json", "Warning: env file not found: ~/vars.json\n", 0},
        {(dir / "empty.json").string(), "", 1},  // the read warning, no "not found" line
    };
    for (const auto& c : cases) {
        LogCapture capture;
        const std::string err = inject(std::vector<KeyValue>{}, c.env_file);
        const auto logged = capture.messages(LogLevel::warning);
        // Stops the test on a wrong count, because logged[0] is read next.
        ASSERT_EQ(logged.size(), c.logged_warnings);
        // Logged warnings reach standard error as bare text too.
        EXPECT_EQ(err, c.logged_warnings ? logged[0] + "\n" : c.stderr_text);
    }
    // A relative path counts from the working directory.
    write(dir / "rel.json", R"({"QV_REL": "yes"})");
    ASSERT_EQ(::chdir(dir.c_str()), 0);
    EXPECT_EQ(inject(std::vector<KeyValue>{}, "rel.json"), "");
    EXPECT_EQ(env_value("QV_REL"), "yes");
}

TEST_F(EnvInjectTest, EntriesAreCheckedOneByOne) {
    // An entry may be a KEY=VALUE text, a ready pair or a JSON value. A JSON string is split like
    // a plain text, at the first equals sign, so QV_S=b=c gives b=c. A JSON array counts as a pair
    // only with two elements, and its number 3 becomes text. An empty value is accepted, an empty
    // key is not.
    const std::vector<EnvEntry> entries = {
        std::string("QV_X=1"), std::string("bad"), KeyValue{"QV_Y", "2"}, std::string("=x"),
        Json(5),               Json::array({"QV_J", 3}), Json("QV_S=b=c"), std::string("QV_E="),
        Json::array({1, 2, 3}),
    };
    // The warnings come in the order of the entries, and a bad entry does not keep later good ones
    // from being set.
    EXPECT_EQ(inject(entries, std::nullopt),
              "Warning: ignoring malformed --env value (expected KEY=VALUE): 'bad'\n"
              "Warning: ignoring --env with empty key: '=x'\n"
              "Warning: ignoring --env of unexpected type: int\n"
              "Warning: ignoring --env of unexpected type: list\n");
    EXPECT_EQ(env_value("QV_X"), "1");
    EXPECT_EQ(env_value("QV_Y"), "2");
    EXPECT_EQ(env_value("QV_J"), "3");
    EXPECT_EQ(env_value("QV_S"), "b=c");
    EXPECT_EQ(env_value("QV_E"), "");
}

TEST_F(EnvInjectTest, NamesTheSystemRefusesAreSkipped) {
    // setenv refuses an empty name and a name with an equals sign. A NUL inside a value would cut
    // it to "a" when passed as a C string, so that variable must stay unset. Each of the three
    // gives one warning, and QV_OK after them is still set.
    write(ENV_FILE(), R"({"": "x", "A=B": "y", "QV_NUL": "a\u0000b", "QV_OK": "z"})");
    LogCapture capture;
    inject(std::vector<KeyValue>{}, std::nullopt);
    EXPECT_EQ(env_value("QV_OK"), "z");
    // Guards against A=B being taken apart into a variable A with the value B=y.
    EXPECT_EQ(env_value("A"), std::nullopt);
    EXPECT_EQ(env_value("QV_NUL"), std::nullopt);
    EXPECT_EQ(capture.messages(LogLevel::warning, "quorvane.startup").size(), 3u);
}

TEST_F(EnvInjectTest, NothingToInjectChangesNothing) {
    const std::size_t before = [] {
        std::size_t n = 0;
        // environ is an array that ends with a null pointer, so counting it reveals an added or
        // removed variable without knowing its name.
        for (char** e = environ; *e; ++e) ++n;
        return n;
    }();
    LogCapture capture;
    EXPECT_EQ(inject(std::vector<EnvEntry>{}, std::nullopt), "");
    std::size_t after = 0;
    for (char** e = environ; *e; ++e) ++after;
    EXPECT_EQ(after, before);
    EXPECT_TRUE(capture.records().empty());
}
