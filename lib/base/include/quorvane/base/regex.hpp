#pragma once

// Regular expressions for patterns users supply or store, with a bound on the work of one match.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane {

struct RegexOptions {
    bool caseless = false;
    bool dollar_endonly = false;  // "$" matches only at the very end, not before a final newline
    // Bounds the work of one match, so that a hostile or careless expression
    // cannot stall its caller on a long subject.
    std::uint32_t match_limit = 1'000'000;
};

// A compiled regular expression for user-supplied and stored patterns: PCRE2
// in UTF mode with Unicode properties. Immutable, so one instance can be
// shared between threads. A subject that is not valid UTF-8 is matched as far
// as it is valid, never an error.
class Regex {
public:
    // Throws InvalidArgument "<reason> at offset N" when source does not compile.
    static std::shared_ptr<const Regex> compile(std::string_view source, RegexOptions options = {});

    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    const std::string& source() const { return source_; }

    // Byte offsets [begin, end) of the first match that starts at or after
    // start, or none. Throws RuntimeFailure when matching gives up (the match
    // limit was reached).
    using Span = std::pair<std::size_t, std::size_t>;
    std::optional<Span> find(std::string_view subject, std::size_t start = 0) const;
    // The spans of the whole match and of each group, in order; a group that
    // took no part is {npos, npos}. None when nothing matches.
    std::optional<std::vector<Span>> captures(std::string_view subject, std::size_t start = 0) const;
    bool search(std::string_view subject) const { return find(subject).has_value(); }

private:
    Regex(std::string source, void* code, std::uint32_t match_limit)
        : source_(std::move(source)), code_(code), match_limit_(match_limit) {}
    std::string source_;
    void* code_;  // pcre2_code_8*, kept out of the header
    std::uint32_t match_limit_;
};

}  // namespace quorvane
