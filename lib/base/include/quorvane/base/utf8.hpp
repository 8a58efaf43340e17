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

// Where the character after the one at i starts (i < text.size()).
std::size_t utf8_next(std::string_view text, std::size_t i);

// The bytes of the first n characters.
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
