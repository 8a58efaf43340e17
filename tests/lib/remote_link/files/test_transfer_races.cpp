// Transfers against what another run or another user of the server does at
// the same time: two names of one remote file, a partial file swapped or
// linked under a resume, a rename the server refuses, a resume that does not
// match. Each asserts what must never happen: wrong bytes under a verified
// outcome, a write through to another file.

#include <gtest/gtest.h>

#include "files/transfer_digests.hpp"
#include "link_test_support.hpp"
#include "quorvane/base/process.hpp"
#include "quorvane/base/unique_fd.hpp"
#include "quorvane/digest/sha256.hpp"
#include "quorvane/remote_link/remote_files.hpp"
#include "sshd_config_guard.hpp"
#include "unprivileged.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <optional>
#include <thread>

namespace quorvane::remote_link::test {
namespace {

using quorvane::testing::SshdConfigGuard;

constexpr int ROUNDS = 3;
constexpr std::size_t MEDIUM = 1u << 20;  // bytes of each of two uploads to one file
// What an unprivileged account of the server runs as (see run_unprivileged).
constexpr uid_t OTHER_UID = 65534;
// The swap race: rounds, and how long each state of the swapper stands (looks at its stop file).
constexpr int SWAP_ROUNDS = 12;
constexpr int SWAP_LOOKS = 3000;

// What one upload ended with: its last event, or its error.
struct Ended {
    std::optional<Json> complete;
    std::string error;
};

Ended finish(Generator<SessionEvent>& events) {
    Ended ended;
    try {
        while (auto event = events.next())
            if ((*event)["type"] == "transfer_complete") ended.complete = *event;
    } catch (const std::exception& e) {
        ended.error = e.what();
    }
    return ended;
}

bool verified(const Ended& e) { return e.complete && (*e.complete)["verified"] == true; }

class TransferRaceTest : public LinkTest {
protected:
    // A login user besides the fixture's own, for two users writing one folder.
    static void SetUpTestSuite() {
        if (!SshdFixture::unavailable_reason().empty()) return;
        auto& sshd = SshdFixture::shared();
        second_user_ = &sshd.add_user("peer", quorvane::testing::SudoAccess::none);
        sshd.restart();
    }
    static inline const quorvane::testing::LoginUser* second_user_ = nullptr;

    // The login user's files are its own; the folder the test plays in too.
    void own(const fs::path& path) { ASSERT_EQ(::lchown(path.c_str(), sshd->uid(), static_cast<gid_t>(-1)), 0); }

    // remote_dir named from the login folder (sftp-server starts there).
    std::string relative(const fs::path& path) const { return fs::relative(path, sshd->home()).string(); }
};

// The login user's sha256sum, through its PATH, holds its run on a partial
// file (a name ending in ".part") until the test lets it go: a final
// checksum as slow as a loaded server's, ended by events, not by time.
// started() waits until such a run has begun or the transfer has ended.
class HeldChecksum {
public:
    HeldChecksum(const SshdFixture& sshd, const fs::path& dir)
        : dir_(dir / "held"), env_(sshd.home() / ".ssh" / "environment") {
        fs::create_directories(dir_);
        for (const char* fifo : {"started", "go"}) {
            const fs::path path = dir_ / fifo;
            EXPECT_EQ(::mkfifo(path.c_str(), 0666), 0);
            EXPECT_EQ(::chmod(path.c_str(), 0666), 0);
        }
        // The file hashed: the one named, or the one behind standard input.
        write_file(dir_ / "sha256sum", "#!/bin/sh\nf=$1; [ $# -gt 0 ] || f=$(/usr/bin/readlink /proc/$$/fd/0)\n"
                                       "case \"$f\" in *.part) echo started > '" +
                                           (dir_ / "started").string() + "'; read x < '" + (dir_ / "go").string() +
                                           "' ;; esac\nexec /usr/bin/sha256sum \"$@\"\n");
        fs::permissions(dir_ / "sha256sum", fs::perms::all & ~fs::perms::group_write & ~fs::perms::others_write);
        fs::permissions(dir_, fs::perms::all);
        fs::create_directories(env_.parent_path());
        write_file(env_, "PATH=" + dir_.string() + ":/usr/bin:/bin\n");
        // Open before any run, for reading and writing: a run's note never
        // waits, the end of one note is never taken for the end of all, and
        // a transfer's end can be told too.
        started_.reset(::open((dir_ / "started").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        EXPECT_TRUE(started_);
    }
    ~HeldChecksum() {
        std::error_code ec;
        fs::remove(env_, ec);
    }

    // Said by the transfer's own thread once it has ended, so that no wait outlives it.
    void transfer_ended() {
        const UniqueFd note(::open((dir_ / "started").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        if (note) (void)!::write(note.get(), "ended\n", 6);
    }
    // Forgets the notes of earlier rounds.
    void forget_notes() {
        char buffer[64];
        while (::read(started_.get(), buffer, sizeof buffer) > 0) {
        }
    }
    // True when a held checksum started, false when the transfer ended first.
    bool started() {
        std::string seen;
        pollfd p{started_.get(), POLLIN, 0};
        while (seen.find('\n') == std::string::npos) {
            // A bound for a broken run only: each side says when it is there.
            const int ready = ::poll(&p, 1, 120'000);
            if (ready < 0 && errno == EINTR) continue;
            if (ready != 1) return false;
            char buffer[64];
            const ssize_t n = ::read(started_.get(), buffer, sizeof buffer);
            if (n > 0) seen.append(buffer, static_cast<std::size_t>(n));
        }
        return seen.starts_with("started");
    }
    // Lets the held checksum go on.
    void release() {
        const UniqueFd go(::open((dir_ / "go").c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(go);
        ASSERT_EQ(::write(go.get(), "\n", 1), 1);
    }

    // Lets runs held runs go on, each with a line of its own, whenever each
    // gets there; the lines wait in the FIFO while the result is held.
    [[nodiscard]] UniqueFd release_each(int runs) {
        UniqueFd go(::open((dir_ / "go").c_str(), O_RDWR | O_CLOEXEC));
        EXPECT_TRUE(go);
        for (int i = 0; i < runs; ++i) EXPECT_EQ(::write(go.get(), "\n", 1), 1);
        return go;
    }

private:
    fs::path dir_, env_;
    UniqueFd started_;
};

// A same-size file written in the same second, renamed onto the upload's
// partial file while its final checksum runs, is never published nor
// called verified: the upload says another transfer replaced its partial
// file, and the other file stays where it was put.
TEST_F(TransferRaceTest, AFileSwappedOntoThePartialFileAtItsFinalChecksumIsNeverPublished) {
    auto link = connected();
    HeldChecksum held(*sshd, remote_dir);
    const std::string source = random_bytes(MEDIUM, 21);
    write_file(local_dir / "s.bin", source);
    const fs::path target = remote_dir / "s.bin", part = remote_dir / "s.bin.part";
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        fs::remove(target);
        fs::remove(part);
        held.forget_notes();
        Ended ended;
        std::thread upload([&] {
            auto events = link->upload((local_dir / "s.bin").string(), target.string());
            ended = finish(events);
            held.transfer_ended();
        });
        const bool met = held.started();
        const std::string other = random_bytes(MEDIUM, 22 + round);
        if (met) {
            write_file(remote_dir / "other", other);
            own(remote_dir / "other");
            fs::rename(remote_dir / "other", part);
            held.release();
        }
        upload.join();
        ASSERT_TRUE(met) << "the upload never reached its final checksum: " << ended.error;
        EXPECT_FALSE(ended.complete);
        EXPECT_NE(ended.error.find("Upload failed: another transfer replaced the partial file " + part.string()),
                  std::string::npos)
            << ended.error;
        EXPECT_NE(ended.error.find("nothing was put in place of " + target.string()), std::string::npos)
            << ended.error;
        EXPECT_EQ(ended.error.find("MISMATCH"), std::string::npos);
        EXPECT_FALSE(fs::exists(target));
        EXPECT_TRUE(file_text(part) == other);
    }
}

// Another local process writes into the download's partial file (its lock
// is advisory) once the copy's last byte is in, while the server's checksum
// is still running: the download is never verified, says so, and puts
// nothing in place. The remote source is named like a partial file, so that
// the held checksum holds its run.
TEST_F(TransferRaceTest, AWriteIntoTheDownloadsPartialFileIsNeverVerified) {
    auto link = connected();
    HeldChecksum held(*sshd, remote_dir);
    const std::string data = random_bytes(MEDIUM, 25);
    const fs::path source = remote_file("src.part", data);
    const fs::path target = local_dir / "dst", part = local_dir / "dst.part";
    held.forget_notes();
    auto events = link->download(source.string(), target.string());
    std::string error;
    bool written = false;
    try {
        while (auto event = events.next()) {
            // The final progress event: every byte is in the partial file.
            if ((*event)["type"] != "transfer_progress" || (*event)["percent"] != 100.0 || written) continue;
            ASSERT_TRUE(held.started());
            const UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CLOEXEC));
            ASSERT_TRUE(fd);
            ASSERT_EQ(::pwrite(fd.get(), "X", 1, 10), 1);
            written = true;
            held.release();
        }
    } catch (const SSHError& e) {
        error = e.what();
    }
    EXPECT_TRUE(written);
    EXPECT_EQ(error, "Download failed: another process wrote into the partial file " + part.string() +
                         " while this download checked it, so it is not the copy checked; nothing was put in place "
                         "of " + target.string() + ". Run the download again once nothing else writes there.");
    EXPECT_FALSE(fs::exists(target));
}

// The server's stat, through the login user's PATH, counts its runs on
// partial files and holds the ones asked for after it has printed, each
// until the test lets it go: a look that ends when the test says.
class HeldLooks {
public:
    HeldLooks(const SshdFixture& sshd, const fs::path& dir, std::initializer_list<int> held)
        : dir_(dir / "held-looks"), env_(sshd.home() / ".ssh" / "environment") {
        fs::create_directories(dir_);
        std::string cases;
        for (int n : held) {
            const fs::path go = dir_ / ("go" + std::to_string(n));
            EXPECT_EQ(::mkfifo(go.c_str(), 0666), 0);
            EXPECT_EQ(::chmod(go.c_str(), 0666), 0);
            cases += (cases.empty() ? "" : "|") + std::to_string(n);
        }
        const fs::path started = dir_ / "started";
        EXPECT_EQ(::mkfifo(started.c_str(), 0666), 0);
        EXPECT_EQ(::chmod(started.c_str(), 0666), 0);
        const std::string count = (dir_ / "count").string();
        write_file(dir_ / "count", "0\n");
        EXPECT_EQ(::chmod((dir_ / "count").c_str(), 0666), 0);
        // The file looked at: the last named, or the one an open descriptor named holds.
        write_file(dir_ / "stat", "#!/bin/sh\n/usr/bin/stat \"$@\"\nrc=$?\nf=; for a; do f=$a; done\n"
                                  "case \"$f\" in /dev/fd/*) f=$(/usr/bin/readlink \"$f\") ;; esac\ncase \"$f\" in *.part)\n"
                                  "  n=$(($(cat '" + count + "') + 1)); echo $n > '" + count + "'\n"
                                  "  case $n in " + cases + ") echo \"started $n\" > '" + started.string() +
                                  "'; read x < '" + dir_.string() + "/go'$n ;; esac ;;\nesac\nexit $rc\n");
        fs::permissions(dir_ / "stat", fs::perms::all & ~fs::perms::group_write & ~fs::perms::others_write);
        fs::permissions(dir_, fs::perms::all);
        fs::create_directories(env_.parent_path());
        write_file(env_, "PATH=" + dir_.string() + ":/usr/bin:/bin\n");
        started_.reset(::open(started.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        EXPECT_TRUE(started_);
    }
    ~HeldLooks() {
        std::error_code ec;
        fs::remove(env_, ec);
    }
    // The run held now ("started N"), or "" when none came within the bound.
    std::string started() {
        std::string seen;
        pollfd p{started_.get(), POLLIN, 0};
        while (seen.find('\n') == std::string::npos) {
            const int ready = ::poll(&p, 1, 120'000);
            if (ready < 0 && errno == EINTR) continue;
            if (ready != 1) return "";
            char buffer[64];
            const ssize_t n = ::read(started_.get(), buffer, sizeof buffer);
            if (n > 0) seen.append(buffer, static_cast<std::size_t>(n));
        }
        return seen.substr(0, seen.find('\n'));
    }
    // Lets run n go on; the line waits in its FIFO while the result is held.
    [[nodiscard]] UniqueFd release(int n) {
        UniqueFd go(::open((dir_ / ("go" + std::to_string(n))).c_str(), O_RDWR | O_CLOEXEC));
        EXPECT_TRUE(go);
        EXPECT_EQ(::write(go.get(), "\n", 1), 1);
        return go;
    }

private:
    fs::path dir_, env_;
    UniqueFd started_;
};

// The same two daemons, the second replacing the first's partial file after
// the server has hashed it and before the first renames it (the first's
// look after its checksum is held): the first puts the second's file in
// place, and its look at what landed says so (or, the two written in
// different seconds, SFTP's look at its partial file already does); it is
// never called verified.
TEST_F(TransferRaceTest, APartialFileReplacedBetweenItsChecksumAndItsRenameIsNeverVerified) {
    const SshdConfigGuard restore{sshd};
    sshd->restart_with_config("", "internal-sftp -P fsetstat,setstat");
    auto link = connected();
    // The looks on partial files, in order: the first's while its file is
    // open, before and after its checksum (held), then the second's three
    // (the last held, so that the second renames nothing before the first).
    HeldLooks held(*sshd, remote_dir, {3, 6});
    const std::string a = random_bytes(MEDIUM, 28), b = random_bytes(MEDIUM, 29);
    write_file(local_dir / "A", a);
    write_file(local_dir / "B", b);
    const fs::path target = remote_dir / "t.bin", part = remote_dir / "t.bin.part";
    const fs::path other_home = local_dir / "other-home";
    fs::create_directories(other_home);
    Ended first;
    std::thread upload([&] {
        auto events = link->upload((local_dir / "A").string(), target.string());
        first = finish(events);
    });
    ASSERT_EQ(held.started(), "started 3") << "the first upload never reached its look after its checksum";
    ProcessResult second;
    std::thread other([&] {
        second = run_process({UPLOAD_ELSEWHERE, sshd->host(), std::to_string(sshd->port()), sshd->user(),
                              (local_dir / "B").string(), target.string()},
                             {.input = sshd->password() + "\n",
                              .timeout = std::chrono::minutes(2),
                              .env = std::vector<std::string>{"HOME=" + other_home.string(), "PATH=/usr/bin:/bin"}});
    });
    const std::string second_held = held.started();
    {
        const UniqueFd go = held.release(3);
        upload.join();
    }
    {
        const UniqueFd go = held.release(6);
        other.join();
    }
    EXPECT_EQ(second_held, "started 6") << second.out << second.err;
    EXPECT_FALSE(verified(first)) << "verified while the other daemon's file was put in place";
    EXPECT_NE(first.error.find("another transfer replaced the partial file " + part.string()), std::string::npos)
        << first.error;
    // Whatever the second made of it, a verified outcome holds its own bytes.
    if (second.out.starts_with("{") && Json::parse(second.out)["verified"] == true) {
        EXPECT_TRUE(file_text(target) == b);
    }
    if (fs::exists(target)) {
        EXPECT_TRUE(file_text(target) == b) << "only the second's partial file was there to land";
    }
}

// Two uploads of same-size files to one remote file, through two profiles
// of one server (127.0.0.1 and localhost) or through two login users in a
// folder both may write, take turns: the second, started at the first's
// final checksum, waits for it. Both say verified of their own bytes, and
// the target holds the second's.
TEST_F(TransferRaceTest, TwoUploadsThroughTwoProfilesOrTwoLoginUsersTakeTurns) {
    ASSERT_NE(second_user_, nullptr);
    // A folder outside either home, that both users may write in.
    const fs::path group = fs::temp_directory_path() / ("quorvane-group-" + std::to_string(::getpid()));
    fs::remove_all(group);
    fs::create_directories(group);
    fs::permissions(group, fs::perms::all);
    auto as_user = connected();
    auto by_name = connected("localhost", sshd->port());
    auto as_peer = RemoteLink::create();
    as_peer->connect(sshd->host(), sshd->port(), second_user_->name, {.password = second_user_->password});
    const struct {
        const char* what;
        RemoteLink& first;
        RemoteLink& second;
        fs::path folder;
    } cases[] = {
        {"two profiles: 127.0.0.1 and localhost", *as_user, *by_name, remote_dir},
        {"two login users in a shared folder", *as_user, *as_peer, group},
    };
    const std::string a = random_bytes(MEDIUM, 23), b = random_bytes(MEDIUM, 24);
    write_file(local_dir / "A", a);
    write_file(local_dir / "B", b);
    for (const auto& c : cases)
        for (int round = 0; round < ROUNDS; ++round) {
            SCOPED_TRACE(std::string(c.what) + ", round " + std::to_string(round));
            const fs::path target = c.folder / "t.bin";
            fs::remove(target);
            fs::remove(target.string() + ".part");
            auto first = c.first.upload((local_dir / "A").string(), target.string());
            std::optional<Ended> second;
            std::thread other;
            Ended ended;
            try {
                while (auto event = first.next()) {
                    if ((*event)["type"] == "transfer_complete") ended.complete = *event;
                    // The last progress event: the partial file is whole, its checksum next.
                    if ((*event)["type"] == "transfer_progress" && (*event)["percent"] == 100.0 && !other.joinable())
                        other = std::thread([&] {
                            auto events = c.second.upload((local_dir / "B").string(), target.string());
                            second = finish(events);
                        });
                }
            } catch (const std::exception& e) {
                ended.error = e.what();
            }
            ASSERT_TRUE(other.joinable()) << ended.error;
            other.join();
            ASSERT_TRUE(second);
            EXPECT_TRUE(verified(ended)) << ended.error;
            EXPECT_TRUE(verified(*second)) << second->error;
            EXPECT_TRUE(file_text(target) == b) << "the second waited for the first";
            EXPECT_FALSE(fs::exists(target.string() + ".part"));
        }
    fs::remove_all(group);
}

// A server that refuses to set times (no mark on a partial file) and
// hashes slowly, and two uploads of same-size files to one remote file by
// two daemons (processes of their own with their own HOME, so no claim of
// one holds the other): the second replaces the first's partial file while
// the first's checksum runs. The first is never called verified (the server
// hashed another file than the one it wrote); the second is, of its own
// bytes, which are what the target holds.
TEST_F(TransferRaceTest, TwoDaemonsUploadingOneFileToAServerThatSetsNoTimesAreNeverVerifiedOfTheOthersFile) {
    const SshdConfigGuard restore{sshd};
    sshd->restart_with_config("", "internal-sftp -P fsetstat,setstat");
    auto link = connected();
    HeldChecksum held(*sshd, remote_dir);
    const std::string a = random_bytes(MEDIUM, 26), b = random_bytes(MEDIUM, 27);
    write_file(local_dir / "A", a);
    write_file(local_dir / "B", b);
    const fs::path target = remote_dir / "t.bin", part = remote_dir / "t.bin.part";
    const fs::path other_home = local_dir / "other-home";
    fs::create_directories(other_home);
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        fs::remove(target);
        fs::remove(part);
        held.forget_notes();
        Ended first;
        std::thread upload([&] {
            auto events = link->upload((local_dir / "A").string(), target.string());
            first = finish(events);
            held.transfer_ended();
        });
        ASSERT_TRUE(held.started()) << "the first upload never reached its checksum";
        // The other daemon, while the first's checksum is held.
        ProcessResult second;
        std::thread other([&] {
            second = run_process({UPLOAD_ELSEWHERE, sshd->host(), std::to_string(sshd->port()), sshd->user(),
                                  (local_dir / "B").string(), target.string()},
                                 {.input = sshd->password() + "\n",
                                  .timeout = std::chrono::minutes(2),
                                  .env = std::vector<std::string>{"HOME=" + other_home.string(),
                                                                  "PATH=/usr/bin:/bin"}});
            held.transfer_ended();
        });
        const bool second_held = held.started();
        {
            const UniqueFd go = held.release_each(2);
            other.join();
            upload.join();
        }
        EXPECT_TRUE(second_held) << second.out << second.err;
        EXPECT_FALSE(verified(first)) << "verified while the server hashed the other daemon's file";
        EXPECT_NE(first.error.find("another transfer replaced the partial file " + part.string()),
                  std::string::npos)
            << first.error;
        ASSERT_TRUE(second.out.starts_with("{")) << second.out << second.err;
        const Json complete = Json::parse(second.out);
        EXPECT_EQ(complete["verified"], true);
        EXPECT_TRUE(file_text(target) == b);
    }
}

// Two uploads of different files to one remote file under two names take
// turns as two under one name do: whenever the second starts (with the
// first, once the first is copying, or while the first is at its final
// checksum), a verified outcome has its own bytes, and the target ends
// holding the bytes of the one that published last.
TEST_F(TransferRaceTest, TwoUploadsToOneRemoteFileUnderTwoNamesTakeTurns) {
    auto link = connected();
    const fs::path linked = sshd->home() / ("lnk-" + remote_dir.filename().string());
    fs::remove(linked);
    fs::create_directory_symlink(remote_dir, linked);
    own(linked);
    const fs::path target = remote_dir / "ua.bin";
    const struct {
        const char* what;
        std::string first, second;
    } names[] = {
        {"relative, then absolute", relative(target), target.string()},
        {"through a linked folder, then absolute", relative(linked / "ua.bin"), target.string()},
        {"with ./, then relative", "./" + relative(target), relative(target)},
    };
    enum class When { together, copying, final_checksum };
    const std::string a = random_bytes(MEDIUM, 1), b = random_bytes(MEDIUM, 2);
    write_file(local_dir / "A", a);
    write_file(local_dir / "B", b);
    const std::string digest_a = digest::sha256_file((local_dir / "A").string());
    const std::string digest_b = digest::sha256_file((local_dir / "B").string());
    for (const auto& n : names)
        for (When when : {When::together, When::copying, When::final_checksum})
            for (int round = 0; round < ROUNDS; ++round) {
                SCOPED_TRACE(std::string(n.what) + ", second started " +
                             (when == When::together ? "with the first"
                              : when == When::copying ? "while the first copies"
                                                      : "at the first's final checksum") +
                             ", round " + std::to_string(round));
                fs::remove(target);
                fs::remove(target.string() + ".part");
                auto first = link->upload((local_dir / "A").string(), n.first);
                std::optional<Ended> second;
                std::thread other;
                const auto start_second = [&] {
                    other = std::thread([&] {
                        auto events = link->upload((local_dir / "B").string(), n.second);
                        second = finish(events);
                    });
                };
                if (when == When::together) start_second();
                Ended ended;
                try {
                    while (auto event = first.next()) {
                        if ((*event)["type"] == "transfer_complete") ended.complete = *event;
                        if ((*event)["type"] != "transfer_progress" || other.joinable()) continue;
                        // The last progress event: the partial file is whole, its checksum next.
                        if (when == When::copying || (*event)["percent"] == 100.0) start_second();
                    }
                } catch (const std::exception& e) {
                    ended.error = e.what();
                }
                if (!other.joinable()) start_second();
                other.join();
                ASSERT_TRUE(second);
                EXPECT_TRUE(verified(ended)) << ended.error;
                EXPECT_TRUE(verified(*second)) << second->error;
                if (verified(ended)) {
                    EXPECT_EQ((*ended.complete)["checksum"], digest_a);
                }
                if (verified(*second)) {
                    EXPECT_EQ((*second->complete)["checksum"], digest_b);
                }
                const std::string landed = file_text(target);
                EXPECT_TRUE(landed == a || landed == b);
                if (when == When::final_checksum) {
                    EXPECT_TRUE(landed == b) << "the second waited for the first";
                }
                EXPECT_FALSE(fs::exists(target.string() + ".part"));
            }
    fs::remove(linked);
}

// A synchronisation's claim on a remote folder meets an upload into that
// folder under another name of it: the upload waits and, the claim still
// held at the end of its wait, fails saying so, having written nothing.
TEST_F(TransferRaceTest, AnUploadIntoAFolderASyncHoldsWaitsWhateverTheFoldersName) {
    auto link = connected();
    const fs::path linked = sshd->home() / ("lnk-" + remote_dir.filename().string());
    fs::remove(linked);
    fs::create_directory_symlink(remote_dir, linked);
    own(linked);
    write_file(local_dir / "x", "data");
    RemoteFiles files(*link);
    const auto claim = files.claim_destination(true, relative(remote_dir) + "/", {});
    const std::string names[] = {(linked / "x").string(), "./" + relative(remote_dir) + "/x"};
    std::vector<std::thread> uploads;
    std::vector<Ended> ended(std::size(names));
    for (std::size_t i = 0; i < std::size(names); ++i)
        uploads.emplace_back([&, i] {
            auto events = link->upload((local_dir / "x").string(), names[i]);
            ended[i] = finish(events);
        });
    for (auto& t : uploads) t.join();
    for (std::size_t i = 0; i < std::size(names); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_FALSE(ended[i].complete);
        EXPECT_NE(ended[i].error.find("Upload failed: a transfer to this file is in progress"), std::string::npos)
            << ended[i].error;
    }
    EXPECT_FALSE(fs::exists(remote_dir / "x"));
    EXPECT_FALSE(fs::exists(remote_dir / "x.part"));
    fs::remove(linked);
}

// Another account of the server, in a folder it shares with the login user
// (mode 0777, no sticky bit), keeps moving the user's interrupted partial
// file aside, putting a link to another file of the user's in its place and
// putting it back. A resume never writes through that link: the other file
// stays as it was, and a verified outcome holds the source's bytes.
TEST_F(TransferRaceTest, AResumeNeverWritesThroughALinkSwappedInForItsPartialFile) {
    auto link = connected();
    const fs::path shared = remote_dir / "shared";
    fs::create_directories(shared);
    own(shared);
    ASSERT_EQ(::chmod(remote_dir.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    const fs::path victim = remote_dir / "victim.txt";
    const std::string victim_text = "sixteen bytes!!\n";
    write_file(victim, victim_text);
    own(victim);
    const std::string source = random_bytes(3u << 20, 4);
    write_file(local_dir / "up.bin", source);
    const fs::path target = shared / "t4", part = shared / "t4.part", stop = shared / "stop";

    // Each round meets the swap between the look and the open by chance only:
    // many rounds, and the rounds that met it counted, so that a test that
    // never met it fails rather than passes on nothing.
    int met = 0;
    for (int round = 0; round < SWAP_ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        fs::remove(target);
        fs::remove(stop);
        write_file(part, source.substr(0, 1u << 20));
        own(part);
        // The other account's loop, in a child of its own uid, until stop
        // appears: the link and the real file each stand for a while (a
        // number of looks at stop), so that a resume meets both.
        std::thread swapper([&] {
            quorvane::testing::run_unprivileged([&] {
                const std::string aside = part.string() + ".aside";
                const auto stopped = [&] {
                    for (int look = 0; look < SWAP_LOOKS; ++look)
                        if (::access(stop.c_str(), F_OK) == 0) return true;
                    return false;
                };
                while (!stopped()) {
                    if (::rename(part.c_str(), aside.c_str()) != 0) continue;
                    (void)::symlink(victim.c_str(), part.c_str());
                    const bool done = stopped();
                    (void)::rename(aside.c_str(), part.c_str());
                    if (done) break;
                }
                return 0;
            });
        });
        LogCapture capture;
        auto events = link->upload((local_dir / "up.bin").string(), target.string(), true);
        const Ended ended = finish(events);
        write_file(stop, "");
        swapper.join();
        // A resume that met no swap continues at 1 MiB and says nothing of
        // its partial file; one that met it says what it saw, starts from
        // zero (the file was aside at its look), or fails.
        bool plain = ended.complete &&
                     capture.contains(LogLevel::info, "Resuming upload at byte 1048576 / " + std::to_string(source.size()));
        for (const std::string& line : capture.messages(LogLevel::info))
            plain = plain && !line.starts_with("The partial file ");
        met += plain ? 0 : 1;
        EXPECT_EQ(fs::file_size(victim), victim_text.size());
        EXPECT_TRUE(file_text(victim) == victim_text);
        if (verified(ended)) {
            EXPECT_TRUE(file_text(target) == source);
        }
        // A run that met the swap may fail (its partial file moved away under
        // its checksum, or replaced before its publish); it says why.
        if (!ended.complete) {
            EXPECT_FALSE(ended.error.empty());
        }
        fs::remove(part.string() + ".aside");
        fs::remove(part);
    }
    EXPECT_GT(met, 0) << "no round met the swap: the test proved nothing";
    std::printf("the swap met %d of %d resumes\n", met, SWAP_ROUNDS);
}

// A partial file that is a hard link to another file of the login user is
// not appended to on resume: the copy starts fresh under a new partial file
// and the other file keeps its bytes.
TEST_F(TransferRaceTest, AResumeDoesNotAppendToAPartialFileWithAnotherName) {
    auto link = connected();
    const std::string other_text = random_bytes(100'000, 5);
    const fs::path other = remote_dir / "other.bin", target = remote_dir / "hl.bin";
    write_file(other, other_text);
    own(other);
    ASSERT_EQ(::link(other.c_str(), (target.string() + ".part").c_str()), 0);
    const std::string source = other_text + random_bytes(300'000, 6);  // the part a true prefix
    write_file(local_dir / "hl.bin", source);
    const auto events = drain(link->upload((local_dir / "hl.bin").string(), target.string(), true));
    EXPECT_EQ(events.back()["verified"], true);
    EXPECT_TRUE(file_text(target) == source);
    EXPECT_TRUE(file_text(other) == other_text);
    struct stat st {};
    ASSERT_EQ(::stat(other.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
}

// A sticky folder refuses the rename over another user's file: the upload
// fails saying the copy was verified, that the server refused to put it in
// place and that the partial file was kept, and it was.
TEST_F(TransferRaceTest, ARenameTheServerRefusesSaysSoAndKeepsThePartialFile) {
    auto link = connected();
    const fs::path sticky = remote_dir / "sticky";
    fs::create_directories(sticky);
    ASSERT_EQ(::chmod(remote_dir.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
    const fs::path target = sticky / "taken.bin";
    write_file(target, "theirs");
    ASSERT_EQ(::chown(target.c_str(), OTHER_UID, static_cast<gid_t>(-1)), 0);
    const std::string source = random_bytes(200'000, 7);
    write_file(local_dir / "taken.bin", source);
    std::string error;
    try {
        drain(link->upload((local_dir / "taken.bin").string(), target.string()));
    } catch (const SSHError& e) {
        EXPECT_EQ(e.code(), "TRANSFER_FAILED");
        error = e.what();
    }
    EXPECT_NE(error.find("Upload failed: the copy was verified, but the server refused to put it in place of " +
                         target.string() + " ("),
              std::string::npos)
        << error;
    EXPECT_NE(error.find("the partial file " + target.string() + ".part was kept."), std::string::npos) << error;
    EXPECT_EQ(error.find("MISMATCH"), std::string::npos);
    EXPECT_EQ(file_text(target), "theirs");
    EXPECT_TRUE(file_text(target.string() + ".part") == source);
}

// A resume whose kept bytes are not the source's first bytes says that the
// copy does not match and that the next run starts from zero, without
// claiming the source changed (it did not), and removes the partial file.
TEST_F(TransferRaceTest, AResumedMismatchSaysSoWithoutBlamingAnUnchangedSource) {
    auto link = connected();
    const std::string source = random_bytes(400'000, 8);
    const std::string kept = random_bytes(100'000, 9);  // not the source's prefix
    for (const bool upload : {true, false}) {
        SCOPED_TRACE(upload ? "upload" : "download");
        const fs::path from = upload ? local_dir / "src.bin" : remote_dir / "src.bin";
        const fs::path to = upload ? remote_dir / "mm.bin" : local_dir / "mm.bin";
        write_file(from, source);
        if (!upload) own(from);
        write_file(to.string() + ".part", kept);
        if (upload) own(to.string() + ".part");
        const auto events = upload ? drain(link->upload(from.string(), to.string(), true))
                                   : drain(link->download(from.string(), to.string(), true));
        std::string warning;
        for (const Json& e : events)
            if (e["type"] == "warning") warning = e["message"];
        EXPECT_EQ(warning,
                  "The resumed copy does not match the source: the bytes kept from the interrupted copy are not "
                  "the source's first bytes. Its partial file was removed; run the transfer again to copy the "
                  "whole file afresh.");
        EXPECT_EQ(events.back()["verified"], false);
        EXPECT_FALSE(fs::exists(to.string() + ".part"));
        EXPECT_FALSE(fs::exists(to));
    }
}

}  // namespace
}  // namespace quorvane::remote_link::test
