#pragma once

// How values are shown in messages: quoted forms, shortest floats, printable characters.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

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

bool is_valid_utf8(std::string_view bytes);

// The code points of a text; each byte of an invalid sequence gives U+FFFD.
std::u32string code_points(std::string_view text);

// Number of code points; each invalid byte counts as one.
std::size_t utf8_length(std::string_view text);

// Replaces every maximal invalid subsequence with U+FFFD.
std::string sanitize_utf8(std::string_view bytes);

void append_utf8(std::string& out, char32_t cp);

// The text with each byte that is not part of valid UTF-8 written as "?", as
// a terminal line must be (argument bytes reach messages undecoded).
std::string replace_undecodable(std::string_view bytes);

// Decodes UTF-8 arriving in pieces: a character split across pieces comes out
// whole once complete; invalid input becomes U+FFFD.
class Utf8Decoder {
public:
    // Returns the complete text decoded so far from this piece (and what was
    // held back from the previous one). With final, nothing is held back.
    std::string feed(std::string_view bytes, bool final = false);
    // Flushes a held-back incomplete sequence as U+FFFD.
    std::string finish() { return feed({}, true); }

private:
    std::string pending_;
};

// Counts the bytes of a stream that are not UTF-8 text, as the decoder that
// replaces them sees them (a sequence split across pieces is whole).
class InvalidUtf8Counter {
public:
    void feed(std::string_view bytes);
    // Counts what is still held back, and returns the total.
    std::uint64_t finish();

private:
    std::string pending_;
    std::uint64_t count_ = 0;
};

// One argument of a message template.
class FormatArg {
public:
    FormatArg(const char* s) : value_(std::string(s ? s : "")) {}
    FormatArg(std::string_view s) : value_(std::string(s)) {}
    FormatArg(const std::string& s) : value_(s) {}
    FormatArg(bool b) : value_(Json(b)) {}
    FormatArg(int v) : value_(Json(v)) {}
    FormatArg(long v) : value_(Json(v)) {}
    FormatArg(long long v) : value_(Json(v)) {}
    FormatArg(unsigned v) : value_(Json(v)) {}
    FormatArg(unsigned long v) : value_(Json(v)) {}
    FormatArg(unsigned long long v) : value_(Json(v)) {}
    FormatArg(double v) : value_(Json(v)) {}
    FormatArg(std::nullptr_t) : value_(Json(nullptr)) {}
    FormatArg(const Json& j) : value_(j) {}

    std::string as_plain() const;
    std::string as_repr() const;
    std::string as_decimal() const;

private:
    std::variant<std::string, Json> value_;
};

// printf-style template: %s plain form, %d decimal integer, %r quoted form,
// %% a percent sign. Missing arguments leave the directive as written.
std::string format_template(std::string_view tmpl, std::initializer_list<FormatArg> args);

}  // namespace quorvane
