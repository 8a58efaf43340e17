// Compiling a policy rule's expression, with the error text rules report.

#include "quorvane/rule_evaluator/pattern.hpp"

#include "quorvane/base/errors.hpp"

namespace quorvane::rule_evaluator {

std::shared_ptr<const Pattern> compile_pattern(std::string_view source) {
    try {
        return Regex::compile(source);
    } catch (const InvalidArgument& e) {
        throw InvalidArgument("Invalid regular expression: " + e.message());
    }
}

}  // namespace quorvane::rule_evaluator
