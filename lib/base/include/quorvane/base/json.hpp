#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvane {

using Json = nlohmann::ordered_json;

// The file layout: indented by 2, non-ASCII kept as raw UTF-8, one final line
// feed. Invalid UTF-8 in texts is replaced with U+FFFD.
std::string to_pretty_json(const Json& value);

// One line with ", " and ": " separators and every non-ASCII character escaped
// (kept as raw UTF-8 when ensure_ascii is false).
std::string to_line_json(const Json& value, bool ensure_ascii = true);

// One line without blanks ("," and ":"), non-ASCII escaped.
std::string to_compact_json(const Json& value);

// Parses JSON text. A leading byte-order mark is refused unless allow_bom, so a
// file that must be plain JSON is not silently accepted. Throws ParseError.
Json parse_json(std::string_view text, bool allow_bom = false);

}  // namespace quorvane
