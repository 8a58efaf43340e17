// quorvadm recording list and replay as real binary runs on a fresh HOME each.

#include <gtest/gtest.h>

#include "home_run.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/transcript/transcript.hpp"

namespace quorvane::quorvadm {
namespace {

namespace fs = std::filesystem;

// Runs recording list and replay as child processes on files this process prepares. make_recording
// writes a transcript signed with KEY, and install_key gives the binary the same key in hex, so
// that its integrity check can succeed. The tests then vary options, file times, the transcript's
// content or the key file and compare what is printed.
const std::string KEY_HEX(64, 'a');  // the key the binary finds in its key file
// The same key as raw bytes: each pair "aa" is one byte 0xaa, so 64 digits make 32 bytes. The two
// must change together, or the replays with an installed key would fail their integrity check.
const std::string KEY(32, '\xaa');

class RecordingRun : public HomeRun {
protected:
    fs::path recordings() { return state() / "recordings"; }
    void install_key() { write(".quorvane/recording_hmac.key", KEY_HEX + "\n"); }
    fs::path make_recording() {
        transcript::TranscriptWriter writer({.recording_dir = recordings().string()}, KEY,
                                            {.server = "web", .command = "echo hi", .client_id = "a"});
        writer.output("stdout", "hi\n");
        // A terminal title sequence, to show which replay modes escape control bytes. A hex escape
        // takes in as many hex digits as follow, so the text after \x07 must not begin with one;
        // "o" is none.
        writer.output("stderr", "\x1b]0;title\x07oops\n");
        writer.finish(0);
        return writer.path();
    }
};

TEST_F(RecordingRun, ListShowsSizesAndTimesInTheListOrder) {
    expect(run({"recording"}), 1, "", "Error: recording subcommand required (list, replay).\n");
    expect(run({"recording", "list"}), 0, "No recordings found in " + recordings().string() + "\n");
    // The configured directory is used and printed as given, relative to the working directory.
    write(".quorvane/config.json", R"({"recording_dir": "elsewhere"})");
    expect(run({"recording", "list"}), 0, "No recordings found in elsewhere\n");

    fs::remove(state() / "config.json");
    // The sizes sit around the rounding to one decimal: 51/1024 is 0.0498 and prints 0.0, 52/1024
    // is 0.0508 and prints 0.1. A megabyte stays in KB.
    const std::vector<std::pair<std::string, std::size_t>> files{
        {"r1536.sshrec", 1536}, {"r51.sshrec", 51}, {"r52.sshrec", 52}, {"r1m.sshrec", 1048576}, {"r0.sshrec", 0}};
    // 2024-05-01 09:03:07 UTC, one minute apart, the first newest.
    const auto base = std::chrono::file_clock::from_sys(std::chrono::sys_seconds{std::chrono::seconds{1714554187}});
    int minute = 0;
    for (const auto& [name, size] : files) {
        write(".quorvane/recordings/" + name, std::string(size, 'x'));
        // Set after writing, which would reset the time. Each file is a minute older than the one
        // before, so the table order is the expected newest-first order.
        fs::last_write_time(recordings() / name, base - std::chrono::minutes(minute++));
    }
    // Times are printed in the local zone, so TZ is fixed to keep the expected text the same on
    // any machine.
    expect(run({"recording", "list"}, {"TZ=UTC"}), 0,
           "Recordings (5):\n"
           "  r1536.sshrec  (1.5 KB, 2024-05-01 09:03:07)\n"
           "  r51.sshrec  (0.0 KB, 2024-05-01 09:02:07)\n"
           "  r52.sshrec  (0.1 KB, 2024-05-01 09:01:07)\n"
           "  r1m.sshrec  (1024.0 KB, 2024-05-01 09:00:07)\n"
           "  r0.sshrec  (0.0 KB, 2024-05-01 08:59:07)\n");
}

TEST_F(RecordingRun, ReplayChoosesItsModeAndEndsWithTheReplaysCode) {
    install_key();
    const std::string path = make_recording().string();

    ProcessResult r = run({"recording", "replay", path});
    // Plain replay sends both recorded streams to stdout and passes the control sequence through
    // unchanged.
    expect(r, 0, "hi\n\x1b]0;title\x07oops\n");
    // --text-only wins over --json in either order.
    for (const std::vector<std::string>& extra : {std::vector<std::string>{"--text-only"},
                                                  {"--text-only", "--json"},
                                                  {"--json", "--text-only", "--speed", "0"}}) {
        std::vector<std::string> args{"recording", "replay", path};
        args.insert(args.end(), extra.begin(), extra.end());
        r = run(args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_NE(r.out.find("] (stderr) \\x1b]0;title\\x07oops\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
    }
    r = run({"recording", "replay", path, "--json", "--speed", "2.5"});
    EXPECT_EQ(r.exit_code, 0);
    // The output is one JSON document per line, so only the text before the first newline is
    // parsed.
    EXPECT_EQ(parse_json(r.out.substr(0, r.out.find('\n')))["type"], "header");

    // A number out of range is refused by the command with status 1; text that is no number
    // already fails in the parser with status 2.
    expect(run({"recording", "replay", path, "--speed", "-1"}), 1, "",
           "Error: Replay speed must be a positive number, not -1.0.\n");
    EXPECT_EQ(run({"recording", "replay", path, "--speed", "fast"}).exit_code, 2);
    expect(run({"recording", "replay", "nothere.sshrec"}), 1, "", "Error: Recording not found: nothere.sshrec.\n");

    // Changed after it was written: refused, nothing shown.
    std::string text = read_file(path);
    // The newline is stored as a backslash and "n", so this finds the output and not the command
    // "echo hi". Only the two letters change, which keeps the line valid JSON and leaves the
    // integrity check as the reason for refusal.
    text.replace(text.find("hi\\n"), 2, "HI");
    atomic_replace(path, text, 0600);
    expect(run({"recording", "replay", path, "--json"}), 1, "",
           "Error: Recording integrity check failed for " + path + ": it was modified or written with another key.\n");
}

TEST_F(RecordingRun, ReplayWithoutAKeyWarnsAndStillPlays) {
    const std::string path = make_recording().string();
    // A damaged key file: the key cannot be had.
    write(".quorvane/recording_hmac.key", "damaged");
    // A key that cannot be read differs from a failed check: the replay goes ahead with status 0,
    // and the warning goes to stderr, apart from the replayed text.
    expect(run({"recording", "replay", path}), 0, "hi\n\x1b]0;title\x07oops\n",
           "Warning: No recording integrity key available; " + path + " is replayed unverified.\n");
}

}  // namespace
}  // namespace quorvane::quorvadm
