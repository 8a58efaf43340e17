#pragma once

// Session recordings: one "*.sshrec" file per recorded command, kept in the
// recordings directory. A file is JSON lines: a header, timed output events,
// an exit event, and a trailer holding the HMAC-SHA256 of every byte before
// it, so that a changed or cut recording is refused on replay.

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane/base/json.hpp"
#include "quorvane/base/unique_fd.hpp"

namespace quorvane::transcript {

namespace fs = std::filesystem;

inline constexpr std::string_view RECORDING_SUFFIX = ".sshrec";
inline constexpr int RECORDING_FORMAT_VERSION = 1;
// The longest line a replay reads; a longer one marks a damaged recording. The
// writer splits large output so that its lines stay well below it.
inline constexpr std::size_t MAX_RECORDING_LINE_BYTES = 16 * 1024 * 1024;
// The credential-store entry and the key file that hold the integrity key.
inline constexpr std::string_view HMAC_KEYRING_ENTRY = "quorvane-recording-hmac-key";
inline constexpr std::string_view HMAC_KEY_FILE_NAME = "recording_hmac.key";

// --- transcript_writer ----------------------------------------------------

struct RecordingConfig {
    std::string recording_dir;                          // empty: "recordings" in the state directory
    std::string recording_hmac_key_source = "keyring";  // "keyring": the credential store, else the key file
};

// From a map with the keys "recording_dir" and "recording_hmac_key_source";
// a missing or null key keeps its default. InvalidArgument for a value that
// is not text.
RecordingConfig recording_config_from_dict(const Json& map);

fs::path get_recordings_dir(const RecordingConfig& config);

// The "*.sshrec" regular files of the recordings directory, newest first (by
// modification time, then name). A missing directory gives an empty list.
std::vector<fs::path> list_recordings(const RecordingConfig& config);

// The integrity key (32 bytes). With the source "keyring" and a usable
// credential store it lives there; otherwise in the key file (mode 0600) in
// the state directory. A missing key is made; concurrent makers agree on one.
// Errors of the store or the file system are raised.
std::string get_or_create_hmac_key(const RecordingConfig& config);

struct RecordingHeader {
    std::string server;
    std::string command;
    std::string client_id;
};

// Writes one recording as it happens: each event goes to the file at once,
// so a recording cut short by a crash keeps what was seen (and shows as
// incomplete, with no trailer). Not thread-safe.
class TranscriptWriter {
public:
    // Creates the directory (0700) when missing and a new file (0600) named
    // after the UTC time and the server. Errors are raised.
    TranscriptWriter(const RecordingConfig& config, std::string key, const RecordingHeader& header);
    ~TranscriptWriter();  // finishes without an exit code when finish was not called
    TranscriptWriter(const TranscriptWriter&) = delete;
    TranscriptWriter& operator=(const TranscriptWriter&) = delete;

    // One piece of output; stream is "stdout" or "stderr". Invalid UTF-8 is
    // replaced.
    void output(std::string_view stream, std::string_view data);
    // The exit event (when known) and the trailer; the file is then closed.
    void finish(std::optional<int> exit_code);

    const fs::path& path() const { return path_; }

private:
    void write_line(const Json& record);
    double elapsed() const;

    fs::path path_;
    std::string key_;
    struct Mac;
    std::unique_ptr<Mac> mac_;  // runs over every byte written, for the trailer
    UniqueFd fd_;
    std::chrono::steady_clock::time_point start_;
};

// --- transcript_viewer ----------------------------------------------------

// Replays a recording: mode "realtime" (output as it came, paced by its times
// divided by speed), "text" (timed lines with control characters escaped) or
// "json" (one JSON line per record). With a key the trailer's code is checked
// before anything is shown; without one a warning goes to err. Returns 0, or
// 1 after one "Error: " line on err.
int do_replay(const fs::path& path, std::string_view mode, double speed, const std::optional<std::string>& hmac_key,
              std::ostream& out = std::cout, std::ostream& err = std::cerr);

}  // namespace quorvane::transcript
