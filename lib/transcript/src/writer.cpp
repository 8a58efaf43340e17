// Writing a recording while the command runs.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/base/random.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/digest/hmac_sha256.hpp"
#include "quorvane/transcript/transcript.hpp"

namespace quorvane::transcript {

namespace {

// Writes a recording as one JSON record per line, feeding the same bytes to a running HMAC. The
// constructor creates the file and writes the header, output adds timed records, and finish adds
// an optional exit record and the trailer with the HMAC's digest. An open fd_ marks a recording in
// progress: once finish has taken it, further records are refused and another finish does nothing.
// The destructor finishes a recording that is still open.
constexpr std::size_t MAX_NAME_SERVER_CHARS = 64;
// Output data per record (bytes of UTF-8). JSON escapes grow a byte to six at
// most, so a record's line stays far below MAX_RECORDING_LINE_BYTES.
constexpr std::size_t OUTPUT_PIECE_BYTES = 1 << 20;

// The server part of a file name: only characters that are safe in a path.
std::string name_part(std::string_view server) {
    // Works byte by byte, so a two-byte UTF-8 character becomes two underscores. A leading dot
    // gets an underscore in front (".lab" becomes "_.lab"), which keeps the part from being empty
    // or starting with a dot; the result can thus reach 65 characters.
    std::string out;
    for (char c : server) {
        if (out.size() >= MAX_NAME_SERVER_CHARS) break;
        const bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                          c == '-' || c == '.';
        out += safe ? c : '_';
    }
    if (out.empty() || out.front() == '.') out.insert(out.begin(), '_');
    return out;
}

std::string name_suffix(std::size_t bytes) {
    try {
        return random_hex(bytes);
    } catch (const SystemFailure&) {
        throw RuntimeFailure("Cannot generate a recording name");
    }
}

std::string utc_iso_now() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

}  // namespace

// Wraps the running HMAC, which takes in each line as it is written and is asked for its digest
// only in finish.
struct TranscriptWriter::Mac {
    explicit Mac(std::string_view key) : code(key) {}
    digest::HmacSha256 code;
};

TranscriptWriter::TranscriptWriter(const RecordingConfig& config, std::string key, const RecordingHeader& header)
    : key_(std::move(key)), mac_(std::make_unique<Mac>(key_)), start_(std::chrono::steady_clock::now()) {
    const fs::path dir = get_recordings_dir(config);
    ensure_directory(dir, 0700);
    path_ = dir / (utc_stamp() + "_" + name_part(header.server) + "_" + name_suffix(4) + std::string(RECORDING_SUFFIX));
    // O_EXCL makes an existing name an error instead of overwriting another recording, and
    // O_NOFOLLOW refuses a symbolic link. The umask can only take bits away from the mode given
    // here, so the fchmod below sets exactly 0600.
    fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd_) throw_errno("Cannot create recording " + path_.string());
    ::fchmod(fd_.get(), 0600);

    const auto wall = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Must be the first record: the replay refuses a file whose first line is not a header. The
    // timestamp is rounded to milliseconds, so 12.34567 becomes 12.346.
    write_line(Json{{"type", "header"},
                    {"version", RECORDING_FORMAT_VERSION},
                    {"started_at", utc_iso_now()},
                    {"timestamp", std::round(wall * 1000.0) / 1000.0},
                    {"server", sanitize_utf8(header.server)},
                    {"command", sanitize_utf8(header.command)},
                    {"client_id", sanitize_utf8(header.client_id)}});
}

TranscriptWriter::~TranscriptWriter() {
    if (!fd_) return;
    try {
        finish(std::nullopt);
    } catch (...) {
        // A destructor must not throw; the file stays without its trailer.
    }
}

// Seconds since construction, rounded to microseconds. The steady clock keeps times from running
// backwards when the system time is changed.
double TranscriptWriter::elapsed() const {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    return std::round(seconds * 1e6) / 1e6;
}

void TranscriptWriter::write_line(const Json& record) {
    if (!fd_) throw InvalidArgument("The recording is already finished");
    const std::string line = to_compact_json(record) + "\n";
    // The line feed is part of the authenticated bytes, matching the replay, which feeds it back
    // after each line that had one.
    mac_->code.update(line);
    if (const int err = write_all(fd_.get(), line))
        throw SystemFailure("Cannot write recording " + path_.string(), err);
}

void TranscriptWriter::output(std::string_view stream, std::string_view data) {
    if (data.empty()) return;
    // A large piece (a whole result's output) goes out as several records, so
    // that no line of the file comes near what the replay accepts.
    const std::string clean = sanitize_utf8(data);
    // Taken once, so all pieces of one call carry the same time and the replay does not pause
    // between them.
    const double t = elapsed();
    for (std::size_t start = 0; start < clean.size();) {
        // The cut is made on the cleaned text, and the next piece starts where this one ended, so
        // the pieces joined together give the whole text again.
        const std::size_t end = utf8_cut(clean, start + OUTPUT_PIECE_BYTES);
        write_line(Json{{"type", "output"},
                        {"t", t},
                        {"stream", std::string(stream)},
                        {"data", clean.substr(start, end - start)}});
        start = end;
    }
}

void TranscriptWriter::finish(std::optional<int> exit_code) {
    if (!fd_) return;
    if (exit_code) write_line(Json{{"type", "exit"}, {"t", elapsed()}, {"exit_code", *exit_code}});
    // Written directly rather than through write_line, since the trailer is not covered by its own
    // code.
    const std::string line = to_compact_json(Json{{"type", "trailer"}, {"hmac", mac_->code.hex_digest()}}) + "\n";
    // Emptying fd_ before the write means that a failure still leaves the recording finished, and
    // the destructor will not add a second trailer.
    UniqueFd fd = std::move(fd_);
    const int err = write_all(fd.get(), line);
    fd.reset();
    if (err) throw SystemFailure("Cannot write recording " + path_.string(), err);
}

}  // namespace quorvane::transcript
