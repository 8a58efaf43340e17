// Transfers against what another run or another user of the server does at
// the same time: two names of one remote file, a partial file swapped or
// linked under a resume, a rename the server refuses, a resume that does not
// match. Each asserts what must never happen: wrong bytes under a verified
// outcome, a write through to another file.

#include <gtest/gtest.h>

#include "link_test_support.hpp"
#include "quorvane/remote_link/remote_files.hpp"
#include "unprivileged.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <thread>

namespace quorvane::remote_link::test {
namespace {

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
    // The login user's files are its own; the folder the test plays in too.
    void own(const fs::path& path) { ASSERT_EQ(::lchown(path.c_str(), sshd->uid(), static_cast<gid_t>(-1)), 0); }

    // remote_dir named from the login folder (sftp-server starts there).
    std::string relative(const fs::path& path) const { return fs::relative(path, sshd->home()).string(); }
};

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
    const std::string digest_a = RemoteLink::_local_sha256((local_dir / "A").string());
    const std::string digest_b = RemoteLink::_local_sha256((local_dir / "B").string());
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

    // Each round meets the swap between the look and the open by chance only: many rounds.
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
        auto events = link->upload((local_dir / "up.bin").string(), target.string(), true);
        const Ended ended = finish(events);
        write_file(stop, "");
        swapper.join();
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
                  "the source's first bytes. Its partial file was removed, and the next run starts from zero.");
        EXPECT_EQ(events.back()["verified"], false);
        EXPECT_FALSE(fs::exists(to.string() + ".part"));
        EXPECT_FALSE(fs::exists(to));
    }
}

}  // namespace
}  // namespace quorvane::remote_link::test
