#pragma once

// The compiled regular expression of a policy rule.

#include <memory>
#include <string_view>

#include "quorvane/base/regex.hpp"

namespace quorvane::rule_evaluator {

// A compiled regular expression of a policy rule (case-sensitive unless the
// pattern says otherwise, bounded by a match limit).
using Pattern = Regex;

// Throws InvalidArgument "Invalid regular expression: ..." when the text is
// not a valid expression.
std::shared_ptr<const Pattern> compile_pattern(std::string_view source);

}  // namespace quorvane::rule_evaluator
