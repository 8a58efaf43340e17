// The three programs as real binaries, against the real daemon and a real
// sshd, started with a standard descriptor closed, and quorvadm's output into
// a pipe that is non-blocking, full, gone or failing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "client_end_to_end.hpp"
#include "process_table.hpp"
#include "quorvane/base/process.hpp"
#include "quorvane/base/unique_fd.hpp"
#include "test_home.hpp"

namespace quorvane::client {
namespace {

namespace fs = std::filesystem;
using testing::ChildOutcome;
using testing::ChildProcess;
using testing::ChildStream;
using testing::ChildStreams;
using testing::eventually;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class StandardStreams : public testing::ClientEndToEnd {
protected:
    static void SetUpTestSuite() {
        if (!start_daemon()) return;
        add_profile("box");
    }
    static void TearDownTestSuite() { stop_daemon(); }
};

// Each program with one of its standard descriptors closed: nothing it opens
// takes the number; what it must write there ends it with 74 and a line on
// standard error where there is one; a command it leaves is stopped.
TEST_F(StandardStreams, AClosedStandardDescriptorIsNeverTakenAndOutputMeantForItEndsWith74) {
    const fs::path dir = fresh_test_dir("quorvane-closed-fd");
    ::chown(dir.c_str(), sshd_->uid(), static_cast<gid_t>(-1));
    const fs::path remote = dir / "remote.txt";
    {
        std::ofstream(remote) << "payload\n";
    }
    ::chown(remote.c_str(), sshd_->uid(), static_cast<gid_t>(-1));
    const std::string closed_line = "Error: cannot write standard output: it is closed.\n";

    enum class Program { quorvadm,
                         quorvrun,
                         quorvxfer };
    struct Row {
        Program program;
        int closed;
        int status;
        const char* err_end;  // what standard error ends with, when it is open
        bool runs;            // the command, or the transfer, does its work
    };
    const std::vector<Row> rows = {
        {Program::quorvrun, 0, 0, "", true},
        {Program::quorvrun, 1, 74, closed_line.c_str(), false},
        // The connect step's line has nowhere to go: nothing runs.
        {Program::quorvrun, 2, 74, "", false},
        {Program::quorvxfer, 0, 0, "", true},
        // The file lands and is verified; only its report is lost, and said so.
        {Program::quorvxfer, 1, 74, "", true},
        {Program::quorvxfer, 2, 74, "", false},
        {Program::quorvadm, 0, 0, "", true},
        {Program::quorvadm, 1, 74, closed_line.c_str(), true},
        // status writes nothing to standard error.
        {Program::quorvadm, 2, 0, "", true},
    };
    int n = 0;
    for (const Row& row : rows) {
        ++n;
        const char* name = row.program == Program::quorvadm   ? "quorvadm"
                           : row.program == Program::quorvrun ? "quorvrun"
                                                              : "quorvxfer";
        SCOPED_TRACE(std::string(name) + " with descriptor " + std::to_string(row.closed) + " closed");
        // A sleep of a length no other process has, to find it in the process table.
        const std::string pause = "600." + std::to_string(::getpid() % 100000) + std::to_string(n);
        const fs::path mark = dir / ("mark-" + std::to_string(n));
        const fs::path local = dir / ("local-" + std::to_string(n) + ".txt");
        std::vector<std::string> words;
        if (row.program == Program::quorvrun)
            words = {QUORVRUN_PATH, "echo one; sleep " + pause + "; touch " + mark.string(), "--client-id", "fd",
                     "--server", "box"};
        if (row.program == Program::quorvrun && row.runs)
            words[1] = "echo one; touch " + mark.string();
        if (row.program == Program::quorvxfer)
            words = {QUORVXFER_PATH, "--client-id", "fd", "--server", "box", "download", remote.string(),
                     local.string()};
        if (row.program == Program::quorvadm) words = {QUORVADM_PATH, "status"};

        ChildStreams streams{.in = ChildStream::null(),
                             .out = ChildStream::file_at((dir / "out").string()),
                             .err = ChildStream::file_at((dir / "err").string())};
        (row.closed == 0 ? streams.in : row.closed == 1 ? streams.out
                                                        : streams.err) = ChildStream::closed();
        ChildProcess child(words, streams);
        const ChildOutcome done = child.finish();
        EXPECT_EQ(done.status, row.status) << done.err;
        if (row.closed != 2) {
            EXPECT_TRUE(done.err.ends_with(row.err_end)) << done.err;
        }
        if (row.closed != 1 && row.status == 0 && row.program != Program::quorvxfer) {
            EXPECT_NE(done.out, "");
        }

        if (row.program == Program::quorvrun) {
            if (row.runs) {
                EXPECT_EQ(done.out, "one\r\n");
                EXPECT_TRUE(fs::exists(mark));
                continue;
            }
            // The daemon stopped the command when quorvrun went: its sleep ends, its next step never runs.
            const std::string sleep_line = std::string("sleep") + '\0' + pause + '\0';
            EXPECT_TRUE(eventually([&] {
                const auto lines = testing::process_lines();
                return std::none_of(lines.begin(), lines.end(),
                                    [&](const auto& p) { return p.cmdline == sleep_line; });
            },
                                   std::chrono::seconds(60)));
            EXPECT_FALSE(fs::exists(mark));
        }
        if (row.program == Program::quorvxfer) {
            EXPECT_EQ(fs::exists(local) ? read_file(local) : "", row.runs ? "payload\n" : "");
            if (row.closed == 0) {
                EXPECT_FALSE(testing::record_of(done.out).is_null()) << done.out;
            }
            if (row.closed == 1) {
                EXPECT_NE(done.err.find("Error: cannot write standard output: it is closed; the download itself "
                                        "landed and was verified (sha256:"),
                          std::string::npos)
                    << done.err;
            }
        }
        if (row.program == Program::quorvadm && row.closed == 2) {
            EXPECT_NE(done.out.find("box"), std::string::npos) << done.out;
        }
    }
    fs::remove_all(dir);
}

// quorvadm's output into a pipe a parent left non-blocking, shrunk to one
// page and read only once it is full, arrives whole; a reader gone ends it
// with 141 and nothing said, a failing stream with 74 and the failure named.
TEST_F(StandardStreams, QuorvadmWritesWholeIntoANonBlockingPipeAndEndsAsTheOtherPrograms) {
    const ProcessResult plain = run_process({QUORVADM_PATH, "--help-ai"}, {.timeout = std::chrono::seconds(60)});
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    ASSERT_GT(plain.out.size(), 8192u);
    const fs::path dir = fresh_test_dir("quorvane-adm-pipe");

    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ASSERT_GE(::fcntl(ends[1], F_SETPIPE_SZ, 4096), 4096);
    ASSERT_EQ(::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK), 0);
    ChildProcess run({QUORVADM_PATH, "--help-ai"}, ChildStreams{.in = ChildStream::null(),
                                                                .out = ChildStream::descriptor_of(ends[1]),
                                                                .err = ChildStream::file_at((dir / "err").string())});
    // A copy of the writing end asks whether the pipe has room, without writing.
    UniqueFd room(::dup(ends[1]));
    ::close(ends[1]);
    ASSERT_TRUE(eventually([&] {
        pollfd ask{.fd = room.get(), .events = POLLOUT, .revents = 0};
        return ::poll(&ask, 1, 0) == 0;
    },
                           std::chrono::seconds(60)))
        << "the pipe filled";
    room.reset();
    std::string got;
    char buffer[4096];
    for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        ASSERT_GT(n, 0) << std::strerror(errno);
        got.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(ends[0]);
    const ChildOutcome done = run.finish();
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(got, plain.out);

    // A pipe whose reader has gone.
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[0]);
    ChildProcess gone({QUORVADM_PATH, "--help-ai"},
                      ChildStreams{.in = ChildStream::null(), .out = ChildStream::descriptor_of(ends[1]), .err = ChildStream::file_at((dir / "err").string())});
    ::close(ends[1]);
    const ChildOutcome gone_done = gone.finish();
    EXPECT_EQ(gone_done.status, 141);
    EXPECT_EQ(gone_done.err, "");

    // As a descriptor: /dev/full read back as a file never ends.
    const UniqueFd dev_full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(dev_full);
    ChildProcess full({QUORVADM_PATH, "--help-ai"},
                      ChildStreams{.in = ChildStream::null(), .out = ChildStream::descriptor_of(dev_full.get()), .err = ChildStream::file_at((dir / "err").string())});
    const ChildOutcome full_done = full.finish();
    EXPECT_EQ(full_done.status, 74);
    EXPECT_EQ(full_done.err, "Error: cannot write standard output: No space left on device.\n");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace quorvane::client
