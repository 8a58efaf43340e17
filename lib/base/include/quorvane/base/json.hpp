#pragma once

// The JSON type of the project, its bounded parser and the exact layouts files and frames are written in.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvane {

using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects that parse_json accepts and the
// layouts below write; deeper input is hostile or broken, never data.
inline constexpr int MAX_JSON_DEPTH = 512;

// ParseError when text holds a NUL byte or nests arrays and objects deeper than
// MAX_JSON_DEPTH. Linear, no allocation: run it before any recursive reader.
void check_json_shape(std::string_view text);

// The layouts throw InvalidArgument for a value nested deeper than
// MAX_JSON_DEPTH (only code can build one).

// The file layout: indented by 2, non-ASCII kept as raw UTF-8, one final line
// feed. Invalid UTF-8 in texts is replaced with U+FFFD.
std::string to_pretty_json(const Json& value);

// One line with ", " and ": " separators and every non-ASCII character escaped
// (kept as raw UTF-8 when ensure_ascii is false).
std::string to_line_json(const Json& value, bool ensure_ascii = true);

// One line without blanks ("," and ":"), non-ASCII escaped.
std::string to_compact_json(const Json& value);

// Parses JSON text: the whole text must be one JSON value. A leading byte-order
// mark is refused unless allow_bom, so a file that must be plain JSON is not
// silently accepted. Every failure (syntax, nesting beyond MAX_JSON_DEPTH, a
// number beyond the double range) throws ParseError. A repeated key keeps its
// first place and takes its last value.
Json parse_json(std::string_view text, bool allow_bom = false);

// What a JSON escape of one letter stands for ("n": a line feed, ...); none
// for "u" and for a letter that makes no escape.
std::optional<char> json_escape_char(char letter);

// The code point that a pair of \u escapes stands for; none unless high is a
// high surrogate and low a low one.
std::optional<char32_t> json_surrogate_pair(unsigned high, unsigned low);

// Whether a reply member counts as set: false for null, false, zero and empty
// texts, lists and maps.
bool json_truthy(const Json& value);

}  // namespace quorvane
