// The action tables of quorvadm's command groups: they hold exactly the words
// of the grammar, a missing word is answered with the table's own words, and a
// missing or unknown word ends the command the same way in every group.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "action_table.hpp"
#include "handlers.hpp"
#include "home_run.hpp"
#include "quorvadm.hpp"
#include "quorvane/base/exit.hpp"
#include "quorvane/bus/secret.hpp"
#include "quorvane/config/config.hpp"
#include "stderr_capture.hpp"

namespace quorvane::quorvadm {
namespace {

const std::vector<const ActionWords*>& all_tables() {
    static const std::vector<const ActionWords*> tables{
        &SERVER_ACTION_WORDS, &SERVER_GROUP_ACTION_WORDS, &RECORDING_ACTION_WORDS,
        &CA_ACTION_WORDS,     &CA_EPHEMERAL_ACTION_WORDS, &AUTH_ACTION_WORDS,
        &RBAC_ACTION_WORDS,   &POLICY_ACTION_WORDS,       &DOCKER_ACTION_WORDS,
        &SERVICE_ACTION_WORDS,
    };
    return tables;
}

// Every group of action words below the command words, by its field.
void collect_groups(const argtree::Parser& parser, std::map<std::string, std::vector<std::string>>& groups) {
    const argtree::CommandGroup* group = parser.group();
    if (group == nullptr) return;
    groups[group->field()] = group->words();
    for (const std::string& word : group->words()) collect_groups(*group->find(word), groups);
}

TEST(ActionTables, HoldExactlyTheWordsOfTheGrammar) {
    const auto parser = build_parser();
    std::map<std::string, std::vector<std::string>> groups;
    for (const std::string& command : parser->group()->words()) collect_groups(*parser->group()->find(command), groups);
    ASSERT_FALSE(groups.empty());

    std::set<std::string> fields_with_a_table;
    for (const ActionWords* table : all_tables()) {
        const std::string field(table->field());
        EXPECT_TRUE(fields_with_a_table.insert(field).second) << "two tables for " << field;
        auto grammar = groups.find(field);
        ASSERT_NE(grammar, groups.end()) << "the grammar has no group " << field;
        std::set<std::string> rows(table->words().begin(), table->words().end());
        EXPECT_EQ(rows.size(), table->words().size()) << "a word twice in " << field;
        EXPECT_EQ(rows, std::set<std::string>(grammar->second.begin(), grammar->second.end())) << field;
    }
    for (const auto& [field, words] : groups) EXPECT_TRUE(fields_with_a_table.count(field)) << "no table for " << field;
}

// Runs one handler in-process on a record that holds only the action word
// (none: no word at all), as a command would after a parse.
Outcome run_handler(CommandHandler handler, const std::string& field, const std::optional<std::string>& word) {
    ParsedArgs args;
    if (word) args.set(field, *word);
    return run_captured([&] { handler(args, "127.0.0.1", 19222); });
}

class ActionChoice : public ::testing::Test {
protected:
    // docker reads the secret before it looks the word up.
    void SetUp() override { bus::write_secret(std::string(64, 'a')); }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(config::CONFIG_DIR(), ec);
    }
};

// rbac once ended with status 0 and no word on an unknown action, where docker
// and service refused it; the grammar refuses such words first, so the table
// is the last guard.
TEST_F(ActionChoice, MissingAndUnknownWordsEndEveryGroupAlike) {
    struct Case {
        CommandHandler handler;
        std::string field;
        std::optional<std::string> word;
        std::string err;
    };
    const std::vector<Case> cases{
        {cmd_rbac, "rbac_action", std::nullopt,
         "Error: rbac subcommand required (user-add, user-remove, user-list, set-role, roles, status).\n"},
        {cmd_rbac, "rbac_action", "user-purge", "Error: Unknown rbac action 'user-purge'.\n"},
        {cmd_docker, "docker_action", std::nullopt,
         "Error: docker subcommand required (ps, inspect, restart, stop, start, stats, compose-ps, compose-up, "
         "compose-down).\n"},
        {cmd_docker, "docker_action", "rm", "Error: Unknown docker action 'rm'.\n"},
        {cmd_server_group, "group_action", "rename", "Error: Unknown server group action 'rename'.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field + " " + c.word.value_or("(none)"));
        Outcome o = run_handler(c.handler, c.field, c.word);
        EXPECT_EQ(o.code, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, c.err);
    }
}

// The group alone, through the real binary: the line users meet, pinned here
// for every group, must list the table's words in the table's order (rbac's
// once left out roles, which its table takes).
class GroupAlone : public HomeRun {};

TEST_F(GroupAlone, NamesTheActionsOfItsTableInOrder) {
    struct Case {
        std::vector<std::string> args;
        const ActionWords* table;
        std::string line;
    };
    const std::vector<Case> cases{
        {{"server"},
         &SERVER_ACTION_WORDS,
         "Error: server subcommand required (add, list, remove, set-default, show, import-ssh-config, group)."},
        {{"server", "group"}, &SERVER_GROUP_ACTION_WORDS, "Error: server group subcommand required (add, remove, list)."},
        {{"recording"}, &RECORDING_ACTION_WORDS, "Error: recording subcommand required (list, replay)."},
        {{"ca"}, &CA_ACTION_WORDS, "Error: ca subcommand required (init, sign, deploy, status, issue-cert, ephemeral)."},
        {{"ca", "ephemeral"},
         &CA_EPHEMERAL_ACTION_WORDS,
         "Error: ephemeral subcommand required (list, purge, revoke, status)."},
        {{"auth"}, &AUTH_ACTION_WORDS, "Error: auth subcommand required (login, logout, status)."},
        {{"rbac"},
         &RBAC_ACTION_WORDS,
         "Error: rbac subcommand required (user-add, user-remove, user-list, set-role, roles, status)."},
        {{"policy"},
         &POLICY_ACTION_WORDS,
         "Error: policy subcommand required (keygen, rotate-key, export-key, import-key, encrypt, decrypt, "
         "keygen-signing, sign, verify)."},
        {{"docker"},
         &DOCKER_ACTION_WORDS,
         "Error: docker subcommand required (ps, inspect, restart, stop, start, stats, compose-ps, compose-up, "
         "compose-down)."},
        {{"service"},
         &SERVICE_ACTION_WORDS,
         "Error: service subcommand required (status, start, stop, restart, enable, disable, list, logs)."},
    };
    std::set<const ActionWords*> covered;
    for (const Case& c : cases) covered.insert(c.table);
    EXPECT_EQ(covered, std::set<const ActionWords*>(all_tables().begin(), all_tables().end()));

    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string names;
        for (std::string_view word : c.table->words()) names += (names.empty() ? "" : ", ") + std::string(word);
        EXPECT_EQ(c.line, "Error: " + std::string(c.table->label()) + " subcommand required (" + names + ").");
        expect(run(c.args), 1, "", c.line + "\n");
    }
}

}  // namespace
}  // namespace quorvane::quorvadm
