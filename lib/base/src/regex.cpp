// Regex on PCRE2, loaded on the first compile so that programs that never match do not pay for it.

#define PCRE2_CODE_UNIT_WIDTH 8
#include "quorvane/base/regex.hpp"

#include <pcre2.h>

#include <type_traits>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/shared_library.hpp"

namespace quorvane {

namespace {

// PCRE2 is loaded on the first compile, not linked: most quorvadm commands
// never match a pattern and would otherwise pay for loading it at every start.
// Only the SONAME is given, so the loader looks in the system's own places.
constexpr const char* PCRE2_SONAME = "libpcre2-8.so.0";

// Function pointers for the PCRE2 calls used here. decltype takes their types from the header
// without referring to the functions, so calls are type-checked and nothing has to be linked.
// Regex::compile goes through pcre2(), which throws when loading failed; the destructor and
// captures() read the table directly, because a Regex exists only after that check has passed.
struct Pcre2Api {
    decltype(&::pcre2_compile) compile = nullptr;
    decltype(&::pcre2_code_free) code_free = nullptr;
    decltype(&::pcre2_get_error_message) get_error_message = nullptr;
    decltype(&::pcre2_match_data_create_from_pattern) match_data_create_from_pattern = nullptr;
    decltype(&::pcre2_match_data_free) match_data_free = nullptr;
    decltype(&::pcre2_match_context_create) match_context_create = nullptr;
    decltype(&::pcre2_match_context_free) match_context_free = nullptr;
    decltype(&::pcre2_set_match_limit) set_match_limit = nullptr;
    decltype(&::pcre2_match) match = nullptr;
    decltype(&::pcre2_get_ovector_pointer) get_ovector_pointer = nullptr;
    decltype(&::pcre2_get_ovector_count) get_ovector_count = nullptr;
    bool loaded = false;
};

// The static local runs its initializer once, even with several threads calling. A failed load is
// kept too: later calls get the same table with loaded still false and do not try again.
const Pcre2Api& pcre2_api() {
    static const Pcre2Api api = [] {
        Pcre2Api a;
        SharedLibrary lib(PCRE2_SONAME);
        if (!lib) return a;
        // The header's macros add the _8 suffix to names in code, but a lookup by string bypasses
        // them, so the suffix is written out. It must agree with PCRE2_CODE_UNIT_WIDTH.
        lib.bind(a.compile, "pcre2_compile_8");
        lib.bind(a.code_free, "pcre2_code_free_8");
        lib.bind(a.get_error_message, "pcre2_get_error_message_8");
        lib.bind(a.match_data_create_from_pattern, "pcre2_match_data_create_from_pattern_8");
        lib.bind(a.match_data_free, "pcre2_match_data_free_8");
        lib.bind(a.match_context_create, "pcre2_match_context_create_8");
        lib.bind(a.match_context_free, "pcre2_match_context_free_8");
        lib.bind(a.set_match_limit, "pcre2_set_match_limit_8");
        lib.bind(a.match, "pcre2_match_8");
        lib.bind(a.get_ovector_pointer, "pcre2_get_ovector_pointer_8");
        lib.bind(a.get_ovector_count, "pcre2_get_ovector_count_8");
        a.loaded = lib.all_bound();
        return a;
    }();
    return api;
}

// The loaded library; RuntimeFailure when it is missing.
const Pcre2Api& pcre2() {
    const Pcre2Api& api = pcre2_api();
    if (!api.loaded)
        throw RuntimeFailure(std::string("The regular-expression library ") + PCRE2_SONAME + " could not be loaded.");
    return api;
}

std::string pcre2_message(int code) {
    PCRE2_UCHAR buf[256];
    // A negative result means that the code is unknown or the text did not fit; the number is then
    // shown instead.
    if (pcre2().get_error_message(code, buf, sizeof buf) < 0) return "error " + std::to_string(code);
    return reinterpret_cast<const char*>(buf);
}

}  // namespace

std::shared_ptr<const Regex> Regex::compile(std::string_view source, RegexOptions options) {
    const Pcre2Api& p = pcre2();
    // Pattern and subject are read as UTF-8, and classes such as \w follow Unicode properties.
    // With PCRE2_MATCH_INVALID_UTF, malformed bytes in a subject do not fail the call; they just
    // cannot be part of a match.
    std::uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
    if (options.caseless) flags |= PCRE2_CASELESS;
    // Without this flag "a$" also matches before a final line end, as in "a\n".
    if (options.dollar_endonly) flags |= PCRE2_DOLLAR_ENDONLY;
    int err = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code =
        p.compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), flags, &err, &offset, nullptr);
    // The offset counts bytes in the pattern, not characters.
    if (!code) throw InvalidArgument(pcre2_message(err) + " at offset " + std::to_string(offset));
    // The Regex takes over the compiled code, and its destructor frees it.
    return std::shared_ptr<const Regex>(new Regex(std::string(source), code, options.match_limit));
}

// A Regex exists only after a compile, so the library is loaded here.
Regex::~Regex() { pcre2_api().code_free(static_cast<pcre2_code*>(code_)); }

std::optional<Regex::Span> Regex::find(std::string_view subject, std::size_t start) const {
    auto spans = captures(subject, start);
    if (!spans) return std::nullopt;
    // The first span is the whole match. It is there whenever captures() returns a value, since
    // PCRE2 has at least one offset pair.
    return spans->front();
}

std::optional<std::vector<Regex::Span>> Regex::captures(std::string_view subject, std::size_t start) const {
    // A start equal to the size is allowed, because an empty match can still succeed at the end.
    if (start > subject.size()) return std::nullopt;
    const Pcre2Api& p = pcre2_api();
    const auto* code = static_cast<const pcre2_code*>(code_);
    // Match data and context are made anew for each call, so calls on one Regex share only the
    // compiled code, which matching does not change.
    std::unique_ptr<pcre2_match_data, decltype(p.match_data_free)> data(
        p.match_data_create_from_pattern(code, nullptr), p.match_data_free);
    std::unique_ptr<pcre2_match_context, decltype(p.match_context_free)> context(p.match_context_create(nullptr),
                                                                                p.match_context_free);
    if (!data || !context) throw std::bad_alloc();
    // The limit bounds backtracking. Exceeding it gives a negative code other than
    // PCRE2_ERROR_NOMATCH, so it surfaces as RuntimeFailure and not as "no match".
    p.set_match_limit(context.get(), match_limit_);
    const int rc = p.match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0, data.get(),
                           context.get());
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    if (rc < 0) throw RuntimeFailure("Regular-expression match failed: " + pcre2_message(rc));
    const PCRE2_SIZE* ov = p.get_ovector_pointer(data.get());
    // The pair count comes from the pattern, not from rc, so group numbers always index the
    // result. For (a)|(b) on "a", rc is 2 but there are three spans: (0,1), (0,1) and an npos pair
    // for the second group.
    const std::uint32_t pairs = p.get_ovector_count(data.get());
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
