#pragma once

// How values are shown in messages: quoted forms, shortest floats, printable characters.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Only the name of the JSON type: a file that builds or reads values includes
// quorvane/base/json.hpp.
#include <nlohmann/json_fwd.hpp>

#include "quorvane/base/utf8.hpp"

namespace quorvane {

using Json = nlohmann::ordered_json;

// The quoted form of a text, as messages show values: single quotes unless the
// text holds a single quote and no double quote; backslash escapes for the
// quote, the backslash, \t \n \r, and \xNN / \uNNNN / \UNNNNNNNN for characters
// that are not printable. Bytes that are not valid UTF-8 come out as \xNN.
std::string quoted_form(std::string_view text);

// Whether a code point is printed as itself in the quoted form.
bool is_printable(char32_t cp);

// The words of text, split at the blanks of the "C" locale (space, \t \n \v
// \f \r); no empty words. Views into text.
std::vector<std::string_view> split_words(std::string_view text);

// Shortest text that reads back as the same double, with ".0" on integral
// values and exponent form below 1e-4 or from 1e16 ("1e+16", "1e-05").
std::string format_float(double value);

// The plain form of a value: texts as they are, None, True, False, shortest
// floats; lists and maps show their members in quoted form.
std::string plain_form(const Json& value);

// The form a value takes inside a list or after %r: texts quoted, the rest as
// in plain_form.
std::string repr_form(const Json& value);

// An integer text's exact value as canonical decimal ("-" when negative, no
// leading zeros), plus the value itself when it fits 64 bits.
struct IntegerText {
    std::string decimal;
    std::optional<std::int64_t> value;
    bool negative() const { return decimal[0] == '-'; }
};

// The one integer conversion of the programs: blanks around it (Unicode white
// space except the information separators U+001C..U+001F), an optional sign,
// decimal digits of any script with single underscores between them; any
// size. Empty on anything else.
std::optional<IntegerText> parse_integer_text(std::string_view text);

// The same, as a 64-bit value: empty on anything else or overflow.
std::optional<std::int64_t> parse_int(std::string_view text);

// Removes Unicode white space from both ends.
std::string strip_unicode(std::string_view text);

// Whether the code point counts as white space for strip_unicode.
bool is_unicode_space(char32_t cp);

// A text that is set only when not empty: an empty password, sudo password,
// key path or fingerprint stands for none.
inline std::optional<std::string> none_if_empty(const std::string& text) {
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
}
template <class Text>
std::optional<Text> none_if_empty(std::optional<Text> text) {
    if (!text || text->empty()) return std::nullopt;
    return text;
}

// One argument of a message template. Numbers, truth values and None are
// kept as they are; any other JSON value is shared, so that this header needs
// only the JSON type's name.
class FormatArg {
public:
    FormatArg(const char* s) : value_(std::string(s ? s : "")) {}
    FormatArg(std::string_view s) : value_(std::string(s)) {}
    FormatArg(const std::string& s) : value_(s) {}
    FormatArg(bool b) : value_(b) {}
    FormatArg(int v) : value_(static_cast<long long>(v)) {}
    FormatArg(long v) : value_(static_cast<long long>(v)) {}
    FormatArg(long long v) : value_(v) {}
    FormatArg(unsigned v) : value_(static_cast<unsigned long long>(v)) {}
    FormatArg(unsigned long v) : value_(static_cast<unsigned long long>(v)) {}
    FormatArg(unsigned long long v) : value_(v) {}
    FormatArg(double v) : value_(v) {}
    FormatArg(std::nullptr_t) : value_(nullptr) {}
    FormatArg(const Json& j);

    std::string as_plain() const;
    std::string as_repr() const;
    std::string as_decimal() const;

private:
    // The value as JSON; not for a text.
    Json json() const;

    std::variant<std::string, bool, long long, unsigned long long, double, std::nullptr_t, std::shared_ptr<const Json>>
        value_;
};

// printf-style template: %s plain form, %d decimal integer, %r quoted form,
// %% a percent sign. Missing arguments leave the directive as written.
std::string format_template(std::string_view tmpl, std::initializer_list<FormatArg> args);

}  // namespace quorvane
