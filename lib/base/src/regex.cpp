#define PCRE2_CODE_UNIT_WIDTH 8
#include "quorvane/base/regex.hpp"

#include <pcre2.h>

#include "quorvane/base/errors.hpp"

namespace quorvane {

namespace {

std::string pcre2_message(int code) {
    PCRE2_UCHAR buf[256];
    if (pcre2_get_error_message(code, buf, sizeof buf) < 0) return "error " + std::to_string(code);
    return reinterpret_cast<const char*>(buf);
}

}  // namespace

std::shared_ptr<const Regex> Regex::compile(std::string_view source, RegexOptions options) {
    std::uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
    if (options.caseless) flags |= PCRE2_CASELESS;
    if (options.dollar_endonly) flags |= PCRE2_DOLLAR_ENDONLY;
    int err = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), flags, &err, &offset, nullptr);
    if (!code) throw InvalidArgument(pcre2_message(err) + " at offset " + std::to_string(offset));
    return std::shared_ptr<const Regex>(new Regex(std::string(source), code, options.match_limit));
}

Regex::~Regex() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

std::optional<Regex::Span> Regex::find(std::string_view subject, std::size_t start) const {
    auto spans = captures(subject, start);
    if (!spans) return std::nullopt;
    return spans->front();
}

std::optional<std::vector<Regex::Span>> Regex::captures(std::string_view subject, std::size_t start) const {
    if (start > subject.size()) return std::nullopt;
    const auto* code = static_cast<const pcre2_code*>(code_);
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free);
    std::unique_ptr<pcre2_match_context, decltype(&pcre2_match_context_free)> context(
        pcre2_match_context_create(nullptr), &pcre2_match_context_free);
    if (!data || !context) throw std::bad_alloc();
    pcre2_set_match_limit(context.get(), match_limit_);
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0,
                               data.get(), context.get());
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    if (rc < 0) throw RuntimeFailure("Regular-expression match failed: " + pcre2_message(rc));
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
    const std::uint32_t pairs = pcre2_get_ovector_count(data.get());
    std::vector<Span> spans;
    for (std::uint32_t i = 0; i < pairs; ++i) {
        if (ov[2 * i] == PCRE2_UNSET)
            spans.emplace_back(std::string_view::npos, std::string_view::npos);
        else
            spans.emplace_back(static_cast<std::size_t>(ov[2 * i]), static_cast<std::size_t>(ov[2 * i + 1]));
    }
    return spans;
}

}  // namespace quorvane
