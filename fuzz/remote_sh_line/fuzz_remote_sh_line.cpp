// The one line of ours for the server and its reader. Any script without a
// NUL whose line fits the limit builds a line that reads back as that lead
// and script; one that cannot fit is refused, never cut. The reader takes
// any bytes without failing, and what it reads builds a line that reads
// back the same.
//
// Input: the whole of it is a line for the reader. Its first byte also
// picks the lead (a fixed one, or up to seven bytes of the input), and the
// rest is the script.

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/base/shell.hpp"

using namespace quorvane;

namespace {

constexpr std::string_view FIXED_LEADS[] = {"exec", "sudo", "sudo -n", ""};
constexpr std::size_t LEAD_CHOICES = std::size(FIXED_LEADS) + 1;

bool lead_of_ours(std::string_view lead) {
    for (const char c : lead)
        if (!((c >= 'a' && c <= 'z') || c == '-' || c == ' ')) return false;
    return true;
}

// The line, or none where remote_sh_line refuses it.
std::optional<std::string> built(std::string_view script, std::string_view lead) {
    try {
        return remote_sh_line(script, lead);
    } catch (const InvalidArgument&) {
        return std::nullopt;
    }
}

void check_round_trip(std::string_view script, std::string_view lead) {
    const auto line = built(script, lead);
    const bool buildable = script.find('\0') == std::string_view::npos && lead_of_ours(lead);
    if (!buildable) {
        if (line) std::abort();
        return;
    }
    // The fixed part of every line: the runner and the first word's quotes.
    static const std::size_t frame = remote_sh_line("", "").size();
    // Each byte is at most an escape of four; a word of at most 4,000 bytes
    // costs three more to close and open the next.
    const std::size_t shortest = (lead.empty() ? 0 : lead.size() + 1) + frame + script.size();
    const std::size_t longest = shortest + 3 * script.size() + 3 * (4 * script.size() / 3990 + 1);
    if (!line) {
        if (longest <= REMOTE_LINE_LIMIT) std::abort();  // refused, though it fits
        return;
    }
    if (line->size() > REMOTE_LINE_LIMIT || line->size() < shortest) std::abort();
    if (line->find('\0') != std::string::npos || line->find('\n') != std::string::npos) std::abort();
    const auto read = read_remote_sh_line(*line);
    if (!read || read->lead != lead || read->script != script) std::abort();
}

void check_reader(std::string_view line) {
    const auto read = read_remote_sh_line(line);
    if (!read) return;
    if (!lead_of_ours(read->lead)) std::abort();
    // Some lines it reads cannot be built again (a NUL escape, a line over
    // the limit); the others read back the same.
    const auto again = built(read->script, read->lead);
    if (!again) return;
    const auto reread = read_remote_sh_line(*again);
    if (!reread || reread->lead != read->lead || reread->script != read->script) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::as_text(data, size);
    check_reader(input);
    if (input.empty()) return 0;
    const auto pick = static_cast<unsigned char>(input[0]);
    std::string_view rest = input.substr(1);
    std::string_view lead;
    if (pick % LEAD_CHOICES < std::size(FIXED_LEADS)) {
        lead = FIXED_LEADS[pick % LEAD_CHOICES];
    } else {
        lead = rest.substr(0, (pick / LEAD_CHOICES) % 8);
        rest.remove_prefix(lead.size());
    }
    check_round_trip(rest, lead);
    return 0;
}
