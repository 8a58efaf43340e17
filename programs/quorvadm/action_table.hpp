#pragma once

// The action tables of quorvadm's command groups: each group's action words,
// each with its handler, and the one way to choose among them.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvadm.hpp"

namespace quorvane::quorvadm {

// A group's words without their handlers: what the choice and the grammar
// test need.
class ActionWords {
public:
    // label names the group in its errors ("docker", "server group"); field
    // is the parsed field that holds the word.
    ActionWords(std::string_view label, std::string_view field, std::vector<std::string_view> words);

    std::string_view label() const { return label_; }
    std::string_view field() const { return field_; }
    const std::vector<std::string_view>& words() const { return words_; }

    // The word given; ends with "Error: <label> subcommand required (<words
    // in row order>).", status 1, when there is none.
    std::string given(const ParsedArgs& args) const;
    // The row of word; ends with "Error: Unknown <label> action '<word>'.",
    // status 1, when the word has none.
    std::size_t row(std::string_view word) const;

private:
    std::string_view label_;
    std::string_view field_;
    std::vector<std::string_view> words_;
};

// The handler of an action that needs only its arguments: the common row.
using ActionHandler = void (*)(const ParsedArgs&);

template <typename Handler>
class ActionTable : public ActionWords {
public:
    // Rows in the order the words are compared and listed.
    ActionTable(std::string_view label, std::string_view field,
                std::initializer_list<std::pair<std::string_view, Handler>> rows)
        : ActionWords(label, field, words_of(rows)) {
        for (const auto& row : rows) handlers_.push_back(row.second);
    }

    // The handler of word (see row()).
    Handler find(std::string_view word) const { return handlers_[row(word)]; }
    // The handler of the word given: for the groups that prepare nothing
    // between reading the word and running its action.
    Handler choose(const ParsedArgs& args) const { return find(given(args)); }

private:
    static std::vector<std::string_view> words_of(std::initializer_list<std::pair<std::string_view, Handler>> rows) {
        std::vector<std::string_view> words;
        for (const auto& row : rows) words.push_back(row.first);
        return words;
    }

    std::vector<Handler> handlers_;
};

// Every group's table, for the test that holds them to the grammar.
extern const ActionWords& SERVER_ACTION_WORDS;
extern const ActionWords& SERVER_GROUP_ACTION_WORDS;
extern const ActionWords& RECORDING_ACTION_WORDS;
extern const ActionWords& CA_ACTION_WORDS;
extern const ActionWords& CA_EPHEMERAL_ACTION_WORDS;
extern const ActionWords& AUTH_ACTION_WORDS;
extern const ActionWords& RBAC_ACTION_WORDS;
extern const ActionWords& POLICY_ACTION_WORDS;
extern const ActionWords& DOCKER_ACTION_WORDS;
extern const ActionWords& SERVICE_ACTION_WORDS;

}  // namespace quorvane::quorvadm
