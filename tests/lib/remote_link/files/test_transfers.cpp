// Downloads and uploads against the real sshd of the test fixture: events,
// resume, verification, the partial file and the target in every outcome.

#include <gtest/gtest.h>

#include "eventually.hpp"
#include "files/transfer_digests.hpp"
#include "link_test_support.hpp"
#include "login_environment.hpp"
#include "quorvane/base/unique_fd.hpp"
#include "quorvane/digest/sha256.hpp"
#include "small_tmpfs.hpp"
#include "sshd_config_guard.hpp"
#include "tcp_proxy.hpp"
#include "unprivileged.hpp"
#include "whole_second_disk.hpp"
#include "session/room_access.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

namespace quorvane::remote_link::test {
namespace {

using quorvane::testing::eventually;
using quorvane::testing::SshdConfigGuard;
using quorvane::testing::TcpProxy;

constexpr const char* EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

enum class Direction { download, upload };

const char* name_of(Direction d) { return d == Direction::download ? "download" : "upload"; }

class TransferTest : public LinkTest {
protected:
    // The file a transfer copies from and the one it writes, by direction.
    struct Ends {
        fs::path source;
        fs::path target;
    };

    Ends ends(Direction d, const std::string& name, std::string_view data) {
        if (d == Direction::download) return {remote_file(name, data), local_dir / name};
        const fs::path source = local_dir / ("src-" + name);
        write_file(source, data);
        return {source, remote_dir / name};
    }

    static Generator<SessionEvent> transfer(RemoteLink& link, Direction d, const Ends& e, bool resume) {
        return d == Direction::download ? link.download(e.source.string(), e.target.string(), resume)
                                        : link.upload(e.source.string(), e.target.string(), resume);
    }

    // A file on the target's side, made as its side would make it.
    void put_target_side(Direction d, const fs::path& path, std::string_view data) {
        write_file(path, data);
        if (d == Direction::upload) {
            ASSERT_EQ(::chown(path.c_str(), sshd->uid(), static_cast<gid_t>(-1)), 0);
        }
    }

    // Runs every command of the test user with a sha256sum that lies.
    class LyingSha256sum {
    public:
        explicit LyingSha256sum(const SshdFixture& sshd, const fs::path& dir,
                                const std::string& body = "echo \"0000000000000000000000000000000000000000000000000000000000000000  $1\"")
            : env_(sshd.home() / ".ssh" / "environment") {
            const fs::path bin = dir / "fakebin";
            fs::create_directories(bin);
            write_file(bin / "sha256sum", "#!/bin/sh\n" + body + "\n");
            fs::permissions(bin / "sha256sum", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                   fs::perms::others_read | fs::perms::others_exec);
            fs::create_directories(env_.parent_path());
            write_file(env_, "PATH=" + bin.string() + ":/usr/bin:/bin\n");
        }
        ~LyingSha256sum() {
            std::error_code ec;
            fs::remove(env_, ec);
        }

    private:
        fs::path env_;
    };
};

TEST_F(TransferTest, SmallFileIsCopiedVerifiedAndReplacesTheTarget) {
    auto link = connected();
    for (Direction d : {Direction::download, Direction::upload}) {
        for (bool existing_target : {false, true}) {
            SCOPED_TRACE(std::string(name_of(d)) + (existing_target ? ", over an existing target" : ""));
            const std::string data = random_bytes(200'000, existing_target ? 1 : 2);
            const Ends e = ends(d, std::string(name_of(d)) + (existing_target ? "-over" : "-new"), data);
            if (existing_target) put_target_side(d, e.target, "old content");
            const auto events = drain(transfer(*link, d, e, false));
            const std::string digest = digest::sha256_hex(data);
            // A copy that outlasts the progress interval (on a busy machine)
            // reports on the way as well.
            ASSERT_GE(events.size(), 2u);
            const std::size_t last = events.size() - 1;
            for (std::size_t i = 0; i + 1 < last; ++i) {
                EXPECT_EQ(events[i]["type"], "transfer_progress");
                EXPECT_LE(events[i]["bytes_transferred"], data.size());
            }
            EXPECT_EQ(events[last - 1], (Json{{"type", "transfer_progress"},
                                              {"direction", name_of(d)},
                                              {"bytes_transferred", data.size()},
                                              {"total_bytes", data.size()},
                                              {"percent", 100.0}}));
            const Json paths = d == Direction::download
                                   ? Json{{"remote_path", e.source.string()}, {"local_path", e.target.string()}}
                                   : Json{{"local_path", e.source.string()}, {"remote_path", e.target.string()}};
            Json complete{{"type", "transfer_complete"}, {"direction", name_of(d)}};
            complete.update(paths);
            complete.update(Json{{"bytes", data.size()},
                                 {"bytes_transferred", data.size()},
                                 {"checksum", digest},
                                 {"verified", true}});
            EXPECT_EQ(events[last], complete);
            EXPECT_EQ(events[last].dump(), complete.dump());  // key order too
            EXPECT_EQ(file_text(e.target), data);
            EXPECT_FALSE(fs::exists(e.target.string() + ".part"));
            // The time it was written, not a mark the upload used on the way.
            struct stat landed {};
            ASSERT_EQ(::stat(e.target.c_str(), &landed), 0);
            EXPECT_LT(std::abs(::time(nullptr) - landed.st_mtime), 3600);
        }
    }
}

TEST_F(TransferTest, EmptyFile) {
    auto link = connected();
    for (Direction d : {Direction::download, Direction::upload}) {
        SCOPED_TRACE(name_of(d));
        const Ends e = ends(d, std::string("empty-") + name_of(d), "");
        const auto events = drain(transfer(*link, d, e, false));
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0]["bytes_transferred"], 0);
        EXPECT_EQ(events[0]["total_bytes"], 0);
        EXPECT_EQ(events[0]["percent"], 100.0);
        EXPECT_EQ(events[1]["checksum"], EMPTY_SHA256);
        EXPECT_EQ(events[1]["verified"], true);
        EXPECT_TRUE(fs::is_regular_file(e.target));
        EXPECT_EQ(fs::file_size(e.target), 0u);
    }
}

TEST_F(TransferTest, ResumeDecisions) {
    auto link = connected();
    const std::string data = random_bytes(300'000, 3);
    const struct {
        const char* name;
        std::size_t partial;  // bytes of the partial file; npos: none
        bool resume;
        bool resumes;  // continues at the partial size
        bool intact;   // the partial file holds the right bytes
    } cases[] = {
        {"partial prefix, resume", 100'000, true, true, true},
        // A whole partial file is checked again: kept when right, else copied anew.
        {"whole right partial, resume", 300'000, true, false, true},
        {"whole wrong partial, resume", 300'000, true, false, false},
        {"empty partial, resume", 0, true, false, false},
        {"partial prefix, no resume", 100'000, false, false, false},
    };
    for (Direction d : {Direction::download, Direction::upload}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(name_of(d)) + ": " + c.name);
            const Ends e = ends(d, "resume", data);
            const fs::path part = e.target.string() + ".part";
            // A prefix that is right only where a resume keeps it: whatever is
            // beyond c.partial must be copied again for the digest to match.
            std::string partial = data.substr(0, c.partial);
            if (!c.intact && !partial.empty()) partial.back() ^= 0x55;
            put_target_side(d, part, partial);
            LogCapture capture;
            const auto events = drain(transfer(*link, d, e, c.resume));
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(events.back()["verified"], true);
            EXPECT_EQ(file_text(e.target), data);
            struct stat landed {};
            ASSERT_EQ(::stat(e.target.c_str(), &landed), 0);
            EXPECT_LT(std::abs(::time(nullptr) - landed.st_mtime), 3600) << "no mark left on the landed file";
            const std::string message = std::string(d == Direction::download ? "Resuming download" : "Resuming upload") +
                                        " at byte " + std::to_string(c.partial) + " / " + std::to_string(data.size());
            EXPECT_EQ(capture.contains(LogLevel::info, message), c.resumes);
            const bool whole = c.resume && c.partial == data.size();
            EXPECT_EQ(capture.contains(LogLevel::info, "Partial file already complete (300000 bytes): verifying it"), whole);
            const std::string mismatch = d == Direction::download
                                             ? "Partial file does not match the remote file: copying it again"
                                             : "Partial file does not match the local file: copying it again";
            EXPECT_EQ(capture.contains(LogLevel::info, mismatch), whole && !c.intact);
            fs::remove(e.target);
        }
    }
}

// With resume and no partial file, a target at least as large as the
// source is only reported when it matches; an older or other one (here
// larger) is copied over afresh, so that a resume never gets stuck on it.
TEST_F(TransferTest, ResumeOverACompleteTargetReportsAMatchAndCopiesAnOtherAfresh) {
    auto link = connected();
    const std::string data = random_bytes(50'000, 4);
    for (Direction d : {Direction::download, Direction::upload}) {
        for (bool same : {true, false}) {
            SCOPED_TRACE(std::string(name_of(d)) + (same ? ", same content" : ", an older, larger file"));
            const Ends e = ends(d, "complete", data);
            const std::string target = same ? data : random_bytes(data.size() + 10, 5);
            put_target_side(d, e.target, target);
            LogCapture capture;
            const auto events = drain(transfer(*link, d, e, true));
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(events.size() == 1, same) << "a match copies nothing";
            EXPECT_EQ(events.back()["type"], "transfer_complete");
            EXPECT_EQ(events.back()["bytes"], data.size());
            EXPECT_EQ(events.back()["verified"], true);
            // The download reports the server's digest, the upload the local
            // one: the source's either way.
            EXPECT_EQ(events.back()["checksum"], digest::sha256_hex(data));
            EXPECT_TRUE(file_text(e.target) == data);
            EXPECT_FALSE(fs::exists(e.target.string() + ".part"));
            const std::string side = d == Direction::download ? "Local" : "Remote";
            EXPECT_TRUE(capture.contains(LogLevel::info,
                                         side + " file already complete (" + std::to_string(target.size()) + " bytes)"));
            const std::string afresh = side + " file is not the " + (d == Direction::download ? "remote" : "local") +
                                       " file: copying it afresh";
            EXPECT_EQ(capture.contains(LogLevel::info, afresh), !same);
        }
    }
}

TEST_F(TransferTest, MissingFilesAndFolders) {
    auto link = connected();
    const std::string missing_remote = (remote_dir / "no such file").string();
    const fs::path local_target = local_dir / "new" / "deeper" / "x";
    SSHError e = failure_of(link->download(missing_remote, local_target.string()));
    EXPECT_EQ(e.code(), "TRANSFER_FAILED");
    EXPECT_STREQ(e.what(), ("Remote file not found: " + missing_remote).c_str());
    EXPECT_FALSE(fs::exists(local_dir / "new"));

    // Each refusal is one sentence that names the file and the cause.
    const fs::path source = local_dir / "source";
    write_file(source, "data");
    const fs::path fifo = local_dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string in_missing = (remote_dir / "missing-dir" / "x").string();
    const std::string in_x = (remote_dir / "x").string();
    // An existing folder is refused before anything is written beside it.
    const fs::path folder = remote_dir / "folder";
    fs::create_directory(folder);
    ASSERT_EQ(::chown(folder.c_str(), sshd->uid(), static_cast<gid_t>(-1)), 0);
    struct Case {
        fs::path local;
        std::string remote;
        std::string message;
    };
    const std::vector<Case> cases{
        {source, in_missing,
         "Upload failed: the remote folder " + (remote_dir / "missing-dir").string() + " does not exist, so " +
             in_missing + " cannot be written."},
        {source, folder.string(),
         "Upload failed: " + folder.string() + " is a folder on the server, and a file cannot take its place; name "
                                               "the file inside it instead, such as " + folder.string() + "/source."},
        {local_dir / "absent", in_x, "Local file not found: " + (local_dir / "absent").string()},
        {local_dir, in_x, "Cannot upload " + local_dir.string() + ": it is a directory, not a file."},
        {fifo, in_x, "Cannot upload " + fifo.string() + ": it is not a regular file."},
    };
    for (const Case& c : cases) {
        e = failure_of(link->upload(c.local.string(), c.remote));
        EXPECT_EQ(e.code(), "TRANSFER_FAILED") << c.local;
        EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_FALSE(fs::exists(remote_dir / "x.part"));
    EXPECT_FALSE(fs::exists(remote_dir / "missing-dir"));
    EXPECT_FALSE(fs::exists(remote_dir / "folder.part"));
    EXPECT_TRUE(fs::is_empty(folder));

    // A download of a folder says so, and what to give instead.
    e = failure_of(link->download(folder.string(), (local_dir / "f").string()));
    EXPECT_EQ(e.code(), "TRANSFER_FAILED");
    EXPECT_EQ(e.what(), "Download failed: " + folder.string() +
                            " is a folder on the server, and a download copies one file; name a file inside it "
                            "instead, or copy the whole folder with quorvxfer sync.");
    EXPECT_FALSE(fs::exists(local_dir / "f"));
    EXPECT_FALSE(fs::exists(local_dir / "f.part"));

    // A download into missing parent folders makes them.
    const fs::path remote = remote_file("present", "abc");
    EXPECT_EQ(drain(link->download(remote.string(), local_target.string())).back()["verified"], true);
    EXPECT_EQ(file_text(local_target), "abc");
}

TEST_F(TransferTest, ChecksumMismatchLeavesThePartialAndTheTarget) {
    auto link = connected();
    LyingSha256sum liar(*sshd, remote_dir);
    const std::string data = random_bytes(70'000, 6);
    for (Direction d : {Direction::download, Direction::upload}) {
        SCOPED_TRACE(name_of(d));
        const Ends e = ends(d, "mismatch", data);
        put_target_side(d, e.target, "old target");
        const auto events = drain(transfer(*link, d, e, false));
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back()["type"], "transfer_complete");
        EXPECT_EQ(events.back()["verified"], false);
        EXPECT_EQ(file_text(e.target), "old target");
        EXPECT_EQ(file_text(e.target.string() + ".part"), data);
        // What stays and what to do, said before the outcome.
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(events[events.size() - 2],
                  (Json{{"type", "warning"},
                        {"message", "The copy of " + e.source.string() +
                                        " does not match the server's checksum, and the source was not seen to "
                                        "change while it was read: the partial file " + e.target.string() +
                                        ".part was kept and nothing was put in place of " + e.target.string() +
                                        ". Run the transfer again to copy the file afresh; if it fails again, the "
                                        "file is being changed in a way its times do not show, or a disk returns "
                                        "other bytes than it was given."}}));
    }
}

// A partial file put in the download's way by someone else (a link to a
// file of the victim's, another name of it, a FIFO, another user's file)
// is never written through, resumed or moved over the target.
TEST_F(TransferTest, PartialFileThatIsNotOursIsRefusedAndLeftAlone) {
    auto link = connected();
    const std::string data = random_bytes(100'000, 12);
    const fs::path source = remote_file("planted", data);
    const fs::path victim = local_dir / "victim";
    const struct {
        const char* name;
        std::function<void(const fs::path& part)> plant;
    } cases[] = {
        {"symbolic link", [&](const fs::path& part) { fs::create_symlink(victim, part); }},
        {"hard link", [&](const fs::path& part) { fs::create_hard_link(victim, part); }},
        {"FIFO", [](const fs::path& part) { ASSERT_EQ(::mkfifo(part.c_str(), 0666), 0); }},
        {"another user's file", [&](const fs::path& part) {
             write_file(part, "theirs");
             ASSERT_EQ(::chown(part.c_str(), sshd->uid(), static_cast<gid_t>(-1)), 0);
         }},
    };
    for (const auto& c : cases) {
        for (bool resume : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (resume ? ", resumed" : ""));
            write_file(victim, "victim's own");
            const fs::path target = local_dir / "planted";
            const fs::path part = target.string() + ".part";
            c.plant(part);
            struct stat before {};
            ASSERT_EQ(::lstat(part.c_str(), &before), 0);
            const SSHError e = failure_of(link->download(source.string(), target.string(), resume));
            EXPECT_EQ(e.code(), "TRANSFER_FAILED");
            EXPECT_EQ(std::string(e.what()), "Download failed: Refusing the partial file " + part.string() +
                                                 ": it is not a regular file owned by this user.");
            EXPECT_EQ(file_text(victim), "victim's own");
            EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
            struct stat after {};
            ASSERT_EQ(::lstat(part.c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(after.st_size, before.st_size);
            fs::remove(part);
            fs::remove(victim);
        }
    }
    // A partial file of our own is still resumed, and one left over is
    // still overwritten.
    for (bool resume : {false, true}) {
        const fs::path target = local_dir / (resume ? "own-resumed" : "own-overwritten");
        write_file(target.string() + ".part", resume ? data.substr(0, 1000) : "stale");
        const auto events = drain(link->download(source.string(), target.string(), resume));
        EXPECT_EQ(events.back()["verified"], true);
        EXPECT_EQ(file_text(target), data);
    }
}

// The verified copy is renamed over the target: a FIFO, a device or a folder
// there is refused before the copy starts, and stays what it was.
TEST_F(TransferTest, LocalTargetThatIsNotARegularFileIsRefusedBeforeAnyByte) {
    auto link = connected();
    const fs::path source = remote_file("special-source", "abc");
    const struct {
        const char* name;
        std::function<void(const fs::path&)> make;
        fs::file_type type;
    } cases[] = {
        {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }, fs::file_type::fifo},
        {"folder", [](const fs::path& p) { fs::create_directory(p); }, fs::file_type::directory},
    };
    for (const auto& c : cases) {
        for (bool resume : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (resume ? ", resumed" : ""));
            const fs::path target = local_dir / "special";
            c.make(target);
            const SSHError e = failure_of(link->download(source.string(), target.string(), resume));
            EXPECT_EQ(e.code(), "TRANSFER_FAILED");
            EXPECT_EQ(std::string(e.what()), "Local path exists and is not a regular file: " + target.string());
            EXPECT_EQ(fs::status(target).type(), c.type);
            EXPECT_FALSE(fs::exists(target.string() + ".part"));
            fs::remove(target);
        }
    }
}

// Whatever the server's sha256sum prints that is not one digest fails the
// transfer as unverified (not as a mismatch), reaches no event and is
// logged short and escaped.
TEST_F(TransferTest, ServerDigestThatIsNotADigestFailsTheCheck) {
    auto link = connected();
    const std::string digest(64, 'a');
    const struct {
        const char* name;
        std::string script;
        std::string logged;  // the excerpt as the warning shows it
    } cases[] = {
        {"30 MB of one word", "head -c 30000000 /dev/zero | tr '\\0' A", "'" + std::string(80, 'A') + "...'"},
        {"65 digits", "echo \"" + digest + "a  $1\"", "'" + digest.substr(0, 16)},
        {"63 digits", "echo \"" + digest.substr(1) + "  $1\"", "'" + digest.substr(0, 16)},
        {"a digest run into more", "echo \"" + digest + "xyz  $1\"", "'" + digest.substr(0, 16)},
        {"64 letters past f", "echo \"" + std::string(64, 'g') + "  $1\"", "'" + std::string(16, 'g')},
        {"terminal controls", "printf '\\033]0;owned\\007\\n'", "'\\x1b]0;owned\\x07'"},
    };
    const std::string data = random_bytes(5'000, 13);
    for (const auto& c : cases) {
        LyingSha256sum liar(*sshd, remote_dir, c.script);
        for (Direction d : {Direction::download, Direction::upload}) {
            SCOPED_TRACE(std::string(c.name) + ", " + name_of(d));
            const Ends e = ends(d, std::string("no-digest-") + name_of(d), data);
            LogCapture capture;
            std::vector<Json> events;
            const SSHError error = failure_of(transfer(*link, d, e, false), &events);
            EXPECT_EQ(error.code(), "TRANSFER_FAILED");
            EXPECT_TRUE(std::string(error.what()).starts_with("the server's checksum command gave no checksum of "))
                << error.what();
            for (const auto& event : events) EXPECT_NE(event["type"], "transfer_complete");
            EXPECT_FALSE(fs::exists(e.target));
            EXPECT_EQ(file_text(e.target.string() + ".part"), data) << "the copy stays for a later check";
            const auto warnings = capture.messages(LogLevel::warning);
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_TRUE(warnings[0].starts_with("No SHA-256 digest of ")) << warnings[0];
            EXPECT_NE(warnings[0].find(": " + c.logged), std::string::npos) << warnings[0];
            EXPECT_LT(warnings[0].size(), 300u);
            fs::remove(e.target.string() + ".part");
        }
    }
}

// The link's digest of a remote file: the server's sha256sum's (here the
// same as the file's own), and none for a missing file or output that is no
// digest.
TEST_F(TransferTest, TheLinksDigestOfARemoteFileIsTheServersOrNone) {
    auto link = connected();
    const std::string data = random_bytes(70'000, 21);
    const Ends e = ends(Direction::download, "digest-operation", data);
    EXPECT_EQ(link->remote_sha256(e.source.string()), digest::sha256_hex(data));
    EXPECT_EQ(digest::sha256_file(e.source.string()), digest::sha256_hex(data));
    EXPECT_EQ(link->remote_sha256((remote_dir / "no-such-file").string()), "");
    LyingSha256sum liar(*sshd, remote_dir, "printf '\\033]0;owned\\007\\n'");
    EXPECT_EQ(link->remote_sha256(e.source.string()), "");
}

// The download's digest runs beside its copy, and on the session's one
// command at a time: beside a running command the whole copy goes on, and
// its digest waits for the command's end.
TEST_F(TransferTest, DownloadBesideARunningCommandStillVerifies) {
    auto link = connected();
    const std::string data = random_bytes(3'000'000, 9);
    const Ends e = ends(Direction::download, "beside-command", data);
    // The command ends once it reads a line from a FIFO that the test holds
    // open, so its end is the test's to give, however late the command opens it.
    const fs::path gate = remote_dir / "gate";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    ASSERT_EQ(::chown(gate.c_str(), sshd->uid(), static_cast<gid_t>(-1)), 0);
    // Before the command, which its thread writes until it is joined.
    std::atomic<int> step{0};  // orders the command's end and the download's
    std::atomic<bool> started{false}, ended{false};
    int ended_at = 0;
    std::vector<Json> command_events;
    struct Command {
        int gate;
        std::thread thread;
        bool released = false;
        void release() {
            if (!std::exchange(released, true)) {
                EXPECT_EQ(::write(gate, "go\n", 3), 3);
            }
        }
        void join() {
            release();
            if (thread.joinable()) thread.join();
        }
        ~Command() {
            join();
            ::close(gate);
        }
    } command{::open(gate.c_str(), O_RDWR | O_CLOEXEC)};
    ASSERT_GE(command.gate, 0);

    command.thread = std::thread([&] {
        std::string out;
        try {
            for (auto& event : link->execute("echo started; read -r line < " + gate.string() + "; echo finished")) {
                if (event["type"] == "output") out += event["data"].get<std::string>();
                if (out.find("started") != std::string::npos) started = true;
                if (event["type"] == "done") ended_at = ++step;
                command_events.push_back(std::move(event));
            }
        } catch (const std::exception& error) {
            ADD_FAILURE() << "the command failed: " << error.what();
        }
        ended = true;
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));

    std::vector<Json> events;
    auto download = transfer(*link, Direction::download, e, false);
    while (auto event = download.next()) {
        events.push_back(std::move(*event));
        if (events.back()["type"] == "transfer_progress" && events.back()["bytes_transferred"] == data.size()) break;
    }
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(events.back()["bytes_transferred"], data.size()) << "the copy did not finish";
    EXPECT_FALSE(ended) << "the command ended before the test let it";

    command.release();
    while (auto event = download.next()) events.push_back(std::move(*event));
    const int verified_at = ++step;
    command.join();

    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["type"], "transfer_complete");
    EXPECT_EQ(events.back()["bytes"], data.size());
    EXPECT_EQ(events.back()["checksum"], digest::sha256_hex(data));
    EXPECT_EQ(events.back()["verified"], true);
    EXPECT_EQ(file_text(e.target), data);
    ASSERT_FALSE(command_events.empty());
    EXPECT_EQ(command_events.back()["type"], "done");
    EXPECT_EQ(command_events.back()["exit_code"], 0);
    EXPECT_LT(ended_at, verified_at) << "the digest ran before the command had ended";
}

// A source that changes while it is copied (written over in place, or
// grown) is never called verified: nothing is put in place, the error says
// the source changed as it was read, and the partial file, bytes of no one
// version, is gone. The change comes once 1 MiB has reached the partial
// file (the transfer asks whether its caller has gone between pieces).
TEST_F(TransferTest, ASourceThatChangesDuringTheCopyIsNeverVerified) {
    auto link = connected();
    constexpr std::size_t SIZE = 16u << 20, PIECE = 64u << 10, AFTER = 1u << 20;
    const std::string data = random_bytes(SIZE, 31);
    enum class Change { overwritten, appended };
    for (Direction d : {Direction::upload, Direction::download})
        for (Change change : {Change::overwritten, Change::appended}) {
            SCOPED_TRACE(std::string(name_of(d)) + (change == Change::overwritten ? ", written over" : ", grown"));
            const Ends e = ends(d, "moving", data);
            // An old file, as most are: a change then shows in whole seconds too.
            const timespec old[2] = {{::time(nullptr) - 1000, 0}, {::time(nullptr) - 1000, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, e.source.c_str(), old, 0), 0);
            const fs::path part = e.target.string() + ".part";
            bool changed = false;
            const auto changing = change_once(part, AFTER, changed, [&] {
                const UniqueFd fd(::open(e.source.c_str(), O_WRONLY | (change == Change::appended ? O_APPEND : 0)));
                const std::string other = random_bytes(PIECE, 32);
                if (change == Change::appended) {
                    EXPECT_EQ(::write(fd.get(), other.data(), PIECE), static_cast<ssize_t>(PIECE));
                } else {
                    EXPECT_EQ(::pwrite(fd.get(), other.data(), PIECE, 0), static_cast<ssize_t>(PIECE));
                    EXPECT_EQ(::pwrite(fd.get(), other.data(), PIECE, SIZE - PIECE), static_cast<ssize_t>(PIECE));
                }
            });
            const SSHError error =
                failure_of(d == Direction::upload
                               ? link->upload(e.source.string(), e.target.string(), false, changing)
                               : link->download(e.source.string(), e.target.string(), false, std::nullopt, changing));
            EXPECT_TRUE(changed);
            EXPECT_EQ(error.code(), "TRANSFER_FAILED");
            EXPECT_EQ(error.what(), std::string(d == Direction::upload ? "Upload" : "Download") + " failed: " +
                                        e.source.string() +
                                        " changed as it was read, so the copy holds no one version of it; nothing "
                                        "was put in place of " + e.target.string() + ", and the partial file " +
                                        part.string() + " was removed. Run it again once the file is no longer "
                                        "being written.");
            EXPECT_FALSE(fs::exists(e.target));
            EXPECT_FALSE(fs::exists(part));
        }
}

// A remote source overwritten in place during a download (its first and
// last 64 KiB, same size) in a way SFTP cannot see: its modification time
// kept to the second, or put back whole as touch -r does. The server's looks
// around its checksum (and, where the checksum comes after the copy, before
// the copy) see the change time move: never verified, the error names the
// change, and nothing is put in place.
TEST_F(TransferTest, ARemoteSourceChangedWithinItsSecondOrWithItsTimePutBackIsNeverVerified) {
    constexpr std::size_t SIZE = 16u << 20, PIECE = 64u << 10, AFTER = 1u << 20;
    const std::string data = random_bytes(SIZE, 41);
    enum class Time { same_second, put_back };
    std::optional<SshdConfigGuard> restore;
    for (const char* config : {"", "MaxSessions 1"}) {
        if (*config) {
            if (!restore) restore.emplace(sshd);
            sshd->restart_with_config(config);
        }
        auto link = connected();
        for (Time time : {Time::same_second, Time::put_back}) {
            SCOPED_TRACE(std::string(*config ? config : "the default configuration") +
                         (time == Time::same_second ? ", within its second" : ", its time put back"));
            const Ends e = ends(Direction::download, "overwritten", data);
            struct stat was {};
            ASSERT_EQ(::stat(e.source.c_str(), &was), 0);
            const fs::path part = e.target.string() + ".part";
            bool changed = false;
            const auto changing = change_once(part, AFTER, changed, [&] {
                const UniqueFd fd(::open(e.source.c_str(), O_WRONLY));
                const std::string other = random_bytes(PIECE, 42);
                EXPECT_EQ(::pwrite(fd.get(), other.data(), PIECE, 0), static_cast<ssize_t>(PIECE));
                EXPECT_EQ(::pwrite(fd.get(), other.data(), PIECE, SIZE - PIECE), static_cast<ssize_t>(PIECE));
                // Within the same second: only the nanoseconds move. Put back: all of it.
                timespec times[2] = {was.st_atim, was.st_mtim};
                if (time == Time::same_second) times[1].tv_nsec = (was.st_mtim.tv_nsec + 1) % 1'000'000'000;
                EXPECT_EQ(::futimens(fd.get(), times), 0);
            });
            const SSHError error = failure_of(
                link->download(e.source.string(), e.target.string(), false, std::nullopt, changing));
            EXPECT_TRUE(changed);
            EXPECT_EQ(error.code(), "TRANSFER_FAILED");
            EXPECT_TRUE(std::string(error.what()).starts_with("Download failed: " + e.source.string() +
                                                              " changed as it was read"))
                << error.what();
            EXPECT_FALSE(fs::exists(e.target));
            EXPECT_FALSE(fs::exists(part));
        }
    }
}

// A target name whose partial file (the name with ".part") passes the file
// system's 255 bytes fails before anything is written, saying so, on the
// server (an upload) and here (a download); a name whose partial file just
// fits is copied.
TEST_F(TransferTest, ATransferWhosePartialFileNamePassesTheFileSystemsLimitSaysTheNameIsTooLong) {
    auto link = connected();
    const fs::path source = local_dir / "source";
    write_file(source, "payload");
    const fs::path remote_source = remote_file("source", "payload");
    for (const bool upload : {true, false}) {
        const fs::path folder = upload ? remote_dir : local_dir;
        for (const std::size_t length : {250u, 251u, 255u}) {
            SCOPED_TRACE(std::string(upload ? "upload " : "download ") + std::to_string(length));
            const fs::path target = folder / std::string(length, 'n');
            auto copy = upload ? link->upload(source.string(), target.string(), false)
                               : link->download(remote_source.string(), target.string());
            if (length == 250) {
                const auto events = drain(std::move(copy));
                ASSERT_FALSE(events.empty());
                EXPECT_EQ(events.back()["verified"], true);
                EXPECT_EQ(file_text(target), "payload");
                continue;
            }
            const SSHError e = failure_of(std::move(copy));
            EXPECT_EQ(e.code(), "TRANSFER_FAILED");
            EXPECT_EQ(std::string(e.what()),
                      std::string(upload ? "Upload" : "Download") + " failed: the name of " + target.string() +
                          " is too long for " + (upload ? "the server: an upload" : "its file system: a download") +
                          " first writes the file as its name with \".part\" added (" + std::to_string(length + 5) +
                          " bytes), and the " + (upload ? "server" : "file system") +
                          " takes at most 255 bytes in a name. Give a name of at most 250 bytes; nothing was written.");
            EXPECT_FALSE(fs::exists(target));
        }
        // The source there and the copy that fitted.
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
    }
}

// A server whose commands find no stat (busybox without it, a bare PATH)
// gives no look around its checksum: the download still verifies on SFTP's
// look, and says once what a change within the file's second comes to (the
// mixed-versions test below shows it does).
TEST_F(TransferTest, AServerWithoutStatSaysAChangeWithinTheSecondEndsInAMismatch) {
    auto link = connected();
    const fs::path bin = remote_dir / "nostat";
    fs::create_directories(bin);
    fs::create_symlink("/usr/bin/sha256sum", bin / "sha256sum");
    const testing::LoginEnvironment env(*sshd);
    env.set_path(bin.string());
    const std::string data = random_bytes(100'000, 61);
    const Ends e = ends(Direction::download, "no-stat", data);
    const auto events = drain(transfer(*link, Direction::download, e, false));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["verified"], true);
    EXPECT_EQ(file_text(e.target), data);
    std::vector<std::string> warnings;
    for (const Json& event : events)
        if (event["type"] == "warning") warnings.push_back(event["message"]);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "The server gave no look at " + e.source.string() +
                               " around its checksum (it has no stat that takes -c), so it hashed the file "
                               "after the copy: a change during the download that keeps the file's size and "
                               "second ends in a checksum MISMATCH, not in a verified copy.");
    EXPECT_EQ(events.back()["warnings"], Json(warnings));
}

// Servers whose look cannot show a rewrite within the file's second: one
// without stat for the login user, one whose stat prints whole seconds, and
// a file system that keeps whole seconds; the server's own stat (to the
// nanosecond) is the row that shows what stays as it was. The server's
// sha256sum stops after the file's first 64 KiB until the test opens its
// gate, so that a checksum running beside the copy reads the first part
// before the rewrite and the rest after it, as the copy does. The writer
// rewrites the first and last 64 KiB once this run has copied 1 MiB into
// the partial file (within the file's second, or with its time put back),
// on a fresh copy and on a resumed one: never verified, nothing put in place.
TEST_F(TransferTest, AServerWhoseLookHasNoFractionsNeverVerifiesAMixOfVersions) {
    // Below the size from which the server hashes with openssl: the gated sha256sum below hashes it.
    constexpr std::size_t SIZE = 8u << 20, PIECE = 64u << 10, AFTER = 1u << 20;
    static_assert(SIZE < quorvane::remote_link::LARGE_DIGEST_BYTES);
    const std::string data = random_bytes(SIZE, 71), other = random_bytes(PIECE, 72);
    const fs::path bin = remote_dir / "bin";
    fs::create_directories(bin);
    const auto script = [&](const char* name, const std::string& body) {
        write_file(bin / name, "#!/bin/sh\n" + body);
        fs::permissions(bin / name, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    };
    // FILE.mark once the first 64 KiB are read; the rest once FILE.gate is
    // there (or FILE is gone: a checksum left over from a row stops). FILE
    // is the last name given, or the one behind standard input.
    script("sha256sum",
           "for f; do :; done\n"
           "[ $# -gt 0 ] || f=$(/usr/bin/readlink /proc/$$/fd/0)\n"
           "{ /usr/bin/head -c 65536 \"$f\"; : >\"$f.mark\"\n"
           "  while [ ! -e \"$f.gate\" ] && [ -e \"$f\" ]; do /bin/sleep 0.01; done\n"
           "  /usr/bin/tail -c +65537 \"$f\"; } | /usr/bin/sha256sum | { read -r sum _; echo \"$sum  $f\"; }\n");
    fs::create_directories(bin / "seconds");
    write_file(bin / "seconds" / "stat", std::string(testing::WHOLE_SECOND_STAT));
    fs::permissions(bin / "seconds" / "stat", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    const testing::LoginEnvironment env(*sshd);
    const testing::WholeSecondDisk disk(remote_dir / "disk");
    if (disk.unavailable().empty()) {
        ASSERT_EQ(::chown(disk.root().c_str(), sshd->uid(), static_cast<gid_t>(-1)), 0);
    } else {
        std::cout << "[ SKIPPED  ] the whole-second disk's rows: " << disk.unavailable() << "\n";
    }

    enum class Server { no_stat, whole_second_stat, whole_second_disk, nanosecond };
    const struct {
        Server server;
        const char* what;
        std::string path;  // the login user's PATH
    } servers[] = {
        {Server::no_stat, "no stat", bin.string()},
        {Server::whole_second_stat, "a stat of whole seconds",
         (bin / "seconds").string() + ":" + bin.string() + ":/usr/bin:/bin"},
        {Server::whole_second_disk, "a disk of whole seconds", bin.string() + ":/usr/bin:/bin"},
        {Server::nanosecond, "stat to the nanosecond", bin.string() + ":/usr/bin:/bin"},
    };
    auto link = connected();
    int row = 0;
    for (const auto& server : servers) {
        if (server.server == Server::whole_second_disk && !disk.unavailable().empty()) continue;
        env.set_path(server.path);
        const fs::path remote = server.server == Server::whole_second_disk ? disk.root() : remote_dir;
        for (const Direction d : {Direction::download, Direction::upload})
            for (const bool resumed : {false, true})
                for (const bool put_back : {false, true}) {
                    // The server's look decides nothing about an upload's source (it is local).
                    if (d == Direction::upload && (resumed || server.server == Server::nanosecond)) continue;
                    SCOPED_TRACE(std::string(server.what) + ", " + name_of(d) + (resumed ? ", resumed" : "") +
                                 (put_back ? ", its time put back" : ", within its second"));
                    const std::string name = "mixed-" + std::to_string(++row);
                    Ends e;
                    if (d == Direction::download) {
                        e = {remote / name, local_dir / name};
                        write_file(e.source, data);
                        ASSERT_EQ(::chown(e.source.c_str(), sshd->uid(), static_cast<gid_t>(-1)), 0);
                    } else {
                        e = {local_dir / ("src-" + name), remote / name};
                        write_file(e.source, data);
                    }
                    const fs::path part = e.target.string() + ".part";
                    if (resumed) write_file(part, std::string_view(data).substr(0, SIZE / 2));
                    // The file the server hashes, and its sha256sum's mark and gate.
                    const std::string hashed = d == Direction::download ? e.source.string() : part.string();
                    struct stat was {};
                    ASSERT_EQ(::stat(e.source.c_str(), &was), 0);
                    bool changed = false, beside = false;
                    const auto changing = change_once(part, (resumed ? SIZE / 2 : 0) + AFTER, changed, [&] {
                        // A checksum running beside the copy holds the session's
                        // commands: it has read the first part once it marks so.
                        EXPECT_TRUE(testing::eventually([&] {
                            if (fs::exists(hashed + ".mark")) return beside = true;
                            return RoomAccess::try_hold_exec(*link).has_value();
                        }));
                        const UniqueFd fd(::open(e.source.c_str(), O_WRONLY));
                        EXPECT_EQ(::pwrite(fd.get(), other.data(), PIECE, 0), static_cast<ssize_t>(PIECE));
                        EXPECT_EQ(::pwrite(fd.get(), other.data(), PIECE, SIZE - PIECE), static_cast<ssize_t>(PIECE));
                        timespec times[2] = {was.st_atim, was.st_mtim};
                        if (!put_back) times[1].tv_nsec = (was.st_mtim.tv_nsec + 1) % 1'000'000'000;
                        EXPECT_EQ(::futimens(fd.get(), times), 0);
                        write_file(hashed + ".gate", "");
                    });
                    std::vector<Json> events;
                    std::optional<SSHError> error;
                    try {
                        auto transfer = d == Direction::download
                                            ? link->download(e.source.string(), e.target.string(), resumed,
                                                             std::nullopt, changing)
                                            : link->upload(e.source.string(), e.target.string(), resumed, changing);
                        for (auto& event : transfer) events.push_back(event);
                    } catch (const SSHError& failure) {
                        error = failure;
                    }
                    ASSERT_TRUE(changed);
                    if (error) {
                        EXPECT_EQ(error->code(), "TRANSFER_FAILED");
                        EXPECT_NE(std::string(error->what()).find(e.source.string() + " changed as it was read"),
                                  std::string::npos)
                            << error->what();
                    } else {
                        ASSERT_FALSE(events.empty());
                        EXPECT_EQ(events.back()["type"], "transfer_complete");
                        EXPECT_EQ(events.back()["verified"], false) << "verified of a mix of two versions";
                    }
                    EXPECT_FALSE(fs::exists(e.target));
                    if (d == Direction::download && server.server == Server::no_stat) {
                        // Said once, however often the server gave no look.
                        int said = 0;
                        for (const Json& event : events)
                            if (event["type"] == "warning" &&
                                event["message"].get<std::string>().starts_with("The server gave no look at"))
                                ++said;
                        EXPECT_EQ(said, 1);
                    }
                    // A server whose look is to the nanosecond still hashes beside
                    // the copy, and its looks see the rewrite.
                    if (server.server == Server::nanosecond) {
                        EXPECT_TRUE(beside);
                        EXPECT_TRUE(error.has_value());
                    }
                    // Room on the small disk for the next row.
                    std::error_code ec;
                    for (const fs::path& left : {e.source, e.target, part, fs::path(hashed + ".mark"),
                                                 fs::path(hashed + ".gate")})
                        fs::remove(left, ec);
                }
    }
}

// An upload marks its partial file with a random time; the file it
// publishes gets the time it was written back: by its name, or through a
// handle where the server refuses the name (-P setstat). A server that
// refuses both (-P fsetstat,setstat) leaves the file unmarked, and the
// upload says once that it tells its partial file by the server's look.
TEST_F(TransferTest, TheLandedFileKeepsItsWrittenTimeWhereverTheServerSetsTimes) {
    const SshdConfigGuard restore{sshd};
    const struct {
        const char* refused;
        bool read_only;  // the source's mode, which the published file keeps, lets no one open it to write
        bool said;       // the refusal is said as a warning
    } cases[] = {{"setstat", false, false}, {"setstat", true, false}, {"fsetstat,setstat", false, true}};
    const std::string data = random_bytes(300'000, 51);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("-P ") + c.refused + (c.read_only ? ", a read-only file" : ""));
        sshd->restart_with_config("", std::string("internal-sftp -P ") + c.refused);
        auto link = connected();
        const Ends e = ends(Direction::upload, std::string("timed-") + c.refused + (c.read_only ? "-ro" : ""), data);
        if (c.read_only) fs::permissions(e.source, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        const std::time_t before = ::time(nullptr);
        const auto events = drain(transfer(*link, Direction::upload, e, false));
        const std::time_t after = ::time(nullptr);
        ASSERT_FALSE(events.empty());
        const Json& complete = events.back();
        EXPECT_EQ(complete["verified"], true);
        EXPECT_EQ(file_text(e.target), data);
        struct stat landed {};
        ASSERT_EQ(::stat(e.target.c_str(), &landed), 0);
        EXPECT_GE(landed.st_mtime, before - 1);
        EXPECT_LE(landed.st_mtime, after + 1);
        std::vector<std::string> warnings;
        for (const Json& event : events)
            if (event["type"] == "warning") warnings.push_back(event["message"]);
        if (c.said) {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_TRUE(warnings[0].starts_with("The server refuses to set file times")) << warnings[0];
            ASSERT_TRUE(complete.contains("warnings"));
            EXPECT_EQ(complete["warnings"], Json(warnings));
        } else {
            EXPECT_TRUE(warnings.empty());
            EXPECT_FALSE(complete.contains("warnings"));
        }
    }
}

// The folder a transfer enters is named to the server's shell as data:
// quotes, a line feed, "!", "$()" and a file name with a leading dash.
TEST_F(TransferTest, AFolderOfHostileNamesIsEnteredAsNamedAndNothingInItRuns) {
    const fs::path folder = remote_dir / "it's $(touch pwned) !x\nline";
    fs::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), sshd->uid(), static_cast<gid_t>(-1)), 0);
    const std::string data = random_bytes(100'000, 53);
    write_file(local_dir / "hostile-src", data);
    const fs::path target = folder / "-rf";
    auto link = connected();
    auto events = drain(link->upload((local_dir / "hostile-src").string(), target.string()));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["verified"], true);
    EXPECT_EQ(file_text(target), data);
    events = drain(link->download(target.string(), (local_dir / "hostile-back").string()));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["verified"], true);
    EXPECT_EQ(file_text(local_dir / "hostile-back"), data);
    EXPECT_FALSE(fs::exists(sshd->home() / "pwned"));
    EXPECT_FALSE(fs::exists(folder / "pwned"));
}

// Where the server's shell finds no SFTP program to start in the target's
// folder, or the one named will not start, the upload goes by paths
// through the subsystem, verified as ever.
TEST_F(TransferTest, AnUploadWithoutAnSftpProgramToStartInItsFolderGoesByPaths) {
    const SshdConfigGuard restore{sshd};
    const std::string data = random_bytes(200'000, 52);
    for (const char* named : {"none", "/nonexistent/sftp-server", "internal-sftp-like", "/bin/false"}) {
        SCOPED_TRACE(named);
        sshd->restart_with_config(std::string("SetEnv \"QUORVANE_SFTP_SERVER=") + named + "\"");
        auto link = connected();
        const Ends e = ends(Direction::upload, std::string("by-paths-") + std::to_string(data.size()), data);
        const auto events = drain(transfer(*link, Direction::upload, e, false));
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back()["verified"], true);
        EXPECT_EQ(file_text(e.target), data);
        fs::remove(e.target);
    }
}

// A full disk names itself with what it has free, and keeps the partial
// file for --resume: the server's (its SFTP server tells its free space)
// and this machine's, each a small tmpfs mounted for the test.
TEST_F(TransferTest, AFullDiskSaysSoAndKeepsThePartialFileForResume) {
    auto link = connected();
    const std::string data = random_bytes(3u << 20, 33);
    for (Direction d : {Direction::upload, Direction::download}) {
        SCOPED_TRACE(name_of(d));
        const fs::path small = (d == Direction::upload ? remote_dir : local_dir) / "small";
        fs::create_directories(small);
        const std::string options =
            "size=1m,mode=0755,uid=" + std::to_string(d == Direction::upload ? sshd->uid() : ::geteuid());
        const quorvane::testing::SmallTmpfs tmpfs(small, options);
        if (!tmpfs.mounted())
            GTEST_SKIP() << "a small tmpfs cannot be mounted here (" << tmpfs.why_not()
                         << "), so the full-disk texts are not checked";
        const Ends e = ends(d, "big", data);
        const fs::path target = small / "big";
        const SSHError error = failure_of(transfer(*link, d, {e.source, target}, false));
        EXPECT_EQ(error.code(), "TRANSFER_FAILED");
        const std::string what = error.what();
        const std::string disk = d == Direction::upload ? "Upload failed: the server's disk" : "Download failed: the local disk";
        EXPECT_TRUE(what.starts_with(disk + " holding " + small.string() + " is full (")) << what;
        EXPECT_TRUE(what.ends_with("; the partial file " + target.string() + ".part is kept for --resume once there is room."))
            << what;
        EXPECT_TRUE(fs::exists(target.string() + ".part"));
        EXPECT_FALSE(fs::exists(target));
    }
}

TEST_F(TransferTest, UploadKeepsThePermissionBits) {
    auto link = connected();
    // The server's umask (022) still applies, as to any file it creates.
    const struct {
        fs::perms local;
        fs::perms remote;
    } cases[] = {
        {fs::perms(0600), fs::perms(0600)},
        {fs::perms(0750), fs::perms(0750)},
        {fs::perms(0666), fs::perms(0644)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.local));
        const Ends e = ends(Direction::upload, "mode", "secret");
        fs::permissions(e.source, c.local);
        put_target_side(Direction::upload, e.target, "old");  // replaced, its mode with it
        fs::permissions(e.target, fs::perms(0644));
        EXPECT_EQ(drain(link->upload(e.source.string(), e.target.string())).back()["verified"], true);
        EXPECT_EQ(fs::status(e.target).permissions() & fs::perms::mask, c.remote);
        fs::remove(e.target);
    }
}

// A download lands as sftp and scp give it: the remote permission bits less
// the user's mask, never a set-id or sticky bit, never without the owner's
// read and write; a target already there keeps its own bits.
TEST_F(TransferTest, DownloadGivesTheRemoteModeLessTheUsersMask) {
    auto link = connected();
    const struct {
        const char* what;
        mode_t remote;
        int mask;           // the mask the daemon settled for the caller; -1: none, the process's umask (027 here) applies
        int existing;       // the target's mode before, -1: no target
        mode_t landed;
        std::optional<std::uint32_t> callers = std::nullopt;  // the mask the caller sent
    } cases[] = {
        {"plain file", 0644, 022, -1, 0644},
        {"program", 0755, 022, -1, 0755},
        {"group-readable under 027", 0664, 027, -1, 0640},
        {"world-writable under 022", 0666, 022, -1, 0644},
        {"read-only remote", 0444, 022, -1, 0644},
        {"set-id and sticky bits", 07755, 022, -1, 0755},
        {"owner-only mask", 0755, 077, -1, 0700},
        {"the process's umask when none is recorded", 0775, -1, -1, 0750},
        {"a target already there keeps its bits", 0644, 022, 0600, 0600},
        {"a mask of 077", 0755, 022, -1, 0700, 077},
        {"a mask of 0", 0664, 077, -1, 0664, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Ends e = ends(Direction::download, "mode", "data");
        ASSERT_EQ(::chmod(e.source.c_str(), c.remote), 0);
        if (c.existing >= 0) {
            write_file(e.target, "old");
            fs::permissions(e.target, fs::perms(c.existing));
        }
        const std::optional<std::uint32_t> given =
            c.callers ? c.callers : c.mask >= 0 ? std::optional<std::uint32_t>(c.mask) : std::nullopt;
        const mode_t saved = ::umask(027);  // a mask given wins over it
        EXPECT_EQ(drain(link->download(e.source.string(), e.target.string(), false, given)).back()["verified"],
                  true);
        ::umask(saved);
        struct stat st {};
        ASSERT_EQ(::stat(e.target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.landed);
        fs::remove(e.target);
    }

    // Until it is verified and renamed, a copy is the owner's alone, a resumed one too.
    LyingSha256sum liar(*sshd, remote_dir);
    const Ends e = ends(Direction::download, "unverified", random_bytes(100'000, 13));
    ASSERT_EQ(::chmod(e.source.c_str(), 0755), 0);
    for (bool resume : {false, true}) {
        SCOPED_TRACE(resume ? "resumed" : "first copy");
        if (resume) fs::resize_file(e.target.string() + ".part", 50'000);
        EXPECT_EQ(drain(link->download(e.source.string(), e.target.string(), resume)).back()["verified"], false);
        // A resumed copy that does not match cannot be continued: it is removed.
        if (resume) {
            EXPECT_FALSE(fs::exists(e.target.string() + ".part"));
        } else {
            EXPECT_EQ(fs::status(e.target.string() + ".part").permissions() & fs::perms::mask, fs::perms(0600));
        }
        EXPECT_FALSE(fs::exists(e.target));
    }
}

// A link in the target's place, or another user's file, is no target whose
// bits are kept: it is replaced, never written through, and the copy gets
// the bits of a new file. In a shared sticky folder another user cannot
// thus read what root downloads.
TEST_F(TransferTest, DownloadReplacesALinkOrAnotherUsersFileInTheTargetsPlace) {
    auto link = connected();
    const std::string secret = "top secret";
    const fs::path source = remote_file("secret", secret);
    ASSERT_EQ(::chmod(source.c_str(), 0600), 0);
    const fs::path shared = local_dir / "shared";
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(local_dir.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const fs::path mine = local_dir / "mine";
    const fs::path theirs = shared / "their-file";
    const fs::path target = shared / "secret.txt";
    // What another user makes, from a process of theirs.
    const auto as_other_user = [](const std::function<bool()>& make) {
        return quorvane::testing::run_unprivileged([&] {
            ::umask(0);
            return make() ? 0 : 1;
        });
    };

    const struct {
        const char* what;
        std::function<int()> plant;  // 0: planted; -1: needs root
        fs::path planted;            // the file the plant left, which must stay as it was
    } cases[] = {
        {"a link to a file of ours",
         [&] {
             write_file(mine, secret);  // as long as the remote file: a resume must not take it as done
             fs::permissions(mine, fs::perms(0666));
             fs::create_symlink(mine, target);
             return 0;
         },
         mine},
        {"a link to a device",
         [&] {
             fs::create_symlink("/dev/null", target);
             return 0;
         },
         {}},
        {"a link another user planted",
         [&] {
             return as_other_user([&] {
                 const int fd = ::open(theirs.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
                 return fd >= 0 && ::write(fd, secret.data(), secret.size()) == static_cast<ssize_t>(secret.size()) &&
                        ::close(fd) == 0 && ::symlink(theirs.c_str(), target.c_str()) == 0;
             });
         },
         theirs},
        {"a file another user planted",
         [&] {
             return as_other_user([&] {
                 const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
                 return fd >= 0 && ::write(fd, secret.data(), secret.size()) == static_cast<ssize_t>(secret.size()) &&
                        ::close(fd) == 0;
             });
         },
         {}},
    };
    for (const auto& c : cases) {
        for (bool resume : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (resume ? ", resumed" : ""));
            const int planted = c.plant();
            if (planted < 0) return;  // needs root to act as another user
            ASSERT_EQ(planted, 0);
            struct stat before {};
            if (!c.planted.empty()) {
                ASSERT_EQ(::stat(c.planted.c_str(), &before), 0);
            }

            EXPECT_EQ(drain(link->download(source.string(), target.string(), resume)).back()["verified"], true);

            struct stat landed {};
            ASSERT_EQ(::lstat(target.c_str(), &landed), 0);
            EXPECT_TRUE(S_ISREG(landed.st_mode));
            EXPECT_EQ(landed.st_uid, ::geteuid());
            EXPECT_EQ(landed.st_mode & 07777, 0600u);
            EXPECT_EQ(file_text(target), secret);
            EXPECT_FALSE(fs::exists(fs::symlink_status(target.string() + ".part")));
            if (!c.planted.empty()) {
                struct stat after {};
                ASSERT_EQ(::stat(c.planted.c_str(), &after), 0);
                EXPECT_EQ(after.st_mode, before.st_mode);
                EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
                EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
            }
            // Another user can open neither the file nor anything that stood in its place.
            EXPECT_EQ(quorvane::testing::run_unprivileged([&] {
                          return ::open(target.c_str(), O_RDONLY) < 0 && errno == EACCES ? 0 : 1;
                      }),
                      ::geteuid() == 0 ? 0 : -1);
            fs::remove(target);
            std::error_code ec;
            fs::remove(c.planted, ec);
        }
    }
}

// A download over a file of ours takes only the target's name from it: a
// second name of the old file keeps the old bytes, and nothing is left
// beside the target, whether the old file was small or large.
TEST_F(TransferTest, DownloadOverAFileLeavesItsOtherNamesTheOldBytes) {
    auto link = connected();
    for (const std::size_t old_size : {std::size_t{5}, std::size_t{40} << 20}) {
        SCOPED_TRACE(old_size);
        const std::string fresh = "the new bytes";
        const fs::path source = remote_file("fresh", fresh);
        const fs::path target = local_dir / "landed";
        const fs::path other = local_dir / "other name";
        const std::string old(old_size, 'o');
        write_file(target, old);
        fs::create_hard_link(target, other);

        EXPECT_EQ(drain(link->download(source.string(), target.string(), false)).back()["verified"], true);

        EXPECT_EQ(file_text(target), fresh);
        EXPECT_EQ(file_text(other), old);
        EXPECT_EQ(fs::hard_link_count(target), 1u);
        EXPECT_EQ(fs::hard_link_count(other), 1u);
        EXPECT_FALSE(fs::exists(fs::symlink_status(target.string() + ".part")));
        fs::remove(target);
        fs::remove(other);
    }
}

TEST(RemoteDigest, TimeOutGrowsWithTheFileSize) {
    EXPECT_EQ(remote_digest_timeout(0), 120);
    EXPECT_EQ(remote_digest_timeout(1), 121);
    EXPECT_EQ(remote_digest_timeout(50'000'000), 121);
    EXPECT_EQ(remote_digest_timeout(50'000'000'000), 1120);
}

// The shared sshd with its sftp subsystem run behind sftp_shim.
class ShimmedSftpTest : public TransferTest {
protected:
    void use_shim(const std::string& options) {
        if (!restore) restore.emplace(sshd);
        sshd->restart_with_config("", std::string(SFTP_SHIM) + " " + options + " " + SFTP_SERVER);
    }
    void TearDown() override {
        restore.reset();
        TransferTest::TearDown();
    }
    std::optional<SshdConfigGuard> restore;
};

TEST_F(ShimmedSftpTest, ReadsCappedByTheServerKeepThePipelineRunning) {
    const fs::path count = remote_dir / "asked";
    use_shim("--cap 32768 --count " + count.string());
    auto link = connected();
    // Not a multiple of the cap, so that the last read is short as well.
    const std::string data = random_bytes(8 * 1024 * 1024 + 1000, 11);
    const fs::path source = remote_file("capped", data);
    const fs::path target = local_dir / "capped";
    const auto events = drain(link->download(source.string(), target.string()));
    EXPECT_EQ(events.back()["verified"], true);
    EXPECT_EQ(file_text(target), data);
    // The session's sftp-server ends when the download lets its channel go.
    ASSERT_TRUE([&] {
        for (int i = 0; i < 1000 && !fs::exists(count); ++i) std::this_thread::sleep_for(10ms);
        return fs::exists(count);
    }());
    // Every byte asked about once, give or take the reads sent before the
    // cap showed (dropping the reads in flight at each short reply asks
    // for hundreds of times the file).
    const auto asked = std::stoull(file_text(count));
    EXPECT_GE(asked, data.size());
    EXPECT_LE(asked, data.size() + 64 * 65536);
}

TEST_F(ShimmedSftpTest, ReplyToARequestNeverMadeIsMalformed) {
    use_shim("--unsolicited");
    auto link = connected();
    const fs::path source = remote_file("unasked", "data");
    const SSHError e = failure_of(link->download(source.string(), (local_dir / "unasked").string()));
    EXPECT_EQ(e.code(), "TRANSFER_FAILED");
    EXPECT_STREQ(e.what(), "Download failed: Malformed SFTP reply.");
}

// Through a slow proxy, so that the copies last long enough to be cut.
class InterruptedTransferTest : public TransferTest {
protected:
    void SetUp() override {
        TransferTest::SetUp();
        if (IsSkipped()) return;
        proxy = std::make_unique<TcpProxy>(sshd->host(), sshd->port());
        link = connected(proxy->host(), proxy->port());
        proxy->set_rate(4'000'000);
    }

    // The processes below root (the sshd that serves the test) and this one.
    static std::vector<pid_t> server_side_and_self(pid_t root) {
        std::map<pid_t, pid_t> parent;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string id = entry.path().filename();
            if (id.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream stat(entry.path() / "stat");
            std::string line;
            if (!std::getline(stat, line)) continue;  // gone meanwhile
            // pid (comm) state ppid ...: comm may hold blanks and brackets.
            const auto close = line.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(line.substr(close + 1));
            char state = 0;
            pid_t ppid = 0;
            rest >> state >> ppid;
            parent[std::stoi(id)] = ppid;
        }
        std::vector<pid_t> found{::getpid()};
        for (const auto& [pid, ppid] : parent)
            for (pid_t up = ppid; up > 1; up = parent.contains(up) ? parent[up] : 0)
                if (up == root) {
                    found.push_back(pid);
                    break;
                }
        return found;
    }

    // Whether one of those processes holds the file open.
    static bool held_open(pid_t root, const fs::path& file) {
        std::error_code ec;
        const fs::path target = fs::canonical(file, ec);
        if (ec) return false;
        for (pid_t pid : server_side_and_self(root)) {
            for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
                std::error_code link_ec;
                if (fs::read_symlink(fd.path(), link_ec) == target) return true;
            }
        }
        return false;
    }

    // The partial file's size once nothing writes it any more: locally the
    // copy's writer is closed with the sequence; on the server the sftp
    // subsystem writes what reached it before the cut, and closes it after.
    std::uintmax_t settled_size(const fs::path& path) const {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (held_open(sshd->sshd_pid(), path)) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << path << " is still held open";
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        return fs::file_size(path);
    }

    // The transfer again with resume: it goes on from the partial file.
    void resume_and_check(Direction d, const Ends& e, const std::string& data, bool expect_reconnect) {
        proxy->set_rate(0);
        const auto partial = settled_size(e.target.string() + ".part");
        ASSERT_GT(partial, 0u);
        ASSERT_LT(partial, data.size());
        LogCapture capture;
        const auto events = drain(transfer(*link, d, e, true));
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(events.front()["type"] == "reconnected", expect_reconnect);
        for (const auto& event : events) {
            if (event["type"] == "transfer_progress") {
                EXPECT_GE(event["bytes_transferred"].get<std::uint64_t>(), partial);
            }
        }
        EXPECT_TRUE(capture.contains(LogLevel::info, std::string("Resuming ") + name_of(d) + " at byte " +
                                                         std::to_string(partial) + " / " + std::to_string(data.size())));
        EXPECT_EQ(events.back()["verified"], true);
        EXPECT_EQ(events.back()["checksum"], digest::sha256_hex(data));
        EXPECT_EQ(file_text(e.target), data);
        EXPECT_FALSE(fs::exists(e.target.string() + ".part"));
    }

    std::unique_ptr<TcpProxy> proxy;
    std::shared_ptr<RemoteLink> link;
};

TEST_F(InterruptedTransferTest, AbandonedMidwayLeavesTheTargetAndResumes) {
    const std::string data = random_bytes(6'000'000, 7);
    for (Direction d : {Direction::download, Direction::upload}) {
        SCOPED_TRACE(name_of(d));
        proxy->set_rate(4'000'000);
        const Ends e = ends(d, std::string("abandon-") + name_of(d), data);
        put_target_side(d, e.target, "old target");
        {
            auto events = transfer(*link, d, e, false);
            const auto first = events.next();
            ASSERT_TRUE(first);
            ASSERT_EQ((*first)["type"], "transfer_progress");
            EXPECT_LT((*first)["bytes_transferred"].get<std::uint64_t>(), data.size());
        }  // abandoned here
        EXPECT_EQ(file_text(e.target), "old target");
        resume_and_check(d, e, data, false);
    }
}

TEST_F(InterruptedTransferTest, ResetMidwayFailsAndResumesOnANewConnection) {
    const std::string data = random_bytes(6'000'000, 8);
    for (Direction d : {Direction::download, Direction::upload}) {
        SCOPED_TRACE(name_of(d));
        proxy->set_rate(4'000'000);
        const Ends e = ends(d, std::string("reset-") + name_of(d), data);
        proxy->reset_after(2'000'000);
        const SSHError error = failure_of(transfer(*link, d, e, false));
        EXPECT_EQ(error.code(), "TRANSFER_FAILED");
        const std::string prefix = d == Direction::download ? "Download failed: " : "Upload failed: ";
        EXPECT_TRUE(std::string(error.what()).starts_with(prefix)) << error.what();
        EXPECT_FALSE(fs::exists(e.target));
        resume_and_check(d, e, data, true);
    }
}

}  // namespace
}  // namespace quorvane::remote_link::test
