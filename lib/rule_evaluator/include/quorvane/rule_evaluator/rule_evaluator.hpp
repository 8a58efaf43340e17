#pragma once

// Policy rules, the per-feature evaluators that decide whether one applies, and the engine callers see.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvane/base/json.hpp"
#include "quorvane/rule_evaluator/pattern.hpp"

namespace quorvane::rule_evaluator {

// One policy rule for a feature. Evaluators only read it.
struct Rule {
    std::string feature;
    std::string pattern;                             // empty: every path
    std::shared_ptr<const Pattern> compiled_pattern;  // null: compile `pattern` when needed
    Json params = Json::object();
    std::string action = "allow";                     // "allow" or "deny"
};

// Tells whether a rule applies to a request: (rule, request, request type,
// client identifier).
using Evaluator = std::function<bool(const Rule& rule, const Json& request, const std::string& req_type,
                                     const std::string& client_id)>;

// Records the evaluator of a feature for every engine in the process; a later
// call for the same feature replaces it. Thread-safe.
void register_evaluator(const std::string& feature, Evaluator fn);

// The registered evaluator of a feature, or an empty function.
Evaluator find_evaluator(const std::string& feature);

// The policy engine as its callers see it.
class RuleEngine {
public:
    virtual ~RuleEngine() = default;
    // The rule of the feature that applies to the request, or none.
    virtual std::optional<Rule> find_feature_rule(const std::string& client_id, const std::string& feature,
                                                  const Json& request, const std::string& req_type) const = 0;
};

// The engine over a set of rules, tried in order: the first rule of the
// feature whose registered evaluator accepts the request is the one found. A
// feature without a registered evaluator has no applicable rule.
class RuleStore : public RuleEngine {
public:
    explicit RuleStore(std::vector<Rule> rules = {}) : rules_(std::move(rules)) {}
    std::optional<Rule> find_feature_rule(const std::string& client_id, const std::string& feature,
                                          const Json& request, const std::string& req_type) const override;

private:
    std::vector<Rule> rules_;
};

}  // namespace quorvane::rule_evaluator
