// quorvadm recording: the list of session recordings and their replay.

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "action_table.hpp"
#include "handlers.hpp"
#include "output.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/base/exit.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/transcript/transcript.hpp"

namespace quorvane::quorvadm {

namespace {

// One KB is 1024 bytes, shown to one decimal: 1536 gives "1.5" and 100 gives "0.1". The cast comes
// before the division, which would otherwise drop the fraction.
std::string size_in_kb(off_t bytes) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1024.0);
    return text;
}

// Uses the time zone of the running process, so the same file can show another time on a
// differently set host. localtime_r fills the caller's tm instead of a shared static one.
std::string local_time(std::time_t when) {
    std::tm tm{};
    ::localtime_r(&when, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

void _recording_list(const ParsedArgs&) {
    const config::AppConfig config = config::load_config();
    // The directory is enough for listing; the key source is passed on for replay alone.
    const transcript::RecordingConfig recordings =
        transcript::recording_config_from_dict(Json{{"recording_dir", config.recording_dir}});
    const std::vector<std::filesystem::path> files = transcript::list_recordings(recordings);
    if (files.empty()) {
        print("No recordings found in " + transcript::get_recordings_dir(recordings).string() + "\n");
        return;
    }
    print("Recordings (" + std::to_string(files.size()) + "):\n");
    for (const auto& file : files) {
        struct stat st {};
        // The names were collected earlier, so a file deleted since then fails here. The listing
        // stops at that file instead of skipping it.
        if (::stat(file.c_str(), &st) != 0) {
            // Writes out the rows still held in the stdout buffer before the exception leaves this
            // function.
            std::fflush(stdout);
            throw_errno(file.string());
        }
        print("  " + file.filename().string() + "  (" + size_in_kb(st.st_size) + " KB, " + local_time(st.st_mtime) +
              ")\n");
    }
}

// Leaves by exception on every path: the result of do_replay travels as the status inside
// ProcessExit, and nothing after the throw can run.
[[noreturn]] void _recording_replay(const ParsedArgs& args) {
    const config::AppConfig config = config::load_config();
    const transcript::RecordingConfig recordings = transcript::recording_config_from_dict(
        Json{{"recording_dir", config.recording_dir}, {"recording_hmac_key_source", config.recording_hmac_key_source}});
    std::optional<std::string> key;
    try {
        key = transcript::get_or_create_hmac_key(recordings);
    } catch (const std::exception&) {
        // Without a key the replay runs unverified and says so itself.
    }
    // Unlike the options below, the file has no fallback: at() or get() throws if it is absent or
    // not text.
    const std::string file = args.at("file").get<std::string>();
    double speed = args.decimal("speed").value_or(1.0);
    // An explicit 0 counts as not given and becomes 1.0; other values, such as 0.5, pass through
    // unchanged.
    if (speed == 0.0) speed = 1.0;
    // text_only is tested first, so it wins when both flags are set.
    const std::string mode = args.flag("text_only") ? "text" : args.flag("json_mode") ? "json" : "realtime";
    throw ProcessExit{transcript::do_replay(file, mode, speed, key)};
}

const ActionTable<ActionHandler> RECORDING_ACTIONS{"recording",
                                                  "recording_action",
                                                  {
                                                      {"list", _recording_list},
                                                      {"replay", _recording_replay},
                                                  }};

}  // namespace

const ActionWords& RECORDING_ACTION_WORDS = RECORDING_ACTIONS;

void cmd_recording(const ParsedArgs& args, const std::string&, int) { RECORDING_ACTIONS.choose(args)(args); }

}  // namespace quorvane::quorvadm
