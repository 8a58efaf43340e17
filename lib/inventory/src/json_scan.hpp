#pragma once

// A validating JSON scanner that builds nothing: it checks a whole document
// and hands back where each top-level member's value lies. Looking one profile
// up in a large store then costs one pass over the text instead of building a
// tree for every entry.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::inventory::detail {

class JsonScanner {
public:
    explicit JsonScanner(std::string_view text) : text_(text) {}

    // Skips blanks; the character there, or '\0' at the end.
    char peek();
    bool at_end() { return peek() == '\0' && pos_ >= text_.size(); }
    bool consume(char c);
    // A string; decoded into out when given.
    bool string(std::string* out);
    // Any value, containers included (iteratively, so depth costs no stack).
    bool value();

    std::size_t pos() const { return pos_; }
    const std::string& error() const { return error_; }
    bool fail(const char* what);

private:
    bool number();
    bool literal(std::string_view word);
    bool key_and_colon();
    bool hex4(unsigned& out);

    std::string_view text_;
    std::size_t pos_ = 0;
    std::string error_;
};

struct MemberSpan {
    std::string key;
    std::string_view value;  // the value's JSON text
};

enum class ScanResult { object, not_object, malformed };

// Checks the document; when its top level is an object, fills members in
// document order (a repeated key appears each time it occurs).
ScanResult scan_top_members(std::string_view text, std::vector<MemberSpan>& members, std::string& error);

// The same walk, handing each top-level member's key to read_value with the
// scanner standing at its value; read_value must consume exactly that value
// and return false on a syntax error.
ScanResult scan_top_members(std::string_view text,
                            const std::function<bool(const std::string& key, JsonScanner& s)>& read_value,
                            std::string& error);

}  // namespace quorvane::inventory::detail
