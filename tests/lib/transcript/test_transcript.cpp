// Session recordings: the file the writer leaves, the integrity key, the
// listing, and the three replay forms with their refusals.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <sstream>
#include <thread>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/base/process.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/credentials/credentials.hpp"
#include "quorvane/digest/hmac_sha256.hpp"
#include "quorvane/transcript/transcript.hpp"
#include "sanitizers.hpp"
#include "test_files.hpp"
#include "test_home.hpp"

namespace quorvane::transcript {
namespace {

using quorvane::testing::mode_of;

// getline drops the line feeds, and a last line without one still counts. Code that works out byte
// offsets from these lines must add the line feed back.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// What one do_replay call left behind: its return code and both streams, kept apart so that a
// refusal can be checked for its exact message and for having shown no output.
struct Replay {
    int code;
    std::string out, err;
};

Replay replay(const fs::path& path, std::string_view mode, double speed, const std::optional<std::string>& key) {
    std::ostringstream out, err;
    int code = do_replay(path, mode, speed, key, out, err);
    return {code, out.str(), err.str()};
}

class Transcript : public ::testing::Test {
protected:
    // The store is unset first because a test may have installed one backed by keyring.json, which
    // is deleted below. The error_code forms keep a missing folder from throwing, since not each
    // test makes all of these.
    void TearDown() override {
        credentials::set_credential_store(nullptr);
        std::error_code ec;
        fs::remove_all(config::CONFIG_DIR(), ec);
        fs::remove_all(testing::test_home() / "recs", ec);
        fs::remove(testing::test_home() / "keyring.json", ec);
    }

    // A recording with a control character, a C1 character, stderr and an exit.
    fs::path record(const RecordingConfig& config, const std::string& key) {
        // The tests below count on this exact sequence. The slash in the server name, the escape
        // sequences and the C1 character each test a different kind of cleaning, and the empty
        // output must leave no record.
        TranscriptWriter writer(config, key, {.server = "web/1", .command = "ls\x1b[2J", .client_id = "agent"});
        writer.output("stdout", "hello\n\x1b[31mred\r\n");
        writer.output("stderr", "warn \xc2\x85 x\n");
        writer.output("stdout", "");
        writer.finish(7);
        return writer.path();
    }
};

TEST_F(Transcript, WriterLeavesHeaderEventsExitAndAVerifiableTrailer) {
    const RecordingConfig config = recording_config_from_dict(Json::object());
    EXPECT_EQ(get_recordings_dir(config), config::CONFIG_DIR() / "recordings");
    const std::string key = get_or_create_hmac_key(config);
    const fs::path path = record(config, key);

    EXPECT_EQ(path.parent_path(), config::CONFIG_DIR() / "recordings");
    // The name is a UTC time stamp, the server name with its slash turned into an underscore, and
    // eight hex digits. An unreplaced slash would have pointed to a subfolder.
    EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex(R"(\d{8}T\d{6}Z_web_1_[0-9a-f]{8}\.sshrec)")))
        << path;
    EXPECT_EQ(mode_of(path.parent_path()), 0700u);
    EXPECT_EQ(mode_of(path), 0600u);

    const std::string text = read_file(path);
    const auto lines = lines_of(text);
    // Header, two outputs, exit and trailer: the empty output added nothing.
    ASSERT_EQ(lines.size(), 5u) << text;
    Json header = parse_json(lines[0]);
    EXPECT_EQ(header["type"], "header");
    EXPECT_EQ(header["server"], "web/1");
    EXPECT_EQ(header["command"], "ls\x1b[2J");
    EXPECT_EQ(header["client_id"], "agent");
    EXPECT_EQ(parse_json(lines[1])["data"], "hello\n\x1b[31mred\r\n");
    EXPECT_EQ(parse_json(lines[2])["stream"], "stderr");
    EXPECT_EQ(parse_json(lines[3])["exit_code"], 7);
    const Json trailer = parse_json(lines[4]);
    EXPECT_EQ(trailer["type"], "trailer");
    // The code covers every byte before the trailer line, including the line feed that ends the
    // exit record. The extra 1 is the trailer's own line feed, which lines_of dropped: with 500
    // bytes of text and a trailer of 90, the first 409 are covered.
    const std::string covered = text.substr(0, text.size() - lines[4].size() - 1);
    EXPECT_EQ(trailer["hmac"], digest::hmac_sha256_hex(key, covered));

    // The same code from the openssl command.
    std::string hexkey;
    // The key is raw bytes, so it goes to the command as hex. Reading them as unsigned char
    // matters: a negative char would be widened and print as eight digits, which the buffer would
    // cut to "ff".
    for (unsigned char c : key) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", c);
        hexkey += two;
    }
    ProcessResult r = run_process({"openssl", "dgst", "-sha256", "-mac", "HMAC", "-macopt", "hexkey:" + hexkey, "-r"},
                                  {.input = covered});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // With -r the digest comes first on the line, and 32 bytes of SHA-256 make 64 hex digits.
    EXPECT_EQ(r.out.substr(0, 64), trailer["hmac"].get<std::string>());
}

TEST_F(Transcript, KeyComesFromTheCredentialStoreElseAKeyFile) {
    // The key file is made first, so that the later steps can tell by comparison whether a key
    // came from the file or from the store.
    const fs::path key_file = config::CONFIG_DIR() / "recording_hmac.key";
    // The file: made once, 0600, the same key afterwards.
    const std::string from_file = get_or_create_hmac_key({.recording_hmac_key_source = "file"});
    EXPECT_EQ(from_file.size(), 32u);
    EXPECT_EQ(mode_of(key_file), 0600u);
    EXPECT_EQ(get_or_create_hmac_key({.recording_hmac_key_source = "file"}), from_file);
    // "keyring" without a usable store falls back to the same file.
    EXPECT_EQ(get_or_create_hmac_key({}), from_file);

    auto store = std::make_shared<credentials::FileCredentialStore>(testing::test_home() / "keyring.json");
    credentials::set_credential_store(store);
    // The same call gave the file's key a moment ago; with a store installed it makes a new key
    // there and leaves the file alone.
    const std::string from_store = get_or_create_hmac_key({});
    EXPECT_NE(from_store, from_file);
    EXPECT_TRUE(store->retrieve_secret(std::string(HMAC_KEYRING_ENTRY)).has_value());
    EXPECT_EQ(get_or_create_hmac_key({}), from_store);
    // A store that refuses to keep it: the file again.
    store->delete_secret(std::string(HMAC_KEYRING_ENTRY));
    // The entry had to be deleted first, because a key already in the store is returned without
    // writing one. Now a fresh key cannot be kept there, which forces the fallback.
    store->refuse_store = true;
    EXPECT_EQ(get_or_create_hmac_key({}), from_file);
    credentials::set_credential_store(nullptr);

    // A damaged key is an error, never silently replaced.
    atomic_replace(key_file, "not hex", 0600);
    // Replacing the key would make recordings written with the old one fail their integrity check,
    // so the call must throw and leave the bytes as they are.
    EXPECT_THROW(get_or_create_hmac_key({.recording_hmac_key_source = "file"}), Error);
    EXPECT_EQ(read_file(key_file), "not hex");
    EXPECT_THROW(recording_config_from_dict(Json{{"recording_dir", 5}}), InvalidArgument);
}

TEST_F(Transcript, ConcurrentMakersAgreeOnOneKey) {
    // The vector gets its full size before the threads start, so each thread writes to its own
    // element through a reference that stays valid, and no lock is needed.
    std::vector<std::string> keys(6);
    std::vector<std::thread> threads;
    for (auto& key : keys)
        threads.emplace_back([&key] { key = get_or_create_hmac_key({.recording_hmac_key_source = "file"}); });
    // The keys may be read only after the joins. Comparing them with the first is enough, since a
    // thread that made its own key would differ.
    for (auto& t : threads) t.join();
    for (const auto& key : keys) EXPECT_EQ(key, keys[0]);
}

TEST_F(Transcript, ListShowsOnlyRecordingsNewestFirst) {
    const RecordingConfig config{.recording_dir = (testing::test_home() / "recs").string()};
    EXPECT_TRUE(list_recordings(config).empty()) << "a missing directory is no recording";
    // A folder with the right extension must be left out as well, so the extension alone does not
    // make a recording. This call also creates recs itself.
    fs::create_directories(testing::test_home() / "recs" / "dir.sshrec");
    for (const char* name : {"a.sshrec", "b.sshrec", "c.sshrec", "notes.txt", "d.sshrec.bak"})
        atomic_replace(testing::test_home() / "recs" / name, "x", 0600);
    // The times are set by hand because files written back to back could share one. The order b,
    // a, c matches neither the names nor the order of writing, in either direction, so it can come
    // only from the times.
    const auto now = fs::file_time_type::clock::now();
    fs::last_write_time(testing::test_home() / "recs" / "a.sshrec", now - std::chrono::hours(1));
    fs::last_write_time(testing::test_home() / "recs" / "b.sshrec", now);
    fs::last_write_time(testing::test_home() / "recs" / "c.sshrec", now - std::chrono::hours(2));
    std::vector<std::string> names;
    for (const auto& path : list_recordings(config)) names.push_back(path.filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"b.sshrec", "a.sshrec", "c.sshrec"}));
}

TEST_F(Transcript, ReplayFormsShowTheOutput) {
    const RecordingConfig config{.recording_dir = (testing::test_home() / "recs").string()};
    const std::string key(32, 'k');
    const fs::path path = record(config, key);

    // The high speed shrinks the recorded pauses to almost nothing. This form gives the bytes back
    // raw, escape sequences included, and puts recorded stderr on the same output stream.
    Replay r = replay(path, "realtime", 1000.0, key);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "hello\n\x1b[31mred\r\nwarn \xc2\x85 x\n");
    EXPECT_EQ(r.err, "");

    r = replay(path, "text", 1.0, key);
    EXPECT_EQ(r.code, 0);
    const auto lines = lines_of(r.out);
    // Two heading lines, two lines from the first output record, one from stderr and the exit
    // code. One record can thus become several lines, each with its own prefix.
    ASSERT_EQ(lines.size(), 6u) << r.out;
    EXPECT_TRUE(lines[0].starts_with("# server: web/1  client: agent  started: ")) << lines[0];
    EXPECT_EQ(lines[1], "# command: ls\\x1b[2J");
    EXPECT_TRUE(lines[2].ends_with("] hello")) << lines[2];
    EXPECT_TRUE(lines[3].ends_with("] \\x1b[31mred\\r")) << lines[3];
    EXPECT_TRUE(lines[4].ends_with("] (stderr) warn \\u0085 x")) << lines[4];
    EXPECT_TRUE(lines[5].ends_with("] # exit code: 7")) << lines[5];
    // Beyond the exact lines above, no byte may be anything but a line feed or printable ASCII, so
    // the text form cannot pass a control sequence on to a terminal.
    for (unsigned char c : r.out) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << int(c);

    r = replay(path, "json", 1.0, key);
    EXPECT_EQ(r.code, 0);
    const auto records = lines_of(r.out);
    // The trailer is not passed on, which leaves four of the five lines. Unlike the text form, the
    // data keeps its control characters once parsed.
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(parse_json(records[0])["type"], "header");
    EXPECT_EQ(parse_json(records[2])["data"], "warn \xc2\x85 x\n");
    EXPECT_EQ(parse_json(records[3])["exit_code"], 7);
}

TEST_F(Transcript, LargeOutputIsWrittenInPiecesThatReplayWhole) {
    const RecordingConfig config{.recording_dir = (testing::test_home() / "recs").string()};
    const std::string key(32, 'k');
    // 3 MiB and a bit, with multi-byte characters across every piece border.
    std::string data;
    while (data.size() < (3u << 20) + 100) data += "\xe6\x97\xa5\x1b";
    TranscriptWriter writer(config, key, {.server = "web", .command = "cat big", .client_id = "agent"});
    writer.output("stdout", data);
    writer.finish(0);

    std::size_t outputs = 0;
    for (const auto& line : lines_of(read_file(writer.path()))) {
        // The limit applies to the line as written, which is longer than its data because JSON
        // escapes each control character.
        EXPECT_LT(line.size(), MAX_RECORDING_LINE_BYTES);
        if (parse_json(line)["type"] == "output") ++outputs;
    }
    // The data is 3145828 bytes, so three pieces would need at least one larger than 1 MiB. A
    // piece size raised noticeably above that fails here.
    EXPECT_GE(outputs, 4u);
    const Replay r = replay(writer.path(), "realtime", 1000.0, key);
    EXPECT_EQ(r.code, 0) << r.err;
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of output.
    EXPECT_TRUE(r.out == data) << "the pieces join to the output as it came";
}

// One line is held at a time: a line past the limit is a damaged recording,
// refused before the rest of it is read.
TEST_F(Transcript, ALineLongerThanTheLimitIsRefusedAsDamaged) {
    const RecordingConfig config{.recording_dir = (testing::test_home() / "recs").string()};
    const std::string key(32, 'k');
    const fs::path path = record(config, key);
    const std::string text = read_file(path);
    const std::string header = text.substr(0, text.find('\n') + 1);
    const std::string p = path.string();

    // An output record whose line is exactly the limit still replays.
    const std::string head = R"({"type":"output","t":0.5,"stream":"stdout","data":")";
    const std::string tail = "\"}";
    // The filler takes up what the fixed parts leave, so the line without its line feed is exactly
    // the limit.
    std::string at_limit = head + std::string(MAX_RECORDING_LINE_BYTES - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(at_limit.size(), MAX_RECORDING_LINE_BYTES);
    atomic_replace(path, header + at_limit + "\n", 0600);
    // These handmade files have no trailer. Replaying without a key skips the integrity check, so
    // the line length is what decides here.
    Replay r = replay(path, "json", 1.0, std::nullopt);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2);

    const std::string refusal =
        "Error: Recording " + p + " is damaged at line 2: a line longer than 16777216 bytes.\n";
    // The refusal must not depend on finding the end of the line, so the oversized line is tried
    // both ended and cut off by the end of the file.
    for (const bool with_newline : {true, false}) {
        SCOPED_TRACE(with_newline);
        std::string over = at_limit;
        // The extra byte goes inside the data string, which keeps the JSON valid and leaves the
        // length as the fault to report. The refusal also has to come before the one for a missing
        // trailer.
        over.insert(head.size(), "y");
        atomic_replace(path, header + over + (with_newline ? "\n" : ""), 0600);
        r = replay(path, "text", 1.0, key);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, refusal);
    }
}

TEST_F(Transcript, AHugeLineIsRefusedWithinABoundedAmountOfMemory) {
#if QUORVANE_UNDER_ASAN
    GTEST_SKIP() << "an address-space limit does not fit the sanitizer's shadow memory";
#else
    // A sparse file: 300 MiB of NUL bytes and no line feed, one line.
    const fs::path path = testing::test_home() / "huge.sshrec";
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // Growing an empty file this way leaves a hole, so 314572800 bytes can be read while
        // hardly any disk space is used.
        ASSERT_EQ(::ftruncate(fd, off_t{300} << 20), 0);
        ::close(fd);
    }
    // The replay runs in a child limited to what it has now plus 160 MiB of
    // address space: holding the whole line would not fit.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The first number in statm is the process's address space in pages, the same quantity
        // RLIMIT_AS limits. With 5000 pages of 4096 bytes the limit becomes 20480000 + 167772160 =
        // 188252160 bytes. A count left at 0 means it could not be read.
        std::size_t pages = 0;
        if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%zu", &pages) != 1) pages = 0;
            std::fclose(statm);
        }
        const rlim_t limit = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{160} << 20);
        const struct rlimit rl {limit, limit};
        // The limit is set in the child, so the test process keeps its own. _exit skips the exit
        // handlers and the stream buffers copied from the parent. 99 means the limit could not be
        // set up, 98 that the replay did not refuse as expected.
        if (pages == 0 || ::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(99);
        std::ostringstream out, err;
        const int code = do_replay(path, "text", 1.0, std::nullopt, out, err);
        const bool refused = code == 1 && err.str().find("is damaged at line 1: a line longer than") != std::string::npos;
        ::_exit(refused ? 0 : 98);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code to read, so that case is told apart first.
    ASSERT_TRUE(WIFEXITED(status)) << "the replay died (status " << status << ")";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // This file lies outside recs, so TearDown does not remove it.
    fs::remove(path);
#endif
}

// A command that ends in an error (a time-out, a lost link) never finishes
// its writer: the recording still closes with a trailer and replays.
TEST_F(Transcript, AWriterDroppedUnfinishedStillLeavesAReplayableRecording) {
    const RecordingConfig config{.recording_dir = (testing::test_home() / "recs").string()};
    const std::string key(32, 'k');
    fs::path path;
    {
        TranscriptWriter writer(config, key, {.server = "web", .command = "sleep 99", .client_id = "agent"});
        writer.output("stdout", "partial\n");
        // The path is copied out while the writer still exists. The end of this block destroys the
        // writer, and that is what closes the recording.
        path = writer.path();
    }
    // Replaying with the key proves more than a readable file: it succeeds only if the trailer is
    // there and its code matches.
    const Replay r = replay(path, "realtime", 1000.0, key);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "partial\n");
}

TEST_F(Transcript, ReplayRefusesWhatItCannotTrust) {
    const RecordingConfig config{.recording_dir = (testing::test_home() / "recs").string()};
    const std::string key(32, 'k');
    const fs::path path = record(config, key);
    // The intact text is kept in memory because the cases below overwrite the file again and
    // again.
    const std::string text = read_file(path);

    // No key: a warning, then the replay.
    Replay r = replay(path, "json", 1.0, std::nullopt);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "Warning: No recording integrity key available; " + path.string() + " is replayed unverified.\n");

    struct Case {
        std::string name;
        std::string content;  // written in place of the recording
        std::optional<std::string> key;
        double speed;
        std::string err;
    };
    std::string tampered = text;
    // The change keeps the length and the JSON valid, so nothing but the integrity code can reveal
    // it.
    tampered.replace(tampered.find("hello"), 5, "HELLO");
    // The cut falls exactly where the trailer line starts, so the lines that remain are whole and
    // the missing trailer is the one sign of the loss.
    const std::string no_trailer = text.substr(0, text.rfind("{\"type\":\"trailer\""));
    const std::string p = path.string();
    const std::vector<Case> cases{
        {"tampered", tampered, key, 1.0,
         "Error: Recording integrity check failed for " + p + ": it was modified or written with another key.\n"},
        {"other key", text, std::string(32, 'o'), 1.0,
         "Error: Recording integrity check failed for " + p + ": it was modified or written with another key.\n"},
        {"cut short", no_trailer, key, 1.0,
         "Error: Recording " + p + " has no integrity trailer: it is incomplete or was cut short.\n"},
        {"appended", text + "{\"type\":\"output\",\"t\":9,\"data\":\"x\"}\n", key, 1.0,
         "Error: Recording " + p + " is damaged at line 6: data after the trailer.\n"},
        {"not json", "garbage\n", key, 1.0, "Error: Recording " + p + " is damaged at line 1: not a JSON record.\n"},
        {"negative speed", text, key, -1.0, "Error: Replay speed must be a positive number, not -1.0.\n"},
        {"nan speed", text, key, std::nan(""), "Error: Replay speed must be a positive number, not nan.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The content goes to the same path each time, because the expected messages name that
        // path.
        atomic_replace(path, c.content, 0600);
        r = replay(path, "text", c.speed, c.key);
        EXPECT_EQ(r.code, 1);
        // Nothing may be shown before the whole recording has passed: the tampered, cut and
        // appended files all begin with a valid header that would otherwise be printed first.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    r = replay(testing::test_home() / "recs" / "none.sshrec", "text", 1.0, key);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Error: Recording not found: " + (testing::test_home() / "recs" / "none.sshrec").string() + ".\n");
}

}  // namespace
}  // namespace quorvane::transcript
