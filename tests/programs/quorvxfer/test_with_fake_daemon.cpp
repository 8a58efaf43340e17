// The real quorvxfer binary against the scripted fake daemon: the requests of
// every subcommand with their members in order, every reply kind as it is
// shown, the exit statuses, the byte-order-mark copy on every way out, and
// the deploy manifest under concurrent recordings.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fake_daemon.hpp"
#include "manual_lines.hpp"
#include "quorvane/base/exit.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/base/process.hpp"
#include "quorvane/config/config.hpp"
#include "quorvxfer.hpp"
#include "remote_line.hpp"
#include "test_files.hpp"
#include "test_home.hpp"
#include "whole_second_disk.hpp"

// POSIX leaves this declaration to the program. It stands outside the namespaces so that it names
// the C library's variable.
extern char** environ;

namespace quorvane::quorvxfer {
namespace {

using testing::FakeAnswer;
using testing::FakeDaemon;
namespace fs = std::filesystem;

// Lists the keys in iteration order. Json hands members back in the order they were put in or
// parsed, not sorted, and that is what lets the tests compare the order of a request's members on
// the wire.
std::vector<std::string> keys_of(const Json& message) {
    std::vector<std::string> keys;
    for (auto it = message.begin(); it != message.end(); ++it) keys.push_back(it.key());
    return keys;
}

using quorvane::testing::read_text;
using quorvane::testing::write_text;

// The default of 5 bytes is the length of "hello", which the tests upload. The paths /l and /r
// match no file used here, so a test can tell a path taken over from the reply from one the
// program put in itself.
Json complete(bool verified, const std::string& checksum = std::string(64, 'a'), long long bytes = 5) {
    return Json{{"type", "transfer_complete"}, {"direction", "upload"}, {"local_path", "/l"},
                {"remote_path", "/r"},         {"bytes", bytes},        {"checksum", checksum},
                {"verified", verified}};
}

// Gives each test a fresh work folder, which is both the working folder of the programs run and,
// through its tmp, their temporary folder. Relative names on a command line therefore resolve
// inside it, and whatever a run leaves behind can be counted.
class Fake : public ::testing::Test {
protected:
    // The removal first clears what a run that ended before its TearDown left. The tmp folder has
    // to exist before anything runs: the programs get it as TMPDIR, and copies_left would throw on
    // a missing folder.
    void SetUp() override {
        work_ = quorvane::testing::test_home() / "xfer-work";
        fs::remove_all(work_);
        fs::create_directories(work_ / "tmp");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(work_, ec);
        fs::remove_all(config::CONFIG_DIR(), ec);
    }

    // The inherited TMPDIR is dropped rather than followed by a second one, since a lookup may
    // stop at the first entry it meets. The new one is the last entry, and a test that wants
    // another temporary folder relies on that by overwriting vars.back().
    std::vector<std::string> env() const {
        std::vector<std::string> vars;
        for (char** e = environ; *e != nullptr; ++e)
            if (std::string_view(*e).rfind("TMPDIR=", 0) != 0) vars.emplace_back(*e);
        vars.push_back("TMPDIR=" + (work_ / "tmp").string());
        return vars;
    }

    // The client id is a global option, so it goes in front of the caller's words, which start
    // with the subcommand. A test about a missing client id has to call run_process itself.
    ProcessResult xfer(std::vector<std::string> args) const {
        args.insert(args.begin(), {QUORVXFER_PATH, "--client-id", "agent-1"});
        return run_process(args, {.timeout = std::chrono::seconds(30), .env = env(), .cwd = work_.string()});
    }

    // An upload left running, to be signalled.
    pid_t start_upload(const fs::path& local) const {
        // Spawned directly because the caller needs the process id while the program runs. The
        // child gets the test's own working folder and output, not work_, so local has to be an
        // absolute path.
        std::vector<std::string> words{QUORVXFER_PATH, "--client-id", "a", "upload", local.string(), "/x"};
        std::vector<char*> argv;
        // argv and envp hold bare pointers into words and vars. Both vectors have to stay alive
        // and unchanged until posix_spawn returns, and each pointer list has to end in a null.
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        auto vars = env();
        std::vector<char*> envp;
        for (auto& v : vars) envp.push_back(v.data());
        envp.push_back(nullptr);
        pid_t pid = -1;
        // A failed start gives -1. Callers must check for a positive id before they signal,
        // because kill with -1 reaches every process the test may signal.
        return ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) == 0 ? pid : -1;
    }

    // Counts by name prefix in the temporary folder itself. Each copy lies in a folder of its own
    // with that prefix, so a folder left behind counts even when the copy inside it is gone.
    std::size_t copies_left() const {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(work_ / "tmp"))
            if (e.path().filename().string().rfind("qorvit_nobom_", 0) == 0) ++n;
        return n;
    }

    // Overwrites an existing file of that name and keeps its mode. The stream is a temporary,
    // closed at the end of the statement, so the data is on file before the path is returned.
    // Folders in the name have to exist already: a failed open goes unreported.
    fs::path file(const std::string& name, const std::string& data) const {
        std::ofstream(work_ / name, std::ios::binary) << data;
        return work_ / name;
    }

    fs::path work_;
};

// One fake daemon answers each kind of request with success, and the test then reads back what the
// real binary sent. Members are compared as ordered lists, so a member that is added, dropped or
// moved fails here even if its value is right.
TEST_F(Fake, RequestsCarryTheirMembersInOrder) {
    FakeDaemon fake;
    fake.on("upload", FakeAnswer{{complete(true)}})
        .on("download", FakeAnswer{{complete(true)}})
        .on("sync", FakeAnswer{{Json{{"type", "sync_complete"}, {"report", Json::object()}}}});
    file("plain.txt", "hello");

    ProcessResult up = xfer({"upload", "plain.txt", "/srv/x.txt", "--resume", "--eol=on"});
    EXPECT_EQ(up.exit_code, 0) << up.err;
    Json u = fake.requests_of("upload").at(0);
    EXPECT_EQ(keys_of(u), (std::vector<std::string>{"type", "local_path", "remote_path", "resume", "eol", "client_id",
                                                    "server", "auth"}));
    // The command line said plain.txt. The daemon has a working folder of its own, so a relative
    // path would mean another file there.
    EXPECT_EQ(u["local_path"], (work_ / "plain.txt").string()) << "made absolute";
    EXPECT_EQ(u["remote_path"], "/srv/x.txt");
    EXPECT_EQ(u["resume"], true);
    EXPECT_EQ(u["eol"], "on");
    EXPECT_EQ(u["auth"], fake.secret());
    EXPECT_NE(up.err.find("Uploading " + (work_ / "plain.txt").string() + " → /srv/x.txt (5 B) [resume] [eol=on]\n"),
              std::string::npos) << up.err;

    // The caller's umask travels with a download and a sync: new files land under it.
    const mode_t saved_mask = ::umask(077);
    // The child inherits the mask set just before. The test never makes a folder sub, so
    // sub/../back.txt can only come out as back.txt by folding the path as text, without looking
    // at the disk.
    ProcessResult down = xfer({"download", "/srv/x.txt", "sub/../back.txt"});
    ::umask(027);
    // This run has a different mask from the download's, so a constant in the program could not
    // satisfy both checks.
    ProcessResult sync = xfer({"sync", ".", "/opt/app", "--direction", "download", "--dry-run", "--delete"});
    ::umask(saved_mask);
    // The mask belongs to the whole test process, so it is put back before the first assertion;
    // one that left the test early would otherwise pass the changed mask on to later tests.
    EXPECT_EQ(down.exit_code, 0) << down.err;
    Json d = fake.requests_of("download").at(0);
    EXPECT_EQ(keys_of(d), (std::vector<std::string>{"type", "remote_path", "local_path", "resume", "eol", "client_id",
                                                    "server", "auth", "umask"}));
    // JSON has no octal, so the mask travels as a plain number: 077 arrives as 63.
    EXPECT_EQ(d["umask"], 077);
    EXPECT_EQ(d["local_path"], (work_ / "back.txt").string());
    EXPECT_EQ(d["eol"], "auto");
    EXPECT_NE(down.err.find("Downloading /srv/x.txt → " + (work_ / "back.txt").string() + "\n"), std::string::npos);

    EXPECT_EQ(sync.exit_code, 0) << sync.err;
    Json s = fake.requests_of("sync").at(0);
    EXPECT_EQ(keys_of(s), (std::vector<std::string>{"type", "auth", "local_dir", "remote_dir", "direction", "delete",
                                                    "force", "dry_run", "checksum", "no_checksum", "excludes",
                                                    "client_id", "server", "umask"}));
    EXPECT_EQ(s["umask"], 027);
    // The dot became the working folder's own path, with no trailing dot or slash.
    EXPECT_EQ(s["local_dir"], work_.string());
    EXPECT_EQ(s["excludes"], Json::array()) << "never null";
    EXPECT_EQ(s["delete"], true);
    EXPECT_EQ(s["force"], false) << "the daemon judges --delete without --force";
    // The local folder stands first for either direction; the arrow alone turns round for a
    // download.
    EXPECT_NE(sync.err.find("Syncing " + work_.string() + " ← /opt/app [dry-run] [delete]\n"), std::string::npos);

    // A connect on the way waits for a link being reconnected one attempt at most.
    ProcessResult connected = xfer({"--connect", "download", "/srv/x.txt", "c.txt"});
    EXPECT_EQ(connected.exit_code, 0) << connected.err;
    const Json c = fake.requests_of("connect").at(0);
    EXPECT_EQ(c["reconnect_wait"], "attempt");
    EXPECT_FALSE(c.contains("timeout"));
}

// A daemon older than the umask field refuses it as unknown: the request
// goes once more without it, and that daemon lands files under its own
// user's mask. Any other refusal stands.
TEST_F(Fake, ADaemonThatKnowsNoUmaskGetsTheRequestAgainWithoutIt) {
    // Builds the handler of a daemon that refuses a request holding umask and accepts one without
    // it. The reply is captured by value because the handler outlives this call's parameter.
    const auto older = [](const Json& done) {
        return [done](const Json& request) {
            if (!request.contains("umask")) return FakeAnswer{{done}};
            const std::string type = request.value("type", "");
            return FakeAnswer{{Json{{"type", "error"},
                                    {"message", "Invalid " + type + " request: 'umask': Extra inputs are not permitted"}}}};
        };
    };
    {
        // The block ends this fake before the next one is started, so each run meets the daemon
        // meant for it.
        FakeDaemon fake;
        fake.on("download", older(complete(true)))
            .on("sync", older(Json{{"type", "sync_complete"}, {"report", Json::object()}}));
        ProcessResult down = xfer({"download", "/srv/x.txt", "x.txt"});
        EXPECT_EQ(down.exit_code, 0) << down.err;
        ProcessResult sync = xfer({"sync", ".", "/opt/app", "--direction", "download"});
        EXPECT_EQ(sync.exit_code, 0) << sync.err;
        for (const char* type : {"download", "sync"}) {
            SCOPED_TRACE(type);
            const auto sent = fake.requests_of(type);
            ASSERT_EQ(sent.size(), 2u);
            EXPECT_TRUE(sent[0].contains("umask"));
            // The second request has to be the first one minus umask and nothing else. Comparing
            // whole messages also catches a retry that rebuilt some other member differently.
            Json again = sent[0];
            again.erase("umask");
            EXPECT_EQ(sent[1], again);
        }
    }

    // The same refusal about another field. Sending again without umask could not cure it, so one
    // request and status 2 are expected; a retry on any "Extra inputs" message would show as a
    // second request.
    FakeDaemon other;
    other.on("download", FakeAnswer{{Json{{"type", "error"},
                                          {"message", "Invalid download request: 'eol': Extra inputs are not permitted"}}}});
    ProcessResult refused = xfer({"download", "/srv/x.txt", "x.txt"});
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_EQ(other.requests_of("download").size(), 1u);
}

// Each case scripts the daemon's whole answer and expects status 0 for a verified transfer, 1 for
// one whose checksum is not confirmed, and 2 for an error or a lost connection. A record goes to
// standard output for the first two and not for the third.
TEST_F(Fake, TransferRepliesAreShownAndDecideTheStatus) {
    // The figures are picked to read easily once formatted: 1572864 of 10485760 bytes shows as 1.5
    // MB / 10.0 MB, and the whole number 15 as 15.0%.
    const Json progress = {{"type", "transfer_progress"}, {"bytes_transferred", 1.5 * 1024 * 1024},
                           {"total_bytes", 10 * 1024 * 1024}, {"percent", 15}};
    // The err_part texts also pin down defaults. A completion with no verified member counts as a
    // mismatch, and one with no bytes as 0 B. The 19-character checksum of the verified case is
    // shown cut to its first 16, and the reconnected message between progress and completion
    // prints nothing.
    struct Case {
        const char* name;
        FakeAnswer answer;
        int status;
        std::string err_part;
        bool record;
    } cases[] = {
        {"verified", {{progress, FakeDaemon::of_type("reconnected"), complete(true, "0123456789abcdefXYZ")}}, 0,
         "\r  upload: 1.5 MB / 10.0 MB  (15.0%)\nTransfer complete: 5 B, checksum verified (sha256:0123456789abcdef...)\n",
         true},
        {"mismatch", {{complete(false)}}, 1, "\nWARNING: Transfer complete but checksum MISMATCH! (5 B transferred)\n",
         true},
        {"verified absent", {{Json{{"type", "transfer_complete"}}}}, 1, "MISMATCH! (0 B transferred)", true},
        // A resume that did not match: the bytes this run moved, not the file's size.
        {"mismatch after a resume",
         {{[] {
             // The file is 100 MiB and this run moved 70 MiB of it. 70 << 20 is 73400320 bytes,
             // shown as 70.0 MB, so a message built from bytes instead would say 100.0 MB.
             Json reply = complete(false, std::string(64, 'a'), 100 << 20);
             reply["bytes_transferred"] = 70 << 20;
             return reply;
         }()}},
         1, "MISMATCH! (70.0 MB transferred)", true},
        {"warning then error", {{FakeDaemon::of_type("warning"), FakeDaemon::of_type("error")}}, 2,
         "\nWarning: \n\nError: Unknown error\n", false},
        {"lost", {{progress}, true}, 2, "\nError: Connection to daemon lost during transfer.\n", false},
        {"error on lines", {{FakeDaemon::error("WARNING: \x1b[2Jchanged\nrun: x")}}, 2,
         "\nError: WARNING: \\x1b[2Jchanged\n  run: x\n", false},
    };
    file("plain.txt", "hello");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDaemon fake;
        fake.on("upload", c.answer);
        // Every case asks for a manifest, so that its absence after a failure says something.
        ProcessResult r = xfer({"upload", "plain.txt", "/srv/x.txt", "--manifest", "m.json"});
        EXPECT_EQ(r.exit_code, c.status) << r.err;
        EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
        if (c.record) {
            EXPECT_EQ(r.out.back(), '\n');
            // The first line feed is also the last character, so the record is one line that a
            // caller can read as such.
            EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
            // The 28 characters are the opening brace, the type member with a space after its
            // colon, and the value. They show that type leads the record.
            EXPECT_EQ(r.out.substr(0, 28), "{\"type\": \"transfer_complete\"");
        } else {
            EXPECT_EQ(r.out, "");
        }
        EXPECT_EQ(fs::exists(work_ / "m.json"), c.status == 0) << "only a verified upload is recorded";
        // Without this the manifest of one successful case would still be there for the next one's
        // check.
        fs::remove(work_ / "m.json");
    }
}

// Takes an upload through its possible endings, first by the daemon's answer and then by a signal,
// and looks each time for a copy left in the temporary folder.
TEST_F(Fake, TheByteOrderMarkCopyIsGoneOnEveryWayOut) {
    // The literal is split because a hex escape runs on as long as hex digits follow: written in
    // one piece, \xBF would swallow a, b and c.
    file("bom.txt", "\xEF\xBB\xBF" "abc");
    // The copy carries the file's bits (the upload hands them on); its folder keeps it the owner's.
    fs::permissions(work_ / "bom.txt", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                           fs::perms::others_read | fs::perms::owner_exec);
    struct Case {
        const char* name;
        FakeAnswer answer;
        int status;
    } cases[] = {
        {"verified", {{complete(true)}}, 0},
        {"mismatch", {{complete(false)}}, 1},
        {"error", {{FakeDaemon::error("boom")}}, 2},
        {"lost", {{}, true}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDaemon fake;
        // The copy lives only while the program waits for its answer, so its text and modes are
        // checked inside the handler. The path is kept outside for the checks after the run, when
        // the file itself is gone.
        std::string sent_copy;
        fake.on("upload", [&](const Json& request) {
            sent_copy = request["local_path"];
            EXPECT_EQ(read_text(sent_copy), "abc");
            EXPECT_EQ(fs::status(sent_copy).permissions(), fs::status(work_ / "bom.txt").permissions());
            // The file's mode here is 0744, which the copy repeats, so others could read the copy
            // by its own bits. The folder's 0700 is what shuts them out.
            EXPECT_EQ(fs::status(fs::path(sent_copy).parent_path()).permissions(), fs::perms::owner_all);
            return c.answer;
        });
        ProcessResult r = xfer({"upload", "bom.txt", "/srv/x.txt"});
        EXPECT_EQ(r.exit_code, c.status) << r.err;
        EXPECT_NE(r.err.find("BOM detected and stripped from bom.txt\n"), std::string::npos);
        // The size announced is the copy's: six bytes less the three of the mark.
        EXPECT_NE(r.err.find("(3 B)"), std::string::npos);
        EXPECT_EQ(fs::path(sent_copy).parent_path().parent_path(), work_ / "tmp");
        EXPECT_EQ(copies_left(), 0u);
        // The record names the file given, whatever the daemon read.
        if (c.status < 2) {
            // Takes the last line of the output. The search starts before the final line feed; if
            // there is no earlier one, rfind gives npos, and adding 1 wraps that to 0, the start
            // of the text.
            const std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
            // The daemon was sent the copy's path and its reply says /l, so the record is right
            // only if the program puts the user's own path in.
            EXPECT_EQ(parse_json(last)["local_path"], (work_ / "bom.txt").string()) << r.out;
        }
    }

    // Interrupted while the daemon is busy.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        FakeDaemon fake;
        // The answer is held back for 20 seconds, long enough for the signal to find the program
        // waiting for it.
        fake.on("upload", FakeAnswer{{complete(true)}, false, std::chrono::seconds(20)});
        const pid_t pid = start_upload(work_ / "bom.txt");
        ASSERT_GT(pid, 0);
        // Waits up to 5 seconds, 500 rounds of 10 ms, for the request. Once it has arrived the
        // copy is finished and in use, which is the state this part is about.
        for (int i = 0; i < 500 && fake.requests_of("upload").empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Shows that there is a copy to remove. Without this the count of zero after the signal
        // would prove nothing.
        ASSERT_EQ(copies_left(), 1u);
        ::kill(pid, sig);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // The program has to die of the signal, not exit with a status of its own, so that whoever
        // started it can see that it was interrupted. The copy therefore has to be removed before
        // that death.
        EXPECT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(copies_left(), 0u) << "signal " << sig;
    }
}

// A signal while the copy is still being written removes it too. Whether the
// signal beats the end of the copy is the scheduler's to say: an attempt that
// came too late still has to leave nothing behind, and the next one tries again.
TEST_F(Fake, TheByteOrderMarkCopyIsGoneWhenASignalArrivesWhileItIsMade) {
    // 64 MiB makes the copying last long enough for a signal to land in it. The mark replaces the
    // first three bytes, so the size stays the same.
    std::string big(64 << 20, 'x');
    big.replace(0, 3, "\xEF\xBB\xBF");
    file("big-bom.txt", big);
    big.clear();
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        bool during_copy = false;
        for (int attempt = 0; attempt < 20 && !during_copy; ++attempt) {
            FakeDaemon fake;
            fake.on("upload", FakeAnswer{});  // no answer: a late signal finds it waiting
            const pid_t pid = start_upload(work_ / "big-bom.txt");
            ASSERT_GT(pid, 0);
            // The loop below yields instead of sleeping, to signal as soon as the copy's folder
            // appears; even a short sleep could outlast the copying. The deadline keeps a program
            // that never makes a copy from hanging the test.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (copies_left() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
            ::kill(pid, sig);
            int status = 0;
            ::waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFSIGNALED(status));
            EXPECT_EQ(copies_left(), 0u);
            // The list of requests is read only once the fake has dealt with what reached it. Read
            // earlier, an upload still on its way would look like one never sent, and a late
            // signal would pass for one during the copy.
            ASSERT_TRUE(fake.wait_until_served(std::chrono::seconds(30)));
            // The request follows the finished copy, so no request means that the signal came
            // first. That ends the attempts.
            during_copy = fake.requests_of("upload").empty();
        }
        // If all 20 attempts were late, the case in question was never tried, and the test fails
        // instead of passing unproved.
        EXPECT_TRUE(during_copy) << "every signal came only after the copy was made";
    }
}

// The copy without the mark is the one version of the file that the upload
// sends: a change between the look before the copy and the look after it
// fails it, whatever the change kept (the size, the times put back), and no
// copy is left. The change comes as the copy starts, within the second the
// file was written; on a file system that keeps whole seconds too, where
// only the wait for that second to pass makes such a change show.
class ByteOrderMarkCopy : public Fake {
protected:
    // These tests call strip_bom_if_needed in the test process itself, so env() does not help and
    // the process's own TMPDIR has to change. The base SetUp goes first because it sets work_ and
    // makes the tmp folder.
    void SetUp() override {
        Fake::SetUp();
        const char* tmp = std::getenv("TMPDIR");
        // Copied into a string, since the pointer from getenv may not survive the setenv that
        // follows. The optional keeps a variable that was unset apart from one that was empty, so
        // that TearDown can restore either.
        saved_tmpdir_ = tmp ? std::optional<std::string>(tmp) : std::nullopt;
        ::setenv("TMPDIR", (work_ / "tmp").c_str(), 1);
    }
    void TearDown() override {
        saved_tmpdir_ ? ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1) : ::unsetenv("TMPDIR");
        Fake::TearDown();
    }

    // Each change, made once the copy exists and before its first byte, fails it.
    void changes_fail_the_copy(const fs::path& folder) {
        // The source is written anew for each change, and the change is made from the callback
        // that strip_bom_if_needed runs. Both then fall close together in time, which is the hard
        // case for a check that goes by timestamps.
        const std::string mark = "\xEF\xBB\xBF";
        // Both texts are 300003 bytes long and differ only in their letters, so a comparison of
        // sizes cannot tell them apart.
        const std::string first = mark + std::string(300000, 'a'), second = mark + std::string(300000, 'b');
        // Opens without O_CREAT, so the existing file is written in place and keeps its inode.
        // With flags 0 the old length stays unless the data is longer; O_TRUNC empties the file
        // first, as a plain save does.
        const auto rewrite = [](const fs::path& p, const std::string& data, int flags) {
            const int fd = ::open(p.c_str(), O_WRONLY | flags);
            // A failed ASSERT returns only from this lambda, not from the test, so the loop over
            // the cases goes on and the failure is still recorded.
            ASSERT_GE(fd, 0);
            EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
            ::close(fd);
        };
        const struct {
            const char* name;
            std::function<void(const fs::path&)> change;
        } cases[] = {
            {"overwritten in place, the same size", [&](const fs::path& p) { rewrite(p, second, 0); }},
            {"overwritten with its times put back",
             [&](const fs::path& p) {
                 // The times are read before the rewrite and set again after it, so size, inode
                 // and modification time all match the earlier look. The change time is what still
                 // gives it away, since utimensat cannot set it and moves it forward itself.
                 struct stat st {};
                 ASSERT_EQ(::stat(p.c_str(), &st), 0);
                 rewrite(p, second, 0);
                 const timespec times[2] = {st.st_atim, st.st_mtim};
                 ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
             }},
            {"saved whole in place, longer", [&](const fs::path& p) { rewrite(p, second + "more", O_TRUNC); }},
            {"cut short", [&](const fs::path& p) { ASSERT_EQ(::truncate(p.c_str(), 1000), 0); }},
            {"replaced by a rename",
             [&](const fs::path& p) {
                 // After the rename the path leads to another inode of the same size, while the
                 // file first looked at was never written to.
                 write_text(p.string() + ".new", second);
                 fs::rename(p.string() + ".new", p);
             }},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const fs::path source = folder / "marked.txt";
            write_text(source, first);
            // The callback is handed a path that is not needed here; the change is made to the
            // source. An exception is the expected way out, and by then the unfinished copy has to
            // be gone, as the next check shows.
            EXPECT_THROW(strip_bom_if_needed(source.string(), [&](const std::string&) { c.change(source); }),
                         SourceChangedDuringCopy);
            EXPECT_EQ(copies_left(), 0u);
        }
        // Left alone, it is copied whole without its mark.
        write_text(folder / "still.txt", first);
        // The counterpart to the cases above: it would catch a check so strict that it refuses an
        // unchanged file too. On success the copy belongs to the caller, hence the removal at the
        // end.
        const auto copy = strip_bom_if_needed((folder / "still.txt").string());
        ASSERT_TRUE(copy);
        EXPECT_EQ(read_text(*copy), first.substr(3));
        remove_bom_copy(copy->c_str());
    }

    std::optional<std::string> saved_tmpdir_;
};

TEST_F(ByteOrderMarkCopy, AChangeWhileItIsCopiedFailsIt) { changes_fail_the_copy(work_); }

TEST_F(ByteOrderMarkCopy, AChangeInTheSameSecondOnAWholeSecondFileSystemFailsIt) {
    // Mounted below work_ and released when the test body ends, thus before TearDown deletes that
    // folder.
    const testing::WholeSecondDisk disk(work_ / "seconds");
    // Where such a disk cannot be set up the test is skipped with the reason, so that a run
    // without it does not count as a pass.
    if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
    changes_fail_the_copy(disk.root());
}

// A copy that cannot be made fails the upload with its reason: the file is
// never sent in its place with the mark.
TEST_F(Fake, AByteOrderMarkCopyThatCannotBeMadeFailsTheUpload) {
    // A little over 1 MiB, far more than the 64k of the small file system below, so the copy is
    // bound to run out of space partway.
    file("bom.txt", "\xEF\xBB\xBF" + std::string(1 << 20, 'x'));
    const fs::path full = work_ / "full-tmp";
    fs::create_directories(full);
    // Mounting needs privileges the test may lack. The result is kept so that the case is left
    // out, with a note, instead of failing.
    const bool mounted = ::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=64k,mode=0700") == 0;
    // Unmounts on every way out of the test, an assertion's early return included, and before
    // TearDown removes the folder. MNT_DETACH takes the mount out of the tree even if something
    // still uses it. Nothing is done if the mount never succeeded.
    struct Unmount {
        fs::path at;
        bool armed;
        ~Unmount() {
            if (armed) ::umount2(at.c_str(), MNT_DETACH);
        }
    } unmount{full, mounted};
    // The message is checked by its beginning and its end. What lies between, such as the rest of
    // the temporary folder's name, differs from run to run.
    const struct {
        const char* name;
        fs::path tmp;
        std::string starts, ends;
    } cases[] = {
        {"no temporary folder", work_ / "missing",
         "\nError: Upload failed: cannot make the copy of " + (work_ / "bom.txt").string() +
             " without its byte-order mark in " + (work_ / "missing").string(),
         ": No such file or directory; nothing was sent.\n"},
        {"a full temporary folder", full,
         "\nError: Upload failed: cannot copy " + (work_ / "bom.txt").string() +
             " without its byte-order mark (writing " + full.string() + "/qorvit_nobom_",
         "): No space left on device; nothing was sent.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.tmp == full && !mounted) {
            std::cerr << "a small tmpfs cannot be mounted here: the full temporary folder is not tried\n";
            continue;
        }
        FakeDaemon fake;
        fake.on("upload", FakeAnswer{{complete(true)}});
        auto vars = env();
        // Works because env() puts TMPDIR last.
        vars.back() = "TMPDIR=" + c.tmp.string();
        const ProcessResult r = run_process({QUORVXFER_PATH, "--client-id", "a", "upload", "bom.txt", "/srv/x.txt"},
                                            {.timeout = std::chrono::seconds(30), .env = vars, .cwd = work_.string()});
        EXPECT_EQ(r.exit_code, 2) << r.err;
        // The line feed in front lets the expected start, which begins with one, match on the very
        // first line too. The error thus has to begin a line.
        const std::string err = "\n" + r.err;
        EXPECT_NE(err.find(c.starts), std::string::npos) << r.err;
        EXPECT_TRUE(r.err.ends_with(c.ends)) << r.err;
        EXPECT_EQ(r.err.find("BOM detected"), std::string::npos) << r.err;
        EXPECT_TRUE(fake.requests_of("upload").empty()) << "nothing is sent";
        // The folder that does not exist has nothing to check. In the full one even the
        // half-written copy and its folder have to be gone.
        if (fs::exists(c.tmp)) {
            EXPECT_TRUE(fs::is_empty(c.tmp));
        }
    }
}

// The manifest is rewritten atomically, but where a link to it points and
// with the mode the file had.
TEST_F(Fake, ManifestBehindALinkIsRewrittenThroughItAndKeepsItsMode) {
    const fs::path real = work_ / "kept" / "manifest.json";
    fs::create_directories(real.parent_path());
    // The entry for /srv/old shows whether recording adds to the manifest or starts it afresh.
    const std::string before = R"({"deployed_at": null, "files": {"/srv/old": {"checksum": "c"}}})";
    const struct {
        const char* name;
        fs::path named;
    } cases[] = {
        {"the file itself", real},
        {"a link to it", work_ / "link.json"},
        {"a link to a link", work_ / "link2.json"},
    };
    fs::create_symlink(real, work_ / "link.json");
    // The target is relative, so it is read from the folder of the link and not from the working
    // folder. Following the chain has to respect that at each step.
    fs::create_symlink("link.json", work_ / "link2.json");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        file("kept/manifest.json", before);
        // 0600 is narrower than what a new file gets under a common mask such as 022, so a
        // replacement that did not take over the old mode would show.
        fs::permissions(real, fs::perms(0600));
        record_in_manifest(c.named.string(), "/srv/new", std::string(64, 'b'), "/local/new", 3);
        // symlink_status does not follow links, so this says that the real path itself is still a
        // plain file.
        EXPECT_EQ(fs::symlink_status(real).type(), fs::file_type::regular);
        EXPECT_EQ(fs::status(real).permissions() & fs::perms::mask, fs::perms(0600));
        const Json manifest = parse_json(read_text(real));
        EXPECT_TRUE(manifest["files"].contains("/srv/old"));
        EXPECT_EQ(manifest["files"]["/srv/new"]["checksum"], std::string(64, 'b'));
    }
    // An atomic rewrite ends in a rename, and a rename onto the name given would have put a plain
    // file in the link's place. The second link has to keep its relative text as well.
    EXPECT_EQ(fs::read_symlink(work_ / "link.json"), real);
    EXPECT_EQ(fs::read_symlink(work_ / "link2.json"), "link.json");
}

// First eight uploads record into one manifest at the same time, then one upload meets a manifest
// that cannot be read. In neither case may anything recorded be lost without a trace.
TEST_F(Fake, ManifestRecordingsAtOnceKeepEveryEntryAndABrokenManifestIsKept) {
    FakeDaemon fake;
    fake.on("upload", FakeAnswer{{complete(true)}});
    file("plain.txt", "hello");
    constexpr int runs = 8;
    std::vector<std::thread> threads;
    // Each thread writes only its own element, so no lock is needed, and the vector is read after
    // the joins. The starting value -1 cannot be mistaken for a success.
    std::vector<int> statuses(runs, -1);
    for (int i = 0; i < runs; ++i)
        threads.emplace_back([&, i] {
            // The remote path is the key of an entry, so each run needs its own. The folder d does
            // not exist yet and is made by whichever run gets there first.
            statuses[i] = xfer({"upload", "plain.txt", "/srv/f" + std::to_string(i), "--manifest", "d/m.json"}).exit_code;
        });
    for (auto& t : threads) t.join();
    for (int s : statuses) EXPECT_EQ(s, 0);
    Json manifest = parse_json(read_text(work_ / "d" / "m.json"));
    // If two runs read the same state and each wrote it back with its own entry, one entry would
    // be gone and the count would be below 8.
    EXPECT_EQ(manifest["files"].size(), static_cast<std::size_t>(runs));
    EXPECT_EQ(keys_of(manifest["files"]["/srv/f3"]),
              (std::vector<std::string>{"checksum", "local_path", "bytes", "uploaded_at"}));
    EXPECT_EQ(manifest["files"]["/srv/f3"]["local_path"], (work_ / "plain.txt").string());

    file("d/m.json", "{broken");
    ProcessResult r = xfer({"upload", "plain.txt", "/srv/new", "--manifest", "d/m.json"});
    // The upload itself went through, so a manifest that cannot be read costs a message, not the
    // status.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("could not be loaded"), std::string::npos) << r.err;
    // The broken text has to survive under a new name with that prefix, while m.json starts again
    // with just the new entry.
    bool kept = false;
    for (const auto& e : fs::directory_iterator(work_ / "d"))
        if (e.path().filename().string().rfind("m.json.corrupt-", 0) == 0) kept = read_text(e.path()) == "{broken";
    EXPECT_TRUE(kept);
    EXPECT_EQ(parse_json(read_text(work_ / "d" / "m.json"))["files"].size(), 1u);
}

// A manifest's path that no command line can carry (a NUL) is an error of
// its own; nothing is sent for it, and the others are judged.
TEST_F(Fake, VerifyOfAPathWithANulSendsNothingForIt) {
    FakeDaemon fake;
    const std::string good(64, 'b');
    fake.on("exec", FakeAnswer{{FakeDaemon::result(good + "  /srv/pass\n", "", 0)}});
    Json files = Json::object();
    // The length is given because a string built from a bare literal would end at the NUL. The 8
    // counts it: six characters before, the NUL, and the b.
    files[std::string("/srv/a\0b", 8)] = {{"checksum", good}};
    files["/srv/pass"] = {{"checksum", good}};
    file("m.json", to_pretty_json(Json{{"deployed_at", "2026-01-01T00:00:00Z"}, {"files", files}}));
    ProcessResult r = xfer({"verify", "m.json"});
    // One entry that could not be judged is enough for status 1, though the other passed.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(": cannot be checked on the server: a command for the server cannot hold a NUL byte\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Verification: 1/2 PASS, 0 FAIL, 1 ERROR"), std::string::npos) << r.err;
    ASSERT_EQ(fake.requests_of("exec").size(), 1u);
    EXPECT_EQ(testing::script_of(fake.requests_of("exec")[0]["command"].get<std::string>()), "sha256sum /srv/pass");
}

// The fake plays a server on which each path meets a different fate, and the test checks the line,
// the totals and the report that verify makes of them. Entries that could not be judged count as
// ERROR, apart from a file that is missing or differs, which counts as FAIL.
TEST_F(Fake, VerifyJudgesEachReplyKind) {
    FakeDaemon fake;
    const std::string good(64, 'b');
    fake.on("exec", [&](const Json& request) {
        // The script that the line every login shell reads alike carries.
        const std::string command = testing::script_of(request["command"].get<std::string>());
        if (command == "sha256sum /srv/pass") return FakeAnswer{{FakeDaemon::result(good + "  /srv/pass\n", "", 0)}};
        // The backslash is quoted outside the single quotes, as two. The answer follows
        // sha256sum's own rule for such names: a backslash before the checksum and a doubled one
        // in the name. The leading one must not be taken as part of the checksum, or this entry
        // would fail.
        if (command == "sha256sum '/srv/back'\\\\'slash'")
            return FakeAnswer{{FakeDaemon::result("\\" + good + "  /srv/back\\\\slash\n", "", 0)}};
        if (command == "sha256sum /srv/gone") return FakeAnswer{{FakeDaemon::result("", "No such file", 1)}};
        // The path -odd name is sent as ./-odd name, since sha256sum would otherwise read it as an
        // option. Status 127 is what a shell gives for a command it cannot find, so it says
        // nothing about the file.
        if (command == "sha256sum './-odd name'") return FakeAnswer{{FakeDaemon::result("", "", 127)}};
        if (command == "sha256sum /srv/daemon") return FakeAnswer{{FakeDaemon::error("session lost")}};
        // The connection drops without an answer. No exit status ever arrives, and the entry is
        // shown with -1.
        if (command == "sha256sum /srv/cut") return FakeAnswer{{}, true};
        // What is left is /srv/diff, which gets a well-formed checksum that differs from the
        // recorded one.
        return FakeAnswer{{FakeDaemon::result(std::string(64, 'c') + "  x\n", "", 0)}};
    });
    Json files = Json::object();
    for (const char* path : {"/srv/pass", "/srv/back\\slash", "/srv/gone", "-odd name", "/srv/daemon", "/srv/cut",
                             "/srv/diff"})
        files[path] = {{"checksum", good}};
    // With no checksum to compare, this entry is skipped. It counts among the 8 files announced
    // but not among the 7 judged: 2 passed, 2 failed and 3 errors.
    files["/srv/none"] = {{"checksum", ""}};
    file("m.json", to_pretty_json(Json{{"deployed_at", "2026-01-01T00:00:00Z"}, {"files", files}}));

    ProcessResult r = xfer({"verify", "m.json"});
    EXPECT_EQ(r.exit_code, 1);
    for (const std::string line :
         {"Verifying 8 files from manifest (deployed: 2026-01-01T00:00:00Z)\n\n", "  PASS  /srv/pass\n",
          "  PASS  /srv/back\\\\slash\n" /* a backslash shows doubled */, "  FAIL  /srv/gone — file not found on VPS\n",
          "  ERROR -odd name — sha256sum exit code 127\n", "  ERROR /srv/daemon: session lost\n",
          "  ERROR /srv/cut — sha256sum exit code -1\n",
          "  FAIL  /srv/diff\n        expected: bbbbbbbbbbbbbbbb...\n        actual:   cccccccccccccccc...\n",
          "  SKIP  /srv/none (no checksum in manifest)\n", "\nVerification: 2/7 PASS, 2 FAIL, 3 ERROR\n"})
        EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n--\n" << r.err;
    Json report = parse_json(r.out);
    EXPECT_EQ(keys_of(report), (std::vector<std::string>{"type", "manifest", "deployed_at", "total", "passed", "failed",
                                                         "errors", "all_pass", "files"}));
    EXPECT_EQ(report["manifest"], "m.json");
    EXPECT_EQ(report["files"].size(), 7u);
    Json exec = fake.requests_of("exec").at(0);
    EXPECT_EQ(keys_of(exec), (std::vector<std::string>{"type", "auth", "command", "client_id", "server", "realtime",
                                                       "timeout", "sudo_password"}));
    EXPECT_EQ(exec["timeout"], 60);
    // As each entry has its own connection, the one dropped for /srv/cut does not keep /srv/diff
    // after it from being judged.
    EXPECT_EQ(fake.connections(), 8) << "the main connection and one per judged entry";

    // Manifests that end the run before any file is judged. An empty one is a success with nothing
    // to do; one that cannot be understood gives status 1. Neither prints a report, so standard
    // output stays empty.
    struct Bad {
        std::string content;
        int status;
        std::string line;
    } bad[] = {
        {"{\"deployed_at\": null, \"files\": {}}", 0, "Manifest is empty — nothing to verify.\n"},
        // The cause in plain words: never the JSON reader's codes or an excerpt.
        {"{not json", 1, "Error: Cannot load manifest m.json: not valid JSON at line 1, column 3\n"},
        {"{\"files\": {\"/srv/a\": {\"checksum\": \"x\"}}\n", 1,
         "Error: Cannot load manifest m.json: not valid JSON at line 2, column 1\n"},
        {"[]", 1, "Error: Cannot load manifest m.json: not a JSON object\n"},
        {"{\"files\": []}", 1, "Error: Cannot load manifest m.json: no \"files\" object\n"},
    };
    for (const auto& b : bad) {
        file("m.json", b.content);
        ProcessResult v = xfer({"verify", "m.json"});
        EXPECT_EQ(v.exit_code, b.status) << b.content;
        EXPECT_NE(v.err.find(b.line), std::string::npos) << v.err;
        EXPECT_EQ(v.out, "");
    }
    // The path exists but is a folder, and it is reported as a manifest that was not found.
    ProcessResult dir = xfer({"verify", "."});
    EXPECT_EQ(dir.exit_code, 1);
    EXPECT_NE(dir.err.find("Error: Manifest file not found: .\n"), std::string::npos);
}

// Each case gives the daemon's messages, the lines shown and the exact record. A report that lists
// errors means status 1 even though the sync completed; an error message or a lost connection
// means 2 and leaves standard output empty.
TEST_F(Fake, SyncRepliesAreShownAndDecideTheStatus) {
    auto progress = [](const char* action, const char* path) {
        return Json{{"type", "sync_progress"}, {"action", action}, {"path", path}};
    };
    Json with_errors = {{"type", "sync_complete"},
                        {"report", {{"summary", {{"added", 1}, {"updated", 2}}}, {"errors", {"e1", "e2"}}, {"x", "é"}}}};
    // A reply without a report stands in for it: the counts are taken from the message itself, and
    // the whole message becomes the record.
    Json bare = {{"type", "sync_complete"}, {"summary", {{"deleted", 3}}}};
    Json hostile = {{"type", "sync_complete"}, {"report", {{"errors", {"\x1b[31mred\nforged"}}}}};
    // The expected texts also fix the layout. An action is padded to 10 columns and followed by
    // two spaces, so add has nine blanks after it, while the longer a-long-action is not cut.
    // Progress without action or path leaves 14 blanks, and a bare warning adds no line.
    struct Case {
        const char* name;
        FakeAnswer answer;
        int status;
        std::string err_part;
        std::string out;
    } cases[] = {
        {"progress and errors",
         {{progress("add", "a"), progress("a-long-action", "b"), FakeDaemon::of_type("sync_progress"),
           FakeDaemon::of_type("warning"), with_errors}},
         1,
         "  add         a\n  a-long-action  b\n              \nSync complete: 1 added, 2 updated, 0 deleted, 0 "
         "unchanged\nErrors (2):\n  e1\n  e2\n",
         "{\"summary\": {\"added\": 1, \"updated\": 2}, \"errors\": [\"e1\", \"e2\"], \"x\": \"\\u00e9\"}\n"},
        {"no report", {{bare}}, 0, "Sync complete: 0 added, 0 updated, 3 deleted, 0 unchanged\n",
         "{\"type\": \"sync_complete\", \"summary\": {\"deleted\": 3}}\n"},
        {"error", {{FakeDaemon::of_type("error")}}, 2, "Error: Unknown error\n", ""},
        {"lost", {{progress("add", "a")}, true}, 2, "\nError: Connection to daemon lost during sync.\n", ""},
        // Names and messages from the server's side cannot drive the terminal
        // or forge a line of ours; the JSON record keeps them exactly.
        {"hostile texts",
         {{progress("add\x1b[2J", "\x1b]0;owned\x07n\nSync complete: 9 added"), hostile}},
         1,
         "  add\\x1b[2J  \\x1b]0;owned\\x07n\\nSync complete: 9 added\nSync complete: 0 added, 0 updated, 0 deleted, "
         "0 unchanged\nErrors (1):\n  \\x1b[31mred\\nforged\n",
         "{\"errors\": [\"\\u001b[31mred\\nforged\"]}\n"},
        // A line end stays one (a changed host key's warning), the later
        // line indented, so that it cannot pass for a line of ours.
        {"hostile error", {{FakeDaemon::error("\x1b[2Jboom\nSync complete")}}, 2,
         "Error: \\x1b[2Jboom\n  Sync complete\n", ""},
        {"error naming a Windows account", {{FakeDaemon::error("denied for CORP\\alice\xe2\x80\xae")}}, 2,
         "Error: denied for CORP\\alice\\u202e\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDaemon fake;
        fake.on("sync", c.answer);
        ProcessResult r = xfer({"sync", ".", "/opt"});
        EXPECT_EQ(r.exit_code, c.status);
        EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
        // Compared as a whole, so anything printed besides the one record fails the case.
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err.find_first_of("\x1b\x07"), std::string::npos) << r.err;
    }
}

TEST_F(Fake, VerifyShowsManifestKeysAndServerAnswersEscaped) {
    FakeDaemon fake;
    const std::string good(64, 'b');
    // The whole line is searched for a telling word, not unpacked and compared: one path holds a
    // line feed and its quoting is not what is tested here.
    fake.on("exec", [&](const Json& request) {
        const std::string command = request["command"];
        if (command.find("forged") != std::string::npos)
            return FakeAnswer{{FakeDaemon::result(good + "  x\n", "", 0)}};
        // Within verify's list a line feed in the daemon's error is shown escaped too, so the
        // forged PASS stays on the line of the entry it belongs to.
        if (command.find("lost") != std::string::npos)
            return FakeAnswer{{FakeDaemon::error("\x1b]0;owned\x07gone\n  PASS  /etc/passwd")}};
        return FakeAnswer{{FakeDaemon::result("\x1b[2J" + std::string(60, 'c') + "  x\n", "", 0)}};
    });
    Json files = Json::object();
    files["/x\nFAKE  PASS  /etc/shadow forged"] = {{"checksum", good}};
    files["/srv/lost"] = {{"checksum", good}};
    // The checksum is cut to 16 characters first and escaped afterwards. The colour sequence takes
    // five of them, which leaves eleven of the b's; cutting after escaping could split an escape
    // in two.
    files["/srv/diff"] = {{"checksum", "\x1b[31m" + good}};
    files["/srv/\x1b[2Jnone"] = {{"checksum", ""}};
    file("m.json", to_pretty_json(Json{{"deployed_at", "\x1b]0;title\x07\nVerification: 9/9 PASS"}, {"files", files}}));

    ProcessResult r = xfer({"verify", "m.json"});
    EXPECT_EQ(r.exit_code, 1);
    for (const char* line :
         {"Verifying 4 files from manifest (deployed: \\x1b]0;title\\x07\\nVerification: 9/9 PASS)\n",
          "  PASS  /x\\nFAKE  PASS  /etc/shadow forged\n",
          "  ERROR /srv/lost: \\x1b]0;owned\\x07gone\\n  PASS  /etc/passwd\n",
          "  FAIL  /srv/diff\n        expected: \\x1b[31mbbbbbbbbbbb...\n",
          "  SKIP  /srv/\\x1b[2Jnone (no checksum in manifest)\n", "\nVerification: 1/3 PASS, 1 FAIL, 1 ERROR\n"})
        EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n--\n" << r.err;
    EXPECT_EQ(r.err.find_first_of("\x1b\x07"), std::string::npos) << r.err;
    // Walks through the output line by line. The escaped texts may appear inside a line, but none
    // may begin one, where a reader would take it for the program's own. A last line without a
    // line feed moves start to the end and stops the loop.
    for (std::size_t start = 0; start < r.err.size();) {
        const std::size_t end = r.err.find('\n', start);
        const std::string line = r.err.substr(start, end - start);
        EXPECT_FALSE(line.starts_with("FAKE") || line.starts_with("Verification: 9")) << line;
        start = end == std::string::npos ? r.err.size() : end + 1;
    }
    Json report = parse_json(r.out);
    EXPECT_EQ(report["deployed_at"], "\x1b]0;title\x07\nVerification: 9/9 PASS") << "JSON keeps the text exactly";
    EXPECT_EQ(report["files"][0]["path"], "/x\nFAKE  PASS  /etc/shadow forged");
}

TEST_F(Fake, CommandLineShortcutsAndUsageErrors) {
    const std::string ai_head = "=== quorvane quorvxfer v";
    // An empty out_start or err_part matches any output, so those cases check little more than the
    // status. Help, version and exit codes work without a client id and win over missing
    // arguments; with no words at all the missing client id is a usage error, status 2.
    struct Case {
        std::vector<std::string> words;  // without the program name
        int status;
        std::string out_start;
        std::string err_part;
    } cases[] = {
        {{"--client-id", "a", "upload", "-?", "/tmp/x"}, 0, ai_head, ""},
        {{"upload", "--help-ai", "--exit-codes"}, 0, ai_head, ""},
        {{"--exit-codes", "upload"}, 0, "", ""},
        {{}, 2, "", "--client-id"},
        {{"--client-id", "a"}, 0, "usage: quorvxfer ", ""},
        {{"--version"}, 0, "quorvane ", ""},
        {{"--client-id", "a", "upload", "x", "y", "--connect"}, 2, "", "--connect"},
        {{"--client-id", "a", "download", "x", "y", "--manifest", "m"}, 2, "", "--manifest"},
        {{"--client-id", "a", "upload", "x", "y", "--eol", "ON"}, 2, "", "invalid choice"},
        {{"--client-id", "a", "sync", "x", "y", "--direction", "sideways"}, 2, "", "invalid choice"},
        {{"--client-id", "a", "--daemon-port", "0", "verify", "m"}, 2, "", "argument --daemon-port: must be 1..65535 (got: 0)"},
        {{"--client-id", "a", "--env", "=x", "verify", "m"}, 2, "", "KEY must be non-empty"},
        {{"--client-id", "a", "move", "x"}, 2, "", "invalid choice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        // xfer() is not used here because it would add a client id, and some of these cases are
        // about its absence.
        std::vector<std::string> argv{QUORVXFER_PATH};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        ProcessResult r = run_process(argv, {.timeout = std::chrono::seconds(30), .env = env(), .cwd = work_.string()});
        EXPECT_EQ(r.exit_code, c.status) << r.err;
        // rfind with position 0 looks at the very start only, so this asks whether the output
        // begins with the text.
        EXPECT_EQ(r.out.rfind(c.out_start, 0), 0u) << r.out.substr(0, 200);
        EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    }
    ProcessResult help = xfer({"-?"});
    EXPECT_EQ(help.out.substr(help.out.size() - 40), "  -?                     Show this help\n");

    // Abbreviations, the repeatable exclusion and the sync defaults reach the daemon.
    FakeDaemon fake;
    fake.on("sync", FakeAnswer{{Json{{"type", "sync_complete"}, {"report", Json::object()}}}});
    // --serv and --dry are shortened forms of --server and --dry-run. That the error names the
    // profile web shows that the first was understood; the run below leaves it out to get as far
    // as the daemon.
    ProcessResult r = run_process({QUORVXFER_PATH, "--client-id", "a", "--serv", "web", "sync", "d", "/r", "--dry",
                                   "--exclude", "*.pyc", "--exclude", ".git/"},
                                  {.timeout = std::chrono::seconds(30), .env = env(), .cwd = work_.string()});
    EXPECT_EQ(r.exit_code, 1) << "the profile web does not exist: " << r.err;
    EXPECT_NE(r.err.find("Error: Server profile 'web' not found."), std::string::npos);
    r = run_process({QUORVXFER_PATH, "--client-id", "a", "sync", "d", "/r", "--dry", "--exclude", "*.pyc", "--exclude",
                     ".git/"},
                    {.timeout = std::chrono::seconds(30), .env = env(), .cwd = work_.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    Json s = fake.requests_of("sync").at(0);
    EXPECT_EQ(s["dry_run"], true);
    EXPECT_EQ(s["direction"], "upload");
    // Both patterns arrive, in the order given: a repeated --exclude adds to the list and does not
    // replace it.
    EXPECT_EQ(s["excludes"], Json::array({"*.pyc", ".git/"}));
    EXPECT_EQ(s["local_dir"], (work_ / "d").string());
}

// The help's sync examples, run as written: each must send its local folder
// as the local one (the synopsis is LOCAL_DIR REMOTE_DIR in every direction).
TEST_F(Fake, EverySyncExampleOfTheHelpNamesTheLocalFolderFirst) {
    const std::string lead = "    quorvxfer ";
    int examples = 0;
    std::istringstream help(ai_help());
    for (std::string line; std::getline(help, line);) {
        // Keeps the indented example lines that run a sync. The synopsis is passed over because it
        // holds the placeholder LOCAL_DIR, not a folder.
        if (line.rfind(lead, 0) != 0 || line.find(" sync ") == std::string::npos ||
            line.find("LOCAL_DIR") != std::string::npos)
            continue;
        SCOPED_TRACE(line);
        ++examples;
        // Who asks and on which server (global options, before the
        // subcommand) is not what is checked here: no profile exists.
        std::vector<std::string> words;
        // Starts at the word sync, leaving out the program and its global options. Words are split
        // at blanks and then lose a surrounding pair of double quotes, which is enough as long as
        // no example quotes a text with a blank in it.
        std::istringstream split(line.substr(line.find(" sync ") + 1));
        for (std::string word; split >> word;) {
            if (word.size() >= 2 && word.front() == '"' && word.back() == '"') word = word.substr(1, word.size() - 2);
            words.push_back(word);
        }
        FakeDaemon fake;
        fake.on("sync", FakeAnswer{{Json{{"type", "sync_complete"}, {"report", Json::object()}}}});
        ProcessResult r = xfer(words);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const Json request = fake.requests_of("sync").at(0);
        const std::string local = request["local_dir"];
        // A relative local folder is made absolute below the working folder, while the remote ones
        // in the help lie in /opt/. An example with the two swapped would send /opt/ as the local
        // folder and fail here.
        EXPECT_EQ(local.rfind(work_.string(), 0), 0u) << local;
        EXPECT_EQ(request["remote_dir"].get<std::string>().rfind("/opt/", 0), 0u) << request.dump();
    }
    // Guards against a change in the help's layout that makes the filter above find nothing, which
    // would otherwise pass without a single example run.
    EXPECT_GE(examples, 4);
}

// Every command line the agent help shows (not its synopses) as the parser
// reads it: none is a usage error. The examples that leave out the client
// id, which every run needs, get one before the subcommand.
TEST(AgentHelp, EveryExampleCommandLineParses) {
    // Nothing is started here: the lines go to the parser in this process. That reaches examples
    // which could not be run against a fake daemon, but says nothing of what they would send.
    int examples = 0;
    std::istringstream help(ai_help());
    for (std::string line; std::getline(help, line);) {
        const auto start = line.find_first_not_of(' ');
        // The 10 is the length of the program's name with the blank after it, so a line that
        // merely begins with a longer word is not taken.
        if (start == std::string::npos || line.compare(start, 10, "quorvxfer ") != 0 ||
            line.find("[OPTIONS]") != std::string::npos)
            continue;
        SCOPED_TRACE(line);
        ++examples;
        auto split = quorvane::testing::shell_words(line.substr(start + 10));
        ASSERT_TRUE(split.has_value());
        std::vector<std::string> words = std::move(*split);
        if (std::find(words.begin(), words.end(), "--client-id") == words.end())
            words.insert(words.begin(), {"--client-id", "agent"});
        std::string out, err;
        // The parser reports a usage error by throwing ProcessExit. Catching it for each line
        // names the example at fault and lets the rest be checked.
        try {
            const argtree::ParsedArgs args = build_parser()->parse(words, out, err);
            EXPECT_TRUE(args.text("direction").has_value());
        } catch (const ProcessExit& e) {
            ADD_FAILURE() << "status " << e.code << ": " << err;
        }
    }
    EXPECT_GE(examples, 10);
}

TEST(FormatBytes, UnitsAndRounding) {
    // The unit is chosen before rounding, so 1048575 is still KB and shows as 1024.0 KB. Below
    // 1024 the fraction is dropped: 1023.7 gives 1023 B. 1280 is exactly 1.25 KB, a tie that goes
    // to the even digit, 1.2. TB is the largest unit, so larger sizes just grow in it, as 1024.0
    // TB does.
    const std::pair<double, const char*> cases[] = {
        {0, "0 B"},          {1023, "1023 B"},        {1023.7, "1023 B"},
        {1024, "1.0 KB"},    {1280, "1.2 KB"},        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"}, {1048576, "1.0 MB"},   {5.0 * 1024 * 1024 * 1024, "5.0 GB"},
        {1099511627776.0, "1.0 TB"}, {1125899906842624.0, "1024.0 TB"},
    };
    for (const auto& [n, text] : cases) EXPECT_EQ(format_bytes(n), text) << n;
}

}  // namespace
}  // namespace quorvane::quorvxfer
