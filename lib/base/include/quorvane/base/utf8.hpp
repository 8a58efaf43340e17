#pragma once

// UTF-8 text: validity, code points and counts, and decoders that replace
// what is not text, whole or arriving in pieces.

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane {

bool is_valid_utf8(std::string_view bytes);

// The code points of a text; each byte of an invalid sequence gives U+FFFD.
std::u32string code_points(std::string_view text);

// Number of code points; each invalid byte counts as one.
std::size_t utf8_length(std::string_view text);

// Replaces every maximal invalid subsequence with U+FFFD.
std::string sanitize_utf8(std::string_view bytes);

void append_utf8(std::string& out, char32_t cp);

// Which sequences a step through UTF-8 takes as a code point.
enum class Utf8Rule {
    strict,    // valid UTF-8 only: no overlong form, surrogate or value past U+10FFFF
    by_shape,  // any lead byte C0-F7 with its continuation bytes, whatever they encode
};

// One step: the code point at a position and the bytes it takes.
struct Utf8Step {
    char32_t cp = 0;         // when ok
    std::size_t length = 1;  // 1 for a byte that starts no sequence
    bool ok = false;         // false: text[i] starts no whole sequence under the rule
};

// The code point that starts at text[i] (i < text.size()). A byte that
// starts none, also one cut short by the end, is a step of its own that is
// not ok; what it stands for is the caller's choice.
Utf8Step code_point_at(std::string_view text, std::size_t i, Utf8Rule rule = Utf8Rule::strict);

// The text with each byte that is not part of valid UTF-8 written as "?", as
// a terminal line must be (argument bytes reach messages undecoded).
std::string replace_undecodable(std::string_view bytes);

// Character boundaries for cutting text, by byte class alone: every place
// not followed by a continuation byte (10xxxxxx) is one, so a stray
// continuation byte stays with the character before it and an invalid lead
// byte counts as a character of its own.

// The largest cut at or below n (and the text's size) that splits no
// character; 0 when the text up to n is all continuation bytes.
std::size_t utf8_cut(std::string_view text, std::size_t n);

// Where the character after the one at i starts (i < text.size()). Unlike
// the cuts above, a character is four bytes at most: a longer run of
// continuation bytes counts as several.
std::size_t utf8_next(std::string_view text, std::size_t i);

// The bytes of the first n characters: 4n at most.
std::size_t utf8_head(std::string_view text, std::size_t n);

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

}  // namespace quorvane
