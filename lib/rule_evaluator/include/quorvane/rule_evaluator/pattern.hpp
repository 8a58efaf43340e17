#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace quorvane::rule_evaluator {

// A compiled regular expression of a policy rule (PCRE2, Unicode mode,
// case-sensitive unless the pattern says otherwise, bounded by a match limit).
class Pattern {
public:
    // Throws InvalidArgument with the compiler's message when the text is not
    // a valid expression.
    static std::shared_ptr<const Pattern> compile(std::string_view source);

    ~Pattern();
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    const std::string& source() const { return source_; }

    // Whether the expression matches anywhere in the subject. Throws
    // RuntimeFailure when matching gives up (match limit).
    bool search(std::string_view subject) const;

private:
    Pattern(std::string source, void* code) : source_(std::move(source)), code_(code) {}
    std::string source_;
    void* code_;  // pcre2_code_8*, kept out of the header
};

}  // namespace quorvane::rule_evaluator
