#include <gtest/gtest.h>

#include "quorvane/base/errors.hpp"
#include "quorvane/rule_evaluator/rule_evaluator.hpp"

using namespace quorvane;
using namespace quorvane::rule_evaluator;

TEST(Pattern, SearchesAnywhereUnlessAnchored) {
    auto p = compile_pattern(R"(\.sh$)");
    EXPECT_EQ(p->source(), R"(\.sh$)");
    EXPECT_TRUE(p->search("/srv/run.sh"));
    EXPECT_FALSE(p->search("/srv/run.sh.bak"));
    EXPECT_TRUE(compile_pattern("sh")->search("/bin/bash"));
    EXPECT_FALSE(compile_pattern("SH")->search("/bin/bash"));
    EXPECT_TRUE(compile_pattern("^/d\\w+/")->search("/d\xC3\xA9j\xC3\xA0/x"));  // Unicode word characters
    EXPECT_FALSE(compile_pattern("x")->search("\xFF\xFE"));                     // invalid UTF-8 subject: no match, no error
}

TEST(Pattern, InvalidExpressionIsInvalidArgument) {
    EXPECT_THROW(compile_pattern("("), InvalidArgument);
}

TEST(Pattern, RunawayMatchFailsInsteadOfHanging) {
    auto p = compile_pattern("(a+)+$");
    EXPECT_THROW(p->search(std::string(40, 'a') + "!"), RuntimeFailure);
}

TEST(RuleStore, FirstRuleTheFeatureEvaluatorAcceptsIsFound) {
    std::vector<std::tuple<std::string, std::string, std::string>> calls;
    register_evaluator("test_feature", [&](const Rule& rule, const Json& request, const std::string& req_type,
                                           const std::string& client_id) {
        calls.emplace_back(rule.pattern, req_type, client_id);
        return request.value("path", "") == rule.pattern;
    });
    RuleStore store({{"other_feature", "a"}, {"test_feature", "b", nullptr, {{"n", 1}}},
                     {"test_feature", "a", nullptr, {{"n", 2}}}, {"test_feature", "a", nullptr, {{"n", 3}}}});
    auto rule = store.find_feature_rule("agent", "test_feature", Json{{"path", "a"}}, "upload");
    ASSERT_TRUE(rule);
    EXPECT_EQ(rule->params["n"], 2);
    ASSERT_EQ(calls.size(), 2u);  // the other feature's rule is never offered
    EXPECT_EQ(calls[1], std::make_tuple("a", "upload", "agent"));

    EXPECT_FALSE(store.find_feature_rule("agent", "test_feature", Json{{"path", "zzz"}}, "upload"));
    EXPECT_FALSE(store.find_feature_rule("agent", "other_feature", Json{{"path", "a"}}, "upload"))
        << "a feature without an evaluator has no applicable rule";
    EXPECT_FALSE(RuleStore().find_feature_rule("agent", "test_feature", Json::object(), "upload"));
    register_evaluator("test_feature", {});
}
