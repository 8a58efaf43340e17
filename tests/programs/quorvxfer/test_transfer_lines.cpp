// The real quorvxfer binary against the scripted fake daemon: the lines an
// upload and a download announce themselves with show their paths escaped,
// as the error lines do, so a name from a listing cannot drive the terminal.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "fake_daemon.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/base/process.hpp"
#include "quorvane/config/config.hpp"
#include "test_home.hpp"

namespace quorvane::quorvxfer {
namespace {

using testing::FakeAnswer;
using testing::FakeDaemon;
namespace fs = std::filesystem;

// The reply's own paths are plain and fixed, so hostile bytes found in the output can only stem
// from the words on the command line. With verified true the run is to end with status 0.
Json complete(const char* direction) {
    return Json{{"type", "transfer_complete"}, {"direction", direction}, {"local_path", "/l"},
                {"remote_path", "/r"},         {"bytes", 5},             {"checksum", std::string(64, 'a')},
                {"verified", true}};
}

TEST(TransferLines, PathsInTheAnnouncementsAreEscaped) {
    const fs::path work = quorvane::testing::test_home() / "xfer-lines";
    fs::remove_all(work);
    fs::create_directories(work);
    FakeDaemon fake;
    fake.on("upload", FakeAnswer{{complete("upload")}}).on("download", FakeAnswer{{complete("download")}});
    // None of these holds a slash or a NUL, so each can stand in a file name. The cases below pick
    // from them by index.
    const std::string hostile[] = {"\x1b[2J", "\x07", "\xe2\x80\xae", "\r"};  // ESC, BEL, U+202E, CR
    const std::string local_name = "up" + hostile[0] + hostile[3] + ".txt";
    // The run's working folder is work, so the relative name in the upload's words finds this
    // file.
    std::ofstream(work / local_name, std::ios::binary) << "hello";
    const std::string remote = "/srv/" + hostile[1] + hostile[2] + "x" + hostile[0];
    const struct {
        const char* what;
        std::vector<std::string> words;
        const char* announced;
    } cases[] = {
        {"upload", {"upload", local_name, remote}, "Uploading "},
        {"download", {"download", remote, "down" + hostile[2] + ".txt"}, "Downloading "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args{QUORVXFER_PATH, "--client-id", "agent-1"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        const ProcessResult r = run_process(args, {.timeout = std::chrono::seconds(30), .cwd = work.string()});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const auto line_at = r.err.find(c.announced);
        ASSERT_NE(line_at, std::string::npos) << r.err;
        // Only a line feed ends the cut, so a raw carriage return would still be inside the line
        // and be found. Without a line feed the count overshoots and substr stops at the end of
        // the text.
        const std::string line = r.err.substr(line_at, r.err.find('\n', line_at) - line_at);
        // The upload's two paths carry all four sequences between them; the download's carry no
        // carriage return.
        for (const std::string& h : hostile) EXPECT_EQ(line.find(h), std::string::npos) << line;
        // Keeps the checks above from passing on an announcement that left the path out.
        EXPECT_NE(line.find("/srv/"), std::string::npos) << line;
    }
    std::error_code ec;
    fs::remove_all(work, ec);
    fs::remove_all(config::CONFIG_DIR(), ec);
}

}  // namespace
}  // namespace quorvane::quorvxfer
