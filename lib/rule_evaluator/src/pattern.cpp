#define PCRE2_CODE_UNIT_WIDTH 8
#include "quorvane/rule_evaluator/pattern.hpp"

#include <pcre2.h>

#include <memory>

#include "quorvane/base/errors.hpp"

namespace quorvane::rule_evaluator {

namespace {

// Keeps a hostile expression from running away on a long path.
constexpr uint32_t MATCH_LIMIT = 1'000'000;

std::string pcre2_message(int code) {
    PCRE2_UCHAR buf[256];
    if (pcre2_get_error_message(code, buf, sizeof buf) < 0) return "error " + std::to_string(code);
    return reinterpret_cast<const char*>(buf);
}

}  // namespace

std::shared_ptr<const Pattern> Pattern::compile(std::string_view source) {
    int err = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                                     PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &offset, nullptr);
    if (!code)
        throw InvalidArgument("Invalid regular expression at offset " + std::to_string(offset) + ": " +
                              pcre2_message(err));
    return std::shared_ptr<const Pattern>(new Pattern(std::string(source), code));
}

Pattern::~Pattern() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

bool Pattern::search(std::string_view subject) const {
    auto* code = static_cast<pcre2_code*>(code_);
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free);
    std::unique_ptr<pcre2_match_context, decltype(&pcre2_match_context_free)> ctx(
        pcre2_match_context_create(nullptr), &pcre2_match_context_free);
    if (!data || !ctx) throw RuntimeFailure("Out of memory for a regular-expression match");
    pcre2_set_match_limit(ctx.get(), MATCH_LIMIT);
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                               data.get(), ctx.get());
    if (rc >= 0) return true;
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    throw RuntimeFailure("Regular-expression match failed: " + pcre2_message(rc));
}

}  // namespace quorvane::rule_evaluator
