// The keeper's answer to a put, as a server may give it: "ok" alone, or "ok"
// and the helper's path through /proc, places the password, "moved..."
// alone says the path changed, with its words bounded, and the error made of
// them shows the server's text escaped and bounded; any other answer, or
// none, is a failed put.
//
// Input: one byte (bit 0: no answer at all), then the answer's words.

#include <cstdlib>
#include <optional>
#include <string>

#include "fuzz_support.hpp"
#include "terminal/sudo_askpass.hpp"

using namespace quorvane;
using remote_link::AskpassPut;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Cursor in(fuzz::as_text(data, size));
    const bool none = in.byte() & 1;
    const std::string answer = in.text(size);
    const AskpassPut put = remote_link::parse_askpass_put(none ? std::nullopt : std::optional<std::string_view>(answer));
    switch (put.kind) {
        case AskpassPut::Kind::placed:
            if (none || !put.what.empty()) std::abort();
            // "ok", or "ok /proc/PID/cwd/askpass" whose path goes into the command line as it stands.
            if (put.pin.empty() ? answer != "ok"
                                : answer != "ok " + put.pin || !put.pin.starts_with("/proc/") ||
                                      !put.pin.ends_with("/cwd/askpass") || put.pin.size() > 28)
                std::abort();
            break;
        case AskpassPut::Kind::moved: {
            if (none || !answer.starts_with("moved") || put.what.size() > 4200) std::abort();
            const std::string error = remote_link::askpass_moved_error(put.what);
            for (const char c : error)
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) std::abort();
            // The words of the error and a quoted path of 200 characters at most.
            if (error.size() > 4096) std::abort();
            break;
        }
        case AskpassPut::Kind::failed:
            if (!none && (answer == "ok" || answer.starts_with("moved"))) std::abort();
            if (!put.what.empty()) std::abort();
            break;
    }
    return 0;
}
