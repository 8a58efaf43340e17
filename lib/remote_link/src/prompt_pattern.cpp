// Compiles the pattern that recognises a sudo password prompt and tests whether output ends with
// one. PromptPattern::compile turns the source into PCRE2 code or throws InvalidArgument, and the
// resulting object owns that code until its destructor frees it. Each matches_at_end call
// allocates its own match data and limited context, so calls share only the compiled code, which
// matching does not change. The width macro has to be defined before pcre2.h is included, since it
// selects the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "quorvane/remote_link/prompt_pattern.hpp"

#include <pcre2.h>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/protocol/protocol.hpp"

namespace quorvane::remote_link {

namespace {

// Bounds the work of one search: a pathological stored pattern must not stall
// the reader of a command.
constexpr uint32_t kMatchLimit = 100000;

struct MatchResources {
    pcre2_match_data* data;
    pcre2_match_context* context;
    explicit MatchResources(const pcre2_code* code)
        : data(pcre2_match_data_create_from_pattern(code, nullptr)), context(pcre2_match_context_create(nullptr)) {
        // Both are freed by hand because the destructor does not run when the constructor throws;
        // the PCRE2 free functions accept null.
        if (!data || !context) {
            pcre2_match_data_free(data);
            pcre2_match_context_free(context);
            throw std::bad_alloc();
        }
        pcre2_set_match_limit(context, kMatchLimit);
    }
    ~MatchResources() {
        pcre2_match_data_free(data);
        pcre2_match_context_free(context);
    }
};

bool only_blanks(std::string_view rest) { return rest.find_first_not_of(" \t") == std::string_view::npos; }

}  // namespace

std::shared_ptr<const PromptPattern> PromptPattern::compile(const std::string& source) {
    const std::string text = source.empty() ? std::string(protocol::DEFAULT_SUDO_PROMPT_PATTERN) : source;
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                                     PCRE2_CASELESS | PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
    if (!code) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error, message, sizeof message);
        throw InvalidArgument("Invalid sudo prompt pattern " + quoted_form(text) + ": " +
                              reinterpret_cast<const char*>(message) + " at offset " + std::to_string(offset));
    }
    return std::shared_ptr<const PromptPattern>(new PromptPattern(text, code));
}

PromptPattern::~PromptPattern() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

bool PromptPattern::matches_at_end(std::string_view text) const {
    const auto* code = static_cast<const pcre2_code*>(code_);
    MatchResources m(code);
    PCRE2_SIZE start = 0;
    // A match followed by other text does not settle it. For the pattern "password:" and the text
    // "password: x password: ", the first match ends at 9 with more than blanks after it, and the
    // one at 12 leaves a single space, so the result is true.
    while (start <= text.size()) {
        const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, 0, m.data,
                                   m.context);
        if (rc < 0) return false;  // no match, or the match limit was hit
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(m.data);
        if (only_blanks(text.substr(ov[1]))) return true;
        // Try the matches that start further on; step over a whole character.
        start = ov[0] + 1;
        while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
    }
    return false;
}

}  // namespace quorvane::remote_link
