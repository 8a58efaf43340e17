// Choosing the line ending of a transfer, including the eol_policy rule's verdict.

#include "newline_mapper_log.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/transfer/newline_mapper.hpp"

namespace quorvane::transfer {

namespace {

// Picks the line ending a transfer should produce and decides whether to convert at all.
// detect_target_eol derives the ending from direction and platform, and should_convert weighs the
// two endings, the caller's eol parameter and an optional verdict. get_eol_policy_verdict takes
// that verdict from a rule the engine finds under this feature name; register_eol_policy registers
// eol_policy_evaluator, which tests a rule against a request, under the same name.
constexpr const char* FEATURE = "eol_policy";

void require_map(const Json& request) {
    if (!request.is_object()) throw InvalidArgument("request must be a string-keyed map");
}

// A path member of the request when it is non-empty text.
std::string path_member(const Json& request, const char* key) {
    auto it = request.find(key);
    // A missing member and one that is not text look the same as empty text, so the evaluator can
    // simply try the next member.
    if (it == request.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

}  // namespace

std::string_view detect_local_eol() {
#ifdef _WIN32
    return CRLF;
#else
    return LF;
#endif
}

// Only the exact text "windows" gives CRLF; "linux", "unknown" and anything else give LF.
std::string_view get_eol_for_os(std::string_view os_type) { return os_type == "windows" ? CRLF : LF; }

std::string_view get_eol_for_os(TargetPlatform platform) { return get_eol_for_os(platform_name(platform)); }

// A download is written on this machine, so the platform is ignored for it. Any other direction
// text follows the platform.
std::string_view detect_target_eol(std::string_view target_platform, std::string_view direction) {
    return direction == "download" ? detect_local_eol() : get_eol_for_os(target_platform);
}

std::string_view detect_target_eol(TargetPlatform platform, std::string_view direction) {
    return detect_target_eol(platform_name(platform), direction);
}

// The order sets the precedence. Equal endings need no conversion, even with the verdict
// "enabled"; after that the verdict outranks eol_param. For LF against CRLF with "off", the result
// is true under "enabled" and false without a verdict.
bool should_convert(std::string_view local_eol, std::string_view remote_eol, std::string_view eol_param,
                    const std::optional<std::string>& policy_verdict) {
    if (local_eol == remote_eol) return false;
    if (policy_verdict == "enabled") return true;
    if (policy_verdict == "disabled") return false;
    return eol_param != "off";
}

// nullopt means that the policy has no opinion, which leaves the choice to eol_param in
// should_convert.
std::optional<std::string> get_eol_policy_verdict(const rule_evaluator::RuleEngine* engine,
                                                  const std::string& client_id, const Json& request,
                                                  const std::string& req_type) {
    require_map(request);
    if (!engine) return std::nullopt;
    std::optional<rule_evaluator::Rule> rule;
    try {
        // A failing query is logged and treated as no verdict. Malformed params of a rule that was
        // found throw instead.
        rule = engine->find_feature_rule(client_id, FEATURE, request, req_type);
    } catch (const std::exception& e) {
        newline_mapper_log().warning("Error querying eol_policy: %s", e.what());
        return std::nullopt;
    }
    if (!rule) return std::nullopt;
    if (!rule->params.is_object()) throw InvalidArgument("eol_policy rule params must be a map");
    auto it = rule->params.find("force_eol");
    if (it == rule->params.end()) return std::nullopt;
    if (!it->is_string()) throw InvalidArgument("eol_policy rule force_eol must be text");
    const std::string& force = it->get_ref<const std::string&>();
    // Any other text in force_eol counts as no verdict.
    if (force == "enabled" || force == "disabled") return force;
    return std::nullopt;
}

bool eol_policy_evaluator(const rule_evaluator::Rule& rule, const Json& request, const std::string& req_type,
                          const std::string& /*client_id*/) {
    require_map(request);
    if (req_type != "upload" && req_type != "download") return false;
    // remote_path is preferred in both directions; local_path is used only when the former is
    // missing or empty.
    std::string path = path_member(request, "remote_path");
    if (path.empty()) path = path_member(request, "local_path");
    if (path.empty()) return false;
    // An empty pattern accepts any request that has a path.
    if (rule.pattern.empty()) return true;
    // The rule's compiled pattern is used when there is one. Otherwise the text is compiled for
    // this call, and a pattern that does not compile matches nothing.
    std::shared_ptr<const rule_evaluator::Pattern> expr = rule.compiled_pattern;
    if (!expr) {
        try {
            expr = rule_evaluator::compile_pattern(rule.pattern);
        } catch (const InvalidArgument&) {
            return false;
        }
    }
    return expr->search(path);
}

void register_eol_policy() { rule_evaluator::register_evaluator(FEATURE, eol_policy_evaluator); }

}  // namespace quorvane::transfer
