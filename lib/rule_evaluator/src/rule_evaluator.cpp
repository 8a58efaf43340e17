// The process-wide registry of per-feature evaluators and the lookup of a feature's rule.

#include "quorvane/rule_evaluator/rule_evaluator.hpp"

#include <map>
#include <mutex>

namespace quorvane::rule_evaluator {

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, Evaluator> evaluators;
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

void register_evaluator(const std::string& feature, Evaluator fn) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.evaluators[feature] = std::move(fn);
}

Evaluator find_evaluator(const std::string& feature) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.evaluators.find(feature);
    return it == r.evaluators.end() ? Evaluator{} : it->second;
}

std::optional<Rule> RuleStore::find_feature_rule(const std::string& client_id, const std::string& feature,
                                                 const Json& request, const std::string& req_type) const {
    // Copied out, so an evaluator runs without the registry lock held.
    const Evaluator applies = find_evaluator(feature);
    if (!applies) return std::nullopt;
    for (const Rule& rule : rules_) {
        if (rule.feature == feature && applies(rule, request, req_type, client_id)) return rule;
    }
    return std::nullopt;
}

}  // namespace quorvane::rule_evaluator
