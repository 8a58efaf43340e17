// JSON text from any peer or file. Flat objects of texts are read by a
// shorter road than the rest; a leading blank sends the same text the
// general way, and the two must agree on every input.

#include <cstdlib>
#include <optional>
#include <string>

#include "fuzz_support.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/base/json.hpp"

using namespace quorvane;

namespace {
std::optional<Json> parsed(const std::string& text) {
    try {
        return parse_json(text);
    } catch (const ParseError&) {
        return std::nullopt;
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto direct = parsed(text);
    const auto general = parsed(" " + text);
    if (direct.has_value() != general.has_value()) std::abort();
    if (direct && (*direct != *general || to_compact_json(*direct) != to_compact_json(*general))) std::abort();
    return 0;
}
