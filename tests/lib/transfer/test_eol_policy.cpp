/*
 * Checks how a line ending is chosen and when conversion takes place, including the override a
 * rule may impose. The selection functions are tested with plain values and a table.
 * get_eol_policy_verdict runs first against FixedEngine, which returns a prepared rule or throws,
 * and then against a RuleStore after register_eol_policy has been called. The verdict it returns
 * is an optional string, the same type that should_convert weighs against the caller's setting.
 */
#include <gtest/gtest.h>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/log.hpp"
#include "quorvane/transfer/newline_mapper.hpp"

using namespace quorvane;
using namespace quorvane::transfer;
using quorvane::rule_evaluator::Pattern;
using quorvane::rule_evaluator::Rule;
using quorvane::rule_evaluator::RuleEngine;
using quorvane::rule_evaluator::RuleStore;

namespace {

// An engine that hands back one fixed rule, or fails.
class FixedEngine : public RuleEngine {
public:
    explicit FixedEngine(std::optional<Rule> rule, bool fail = false) : rule_(std::move(rule)), fail_(fail) {}
    std::optional<Rule> find_feature_rule(const std::string& client_id, const std::string& feature,
                                          const Json& request, const std::string& req_type) const override {
        // Recorded before the possible throw, and mutable because the overridden method is const.
        // The request is kept as its JSON text so that all four arguments fit into one list of
        // strings.
        seen = {client_id, feature, request.dump(), req_type};
        if (fail_) throw RuntimeFailure("rule store unreadable");
        return rule_;
    }
    mutable std::vector<std::string> seen;

private:
    std::optional<Rule> rule_;
    bool fail_;
};

// Leaves the pattern unset, which does not matter with FixedEngine because it returns its rule
// without any matching.
Rule force(const char* value) {
    Rule r;
    r.feature = "eol_policy";
    r.params = {{"force_eol", value}};
    return r;
}

Rule with_pattern(std::string pattern) {
    Rule r;
    r.feature = "eol_policy";
    r.pattern = std::move(pattern);
    return r;
}

}  // namespace

TEST(EolSelection, LineEndingsForPlatformsAndDirections) {
    // Holds on platforms whose native line ending is LF.
    EXPECT_EQ(detect_local_eol(), LF);
    EXPECT_EQ(get_eol_for_os("windows"), CRLF);
    // Platform names are compared with case, so "Windows" is treated like an unknown name and gets
    // LF.
    EXPECT_EQ(get_eol_for_os("Windows"), LF);
    EXPECT_EQ(get_eol_for_os("unknown"), LF);
    EXPECT_EQ(get_eol_for_os(TargetPlatform::Windows), CRLF);
    EXPECT_EQ(get_eol_for_os(TargetPlatform::Unknown), LF);
    // A download ends up on the local machine, so the remote platform has no say; the other
    // directions use its line ending.
    EXPECT_EQ(detect_target_eol("windows", "download"), LF);
    EXPECT_EQ(detect_target_eol("windows", "upload"), CRLF);
    EXPECT_EQ(detect_target_eol("windows", "sync"), CRLF);
    EXPECT_EQ(detect_target_eol(TargetPlatform::Linux, "upload"), LF);
}

TEST(EolSelection, ShouldConvertTable) {
    // Equal endings never convert, whatever else is set. Next, an exact "enabled" or "disabled"
    // verdict beats the parameter, while "Enabled" or "other" is ignored. Last, only an exact
    // "off" prevents conversion, so "OFF" and "whatever" still convert.
    struct Case {
        std::string_view local, remote, param;
        std::optional<std::string> verdict;
        bool want;
    } cases[] = {
        {LF, LF, "on", "enabled", false},      {CRLF, CRLF, "auto", std::nullopt, false},
        {CRLF, LF, "off", "enabled", true},    {CRLF, LF, "on", "disabled", false},
        {LF, CRLF, "auto", std::nullopt, true}, {LF, CRLF, "off", std::nullopt, false},
        {LF, CRLF, "on", std::nullopt, true},  {LF, CRLF, "whatever", std::nullopt, true},
        {LF, CRLF, "off", "Enabled", false},   {LF, CRLF, "on", "other", true},
        {LF, CRLF, "OFF", std::nullopt, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(should_convert(c.local, c.remote, c.param, c.verdict), c.want)
            << c.param << " " << c.verdict.value_or("none");
    EXPECT_TRUE(should_convert(LF, CRLF));
}

TEST(EolPolicyVerdict, ReadsForceEolOfTheRuleFound) {
    const Json request = {{"remote_path", "/srv/a.sh"}};
    // Without an engine there is no verdict, and the parameter alone decides.
    EXPECT_EQ(get_eol_policy_verdict(nullptr, "c", request, "upload"), std::nullopt);

    FixedEngine enabled(force("enabled"));
    EXPECT_EQ(get_eol_policy_verdict(&enabled, "agent", request, "upload"), "enabled");
    EXPECT_EQ(enabled.seen, (std::vector<std::string>{"agent", "eol_policy", request.dump(), "upload"}));
    FixedEngine disabled(force("disabled"));
    EXPECT_EQ(get_eol_policy_verdict(&disabled, "c", request, "download"), "disabled");

    Rule deny;
    deny.action = "deny";
    deny.params = {{"deny_eol", "crlf"}, {"reason", "no CRLF here"}};
    // None of these rules carries an exact force_eol value: the first has only deny_eol, the
    // second has the wrong case and the third has no parameters set.
    for (const Rule& rule : {deny, force("ENABLED"), Rule{}}) {
        FixedEngine engine(rule);
        EXPECT_EQ(get_eol_policy_verdict(&engine, "c", request, "upload"), std::nullopt);
    }
    FixedEngine none(std::nullopt);
    EXPECT_EQ(get_eol_policy_verdict(&none, "c", request, "upload"), std::nullopt);
}

TEST(EolPolicyVerdict, LookupFailureIsLoggedMalformedRuleIsNot) {
    FixedEngine failing(std::nullopt, true);
    LogCapture cap;
    // An exception from the engine is turned into a warning and no verdict. A rule that was found
    // but has parameters of the wrong type throws to the caller instead, as the cases below show.
    EXPECT_EQ(get_eol_policy_verdict(&failing, "c", Json::object(), "upload"), std::nullopt);
    EXPECT_EQ(cap.messages(LogLevel::warning, "quorvane.newline_mapper"),
              std::vector<std::string>{"Error querying eol_policy: rule store unreadable"});

    Rule bad_params;
    bad_params.params = Json::array();
    FixedEngine a(bad_params);
    EXPECT_THROW(get_eol_policy_verdict(&a, "c", Json::object(), "upload"), InvalidArgument);
    Rule bad_force;
    bad_force.params = {{"force_eol", 1}};
    FixedEngine b(bad_force);
    EXPECT_THROW(get_eol_policy_verdict(&b, "c", Json::object(), "upload"), InvalidArgument);
    EXPECT_THROW(get_eol_policy_verdict(&b, "c", Json::array(), "upload"), InvalidArgument);
}

TEST(EolPolicyEvaluator, AppliesToUploadAndDownloadPaths) {
    const Rule sh = with_pattern(R"(\.sh$)");
    // remote_path is tested first and local_path only when the remote one is empty, so "/srv/x"
    // hides a matching "run.sh". The pattern may match anywhere, as "sh" does in "/bin/bash". A
    // pattern that does not compile matches nothing, and an empty one matches any path but still
    // needs a path to be present.
    struct Case {
        Rule rule;
        Json request;
        std::string req_type;
        bool want;
    } cases[] = {
        {sh, {{"remote_path", "/srv/run.sh"}}, "upload", true},
        {sh, {{"remote_path", "/srv/run.sh.bak"}}, "upload", false},
        {sh, {{"remote_path", "/srv/run.sh"}}, "sync", false},
        {sh, {{"remote_path", ""}, {"local_path", "C:/w/run.sh"}}, "download", true},
        {sh, {{"remote_path", "/srv/x"}, {"local_path", "run.sh"}}, "upload", false},
        {sh, {{"remote_path", ""}, {"local_path", ""}}, "upload", false},
        {sh, Json::object(), "upload", false},
        {with_pattern("sh"), {{"remote_path", "/bin/bash"}}, "upload", true},
        {with_pattern("("), {{"remote_path", "(x"}}, "upload", false},
        {with_pattern(""), {{"remote_path", "/any"}}, "download", true},
        {with_pattern(""), Json::object(), "download", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(eol_policy_evaluator(c.rule, c.request, c.req_type, "client"), c.want)
            << c.rule.pattern << " " << c.request.dump() << " " << c.req_type;

    // The compiled form wins over the text, and is left as it was.
    Rule compiled = with_pattern(R"(\.sh$)");
    compiled.compiled_pattern = Pattern::compile(R"(\.py$)");
    EXPECT_TRUE(eol_policy_evaluator(compiled, {{"remote_path", "a.py"}}, "upload", "c"));
    EXPECT_FALSE(eol_policy_evaluator(compiled, {{"remote_path", "a.sh"}}, "upload", "c"));
    EXPECT_EQ(compiled.compiled_pattern->source(), R"(\.py$)");
    EXPECT_THROW(eol_policy_evaluator(sh, Json::array(), "upload", "c"), InvalidArgument);
}

TEST(EolPolicyEvaluator, RegisteredForTheRealEngine) {
    // Has to run before the lookups below, which reach the evaluator through the store.
    register_eol_policy();
    Rule scripts = with_pattern(R"(\.sh$)");
    scripts.params = {{"force_eol", "disabled"}};
    Rule everything = with_pattern("");
    everything.params = {{"force_eol", "enabled"}};
    // Both rules match run.sh, and the "disabled" verdict shows that the earlier one wins. With
    // the order reversed, the empty pattern would hide the script rule.
    RuleStore store({scripts, everything});
    EXPECT_EQ(get_eol_policy_verdict(&store, "c", {{"remote_path", "/srv/run.sh"}}, "upload"), "disabled");
    EXPECT_EQ(get_eol_policy_verdict(&store, "c", {{"remote_path", "/srv/app.conf"}}, "upload"), "enabled");
    // Even the rule that matches any path gives no verdict here, because the evaluator accepts
    // only uploads and downloads.
    EXPECT_EQ(get_eol_policy_verdict(&store, "c", {{"remote_path", "/srv/app.conf"}}, "sync"), std::nullopt);
    const RuleStore empty;
    EXPECT_EQ(get_eol_policy_verdict(&empty, "c", {{"remote_path", "/x"}}, "upload"), std::nullopt);
}
