// Replaying a recording: its integrity check, then one of three forms.

#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/base/escape.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/digest/hmac_sha256.hpp"
#include "quorvane/transcript/transcript.hpp"

namespace quorvane::transcript {

namespace {

struct Recording {
    Json header;
    std::vector<Json> events;  // output and exit records, in file order
};

// Why a recording cannot be replayed; the text completes "Error: ".
struct Refusal {
    std::string text;
};

double number_or(const Json& record, const char* key, double fallback) {
    auto it = record.find(key);
    return (it != record.end() && it->is_number()) ? it->get<double>() : fallback;
}

std::string text_of(const Json& record, const char* key) {
    auto it = record.find(key);
    return (it != record.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

Refusal cannot_read(const fs::path& path, const SystemFailure& e) {
    return Refusal{"Cannot read recording " + path.string() + ": " + e.message()};
}

Refusal too_large(const fs::path& path) {
    return cannot_read(path, SystemFailure(EFBIG, "read " + path.string() + ": larger than " +
                                                      std::to_string(MAX_READ_BYTES) + " bytes"));
}

// Opens only a regular file, and none larger than a reader takes.
UniqueFd open_recording(const fs::path& path) {
    struct stat st {};
    UniqueFd fd;
    try {
        fd = open_regular_file(path, &st);
    } catch (const SystemFailure& e) {
        if (e.error_code() == ENOENT) throw Refusal{"Recording not found: " + path.string()};
        throw cannot_read(path, e);
    }
    if (static_cast<std::uint64_t>(st.st_size) > MAX_READ_BYTES) throw too_large(path);
    return fd;
}

// Takes the records one line at a time and, with a key, feeds the integrity
// code every byte before the trailer.
class RecordTaker {
public:
    RecordTaker(const fs::path& path, const std::optional<std::string>& key) : path_(path) {
        if (key) mac_.emplace(*key);
    }

    // One line without its line feed; ended says whether a line feed followed.
    void line(std::string_view line, bool ended) {
        ++line_no_;
        if (line.empty() && !trailer_mac_) {
            if (mac_ && ended) mac_->update("\n");
            return;
        }
        if (line.empty()) return;
        if (trailer_mac_) throw damaged("data after the trailer");
        Json record;
        try {
            record = parse_json(line);
        } catch (const ParseError&) {
            throw damaged("not a JSON record");
        }
        if (!record.is_object()) throw damaged("not a JSON record");
        const std::string type = text_of(record, "type");
        if (line_no_ == 1 && type != "header") throw damaged("no recording header");
        if (type == "trailer") {
            trailer_mac_ = text_of(record, "hmac");
            return;  // the trailer is not covered by its own code
        }
        if (mac_) {
            mac_->update(line);
            if (ended) mac_->update("\n");
        }
        if (type == "header") {
            if (line_no_ != 1) throw damaged("a second header");
            recording_.header = std::move(record);
        } else if (type == "output") {
            if (!record.contains("data") || !record["data"].is_string()) throw damaged("output without text");
            recording_.events.push_back(std::move(record));
        } else if (type == "exit") {
            recording_.events.push_back(std::move(record));
        }
        // Other record types are for later versions; they are skipped.
    }

    // The refusal for the next line, which is longer than any record may be.
    Refusal too_long() {
        ++line_no_;
        return damaged("a line longer than " + std::to_string(MAX_RECORDING_LINE_BYTES) + " bytes");
    }

    // The recording once every line is taken, its integrity checked.
    Recording finish() {
        if (recording_.header.is_null()) throw Refusal{"Recording " + path_.string() + " is empty"};
        if (!mac_) return std::move(recording_);
        if (!trailer_mac_)
            throw Refusal{"Recording " + path_.string() +
                          " has no integrity trailer: it is incomplete or was cut short"};
        const std::string expected = mac_->hex_digest();
        if (trailer_mac_->size() != expected.size() ||
            CRYPTO_memcmp(trailer_mac_->data(), expected.data(), expected.size()) != 0)
            throw Refusal{"Recording integrity check failed for " + path_.string() +
                          ": it was modified or written with another key"};
        return std::move(recording_);
    }

private:
    Refusal damaged(const std::string& why) const {
        return Refusal{"Recording " + path_.string() + " is damaged at line " + std::to_string(line_no_) + ": " + why};
    }

    const fs::path& path_;
    std::optional<digest::HmacSha256> mac_;
    Recording recording_;
    std::optional<std::string> trailer_mac_;
    std::size_t line_no_ = 0;
};

// Hands the file's lines to taker, never holding more of it than one line
// (at most MAX_RECORDING_LINE_BYTES): a damaged or hostile file is refused
// before it can fill memory.
void take_lines(int fd, const fs::path& path, RecordTaker& taker) {
    std::string pending;  // the start of a line whose end has not been read yet
    std::uint64_t total = 0;
    std::vector<char> buf(64 * 1024);
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw cannot_read(path, SystemFailure("read " + path.string(), errno));
        }
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        // The file may grow while it is read.
        if (total > MAX_READ_BYTES) throw too_large(path);
        std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = chunk.find('\n')) != std::string_view::npos;) {
            if (pending.size() + nl > MAX_RECORDING_LINE_BYTES) throw taker.too_long();
            if (pending.empty()) {
                taker.line(chunk.substr(0, nl), true);
            } else {
                pending.append(chunk.substr(0, nl));
                taker.line(pending, true);
                pending.clear();
            }
            chunk.remove_prefix(nl + 1);
        }
        if (pending.size() + chunk.size() > MAX_RECORDING_LINE_BYTES) throw taker.too_long();
        pending.append(chunk);
    }
    if (!pending.empty()) taker.line(pending, false);
}

// Reads and checks a whole recording. With a key, the trailer's code is
// checked against every byte before the trailer.
Recording read_recording(const fs::path& path, const std::optional<std::string>& key) {
    const UniqueFd fd = open_recording(path);
    RecordTaker taker(path, key);
    take_lines(fd.get(), path, taker);
    return taker.finish();
}

void replay_realtime(const Recording& recording, double speed, std::ostream& out) {
    double previous = 0.0;
    for (const Json& event : recording.events) {
        if (text_of(event, "type") != "output") continue;
        const double t = number_or(event, "t", previous);
        if (t > previous && std::isfinite(speed)) {
            std::this_thread::sleep_for(std::chrono::duration<double>((t - previous) / speed));
        }
        previous = std::max(previous, t);
        out << text_of(event, "data");
        out.flush();
    }
}

void replay_text(const Recording& recording, std::ostream& out) {
    const Json& h = recording.header;
    out << "# server: " << escape_control(text_of(h, "server"))
        << "  client: " << escape_control(text_of(h, "client_id"))
        << "  started: " << escape_control(text_of(h, "started_at")) << "\n"
        << "# command: " << escape_control(text_of(h, "command")) << "\n";
    for (const Json& event : recording.events) {
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "[%9.3f] ", number_or(event, "t", 0.0));
        if (text_of(event, "type") == "exit") {
            out << stamp << "# exit code: " << plain_form(event.value("exit_code", Json())) << "\n";
            continue;
        }
        const std::string prefix = std::string(stamp) + (text_of(event, "stream") == "stderr" ? "(stderr) " : "");
        const std::string data = text_of(event, "data");
        for (std::size_t start = 0; start < data.size();) {
            std::size_t end = data.find('\n', start);
            if (end == std::string::npos) end = data.size();
            out << prefix << escape_control(std::string_view(data).substr(start, end - start)) << "\n";
            start = end + 1;
        }
    }
}

void replay_json(const Recording& recording, std::ostream& out) {
    out << to_line_json(recording.header) << "\n";
    for (const Json& event : recording.events) out << to_line_json(event) << "\n";
}

}  // namespace

int do_replay(const fs::path& path, std::string_view mode, double speed, const std::optional<std::string>& hmac_key,
              std::ostream& out, std::ostream& err) {
    auto refuse = [&](const std::string& text) {
        out.flush();
        err << "Error: " << text << std::endl;
        return 1;
    };
    if (std::isnan(speed) || speed <= 0.0)
        return refuse("Replay speed must be a positive number, not " + format_float(speed) + ".");
    if (mode != "realtime" && mode != "text" && mode != "json")
        return refuse("Unknown replay mode '" + std::string(mode) + "' (realtime, text, json).");
    if (!hmac_key)
        err << "Warning: No recording integrity key available; " << path.string() << " is replayed unverified."
            << std::endl;
    Recording recording;
    try {
        recording = read_recording(path, hmac_key);
    } catch (const Refusal& refusal) {
        return refuse(refusal.text + ".");
    }
    if (mode == "realtime") {
        replay_realtime(recording, speed, out);
    } else if (mode == "text") {
        replay_text(recording, out);
    } else {
        replay_json(recording, out);
    }
    out.flush();
    return 0;
}

}  // namespace quorvane::transcript
