// Replaying a recording: its integrity check, then one of three forms.

#include <openssl/crypto.h>

#include <cmath>
#include <cstdio>
#include <thread>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/base/text.hpp"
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

std::string hex_byte(unsigned value, int width) {
    char text[16];
    std::snprintf(text, sizeof text, width == 2 ? "\\x%02x" : "\\u%04x", value);
    return text;
}

double number_or(const Json& record, const char* key, double fallback) {
    auto it = record.find(key);
    return (it != record.end() && it->is_number()) ? it->get<double>() : fallback;
}

std::string text_of(const Json& record, const char* key) {
    auto it = record.find(key);
    return (it != record.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// Splits the file into the covered bytes and its records, and checks the
// trailer's code when there is a key.
Recording read_recording(const fs::path& path, const std::optional<std::string>& key) {
    std::optional<std::string> content;
    try {
        content = read_file_if_exists(path);
    } catch (const SystemFailure& e) {
        throw Refusal{"Cannot read recording " + path.string() + ": " + e.message()};
    }
    if (!content) throw Refusal{"Recording not found: " + path.string()};
    const std::string& text = *content;

    Recording recording;
    std::optional<std::string> trailer_mac;
    std::size_t covered = text.size();
    std::size_t line_no = 0;
    auto damaged = [&](std::string why) {
        return Refusal{"Recording " + path.string() + " is damaged at line " + std::to_string(line_no) + ": " + why};
    };
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + start, end - start);
        const std::size_t line_start = start;
        start = end + 1;
        ++line_no;
        if (line.empty()) continue;
        if (trailer_mac) throw damaged("data after the trailer");
        Json record;
        try {
            record = parse_json(line);
        } catch (const ParseError&) {
            throw damaged("not a JSON record");
        }
        if (!record.is_object()) throw damaged("not a JSON record");
        const std::string type = text_of(record, "type");
        if (line_no == 1 && type != "header") throw damaged("no recording header");
        if (type == "header") {
            if (line_no != 1) throw damaged("a second header");
            recording.header = std::move(record);
        } else if (type == "trailer") {
            trailer_mac = text_of(record, "hmac");
            covered = line_start;
        } else if (type == "output") {
            if (!record.contains("data") || !record["data"].is_string()) throw damaged("output without text");
            recording.events.push_back(std::move(record));
        } else if (type == "exit") {
            recording.events.push_back(std::move(record));
        }
        // Other record types are for later versions; they are skipped.
    }
    if (recording.header.is_null()) throw Refusal{"Recording " + path.string() + " is empty"};

    if (key) {
        if (!trailer_mac)
            throw Refusal{"Recording " + path.string() +
                          " has no integrity trailer: it is incomplete or was cut short"};
        const std::string expected = hmac_sha256_hex(*key, std::string_view(text.data(), covered));
        if (trailer_mac->size() != expected.size() ||
            CRYPTO_memcmp(trailer_mac->data(), expected.data(), expected.size()) != 0)
            throw Refusal{"Recording integrity check failed for " + path.string() +
                          ": it was modified or written with another key"};
    }
    return recording;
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

std::string escape_control(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t cp : code_points(text)) {
        switch (cp) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                if (cp < 0x20 || cp == 0x7f) {
                    out += hex_byte(static_cast<unsigned>(cp), 2);
                } else if (cp >= 0x80 && cp < 0xa0) {
                    out += hex_byte(static_cast<unsigned>(cp), 4);
                } else {
                    append_utf8(out, cp);
                }
        }
    }
    return out;
}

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
