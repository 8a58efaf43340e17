/*
 * Checks the store of named server groups, kept as one JSON file in the config directory, through
 * the free functions and default_store. Reads give an ordered map or an optional member list;
 * writes change the file and leave a lock file beside it. The tests cover the order of groups and
 * members, the rule for names, and two kinds of bad store: damaged content reads as empty and is
 * moved aside by the next write, while a read error is raised and the store left as it is. The
 * last two tests use child processes, for another uid and for two writers at once.
 */
#include <gtest/gtest.h>

#include "inventory_fixture.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/base/log.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/fleet_sets/fleet_sets.hpp"
#include "unprivileged.hpp"

using namespace quorvane;
using namespace quorvane::fleet_sets;
using namespace quorvane::testing;

namespace {

fs::path groups_file() { return config::CONFIG_DIR() / "groups.json"; }

std::vector<std::string> names(const GroupMap& groups) {
    std::vector<std::string> out;
    for (const auto& [name, members] : groups) out.push_back(name);
    return out;
}

using FleetSets = StateDirTest;

}  // namespace

TEST_F(FleetSets, MissingStoreIsAnEmptyMapAndReadsCreateNothing) {
    EXPECT_TRUE(list_groups().empty());
    EXPECT_FALSE(get_group("web"));
    EXPECT_FALSE(remove_from_group("web", {"a"}));
    EXPECT_FALSE(remove_group("web"));
    EXPECT_FALSE(fs::exists(groups_file()));
}

TEST_F(FleetSets, AddKeepsOrderSkipsHeldNamesAndWritesTheFileLayout) {
    EXPECT_EQ(add_to_group("web", {"b", "a", "b"}), (Members{"b", "a"}));
    EXPECT_EQ(add_to_group("db", {"x"}), (Members{"x"}));
    EXPECT_EQ(add_to_group("web", {"a", "c"}), (Members{"b", "a", "c"}));
    EXPECT_EQ(read_text(groups_file()),
              "{\n  \"web\": [\n    \"b\",\n    \"a\",\n    \"c\"\n  ],\n  \"db\": [\n    \"x\"\n  ]\n}\n");
    EXPECT_EQ(mode_of(groups_file()), 0600u);
    EXPECT_EQ(names(list_groups()), (std::vector<std::string>{"web", "db"}));
    EXPECT_EQ(state_files(), (std::vector<std::string>{"groups.json", "groups.json.lock"}));
}

TEST_F(FleetSets, NamesOutsideTheProfileNameRuleAreRefusedBeforeAnythingIsWritten) {
    // The literal is split before b because \xa9b would be read as one longer hex escape, and the
    // length 4 keeps the NUL that a plain C string would end at. 65 letters is one over the limit
    // that the 64 below just meets.
    const std::string refused[] = {"", "nl\nname", "a \x1b[2J b", "../../evil", "sp ace", std::string(65, 'g'),
                                   "w\xc3\xa9" "b", std::string("nul\0", 4)};
    for (const auto& name : refused) {
        EXPECT_THROW(add_to_group(name, {"a"}), InvalidArgument) << quoted_form(name);
        EXPECT_THROW(add_group(name, {"a"}), InvalidArgument) << quoted_form(name);
        EXPECT_THROW(default_store().add_groups({{"fine", {"a"}}, {name, {"b"}}}), InvalidArgument)
            << "one bad name refuses the whole write";
    }
    EXPECT_FALSE(fs::exists(groups_file()));
    for (const std::string& name : std::vector<std::string>{"a", "web-1.prod_eu", std::string(64, 'g'), ".."})
        EXPECT_EQ(add_to_group(name, {"x"}), Members{"x"}) << name;

    // A bad name stored before the rule still reads and can be removed.
    write_text(groups_file(), "{\"bad\\nname\": [\"x\"]}\n");
    EXPECT_EQ(get_group("bad\nname"), Members{"x"});
    EXPECT_TRUE(remove_group("bad\nname"));
}

TEST_F(FleetSets, RemovingMembersLeavesAnEmptyGroupAndRemoveGroupTellsWhetherItExisted) {
    add_to_group("web", {"a", "b"});
    EXPECT_EQ(remove_from_group("web", {"a", "zz"}), (Members{"b"}));
    EXPECT_EQ(remove_from_group("web", {"b"}), Members{});
    EXPECT_EQ(get_group("web"), Members{});  // an empty group still exists
    EXPECT_TRUE(remove_group("web"));
    EXPECT_FALSE(remove_group("web"));
    EXPECT_FALSE(get_group("web"));
    EXPECT_EQ(read_text(groups_file()), "{}\n");
}

TEST_F(FleetSets, AddGroupReplacesMembersExactlyAndKeepsThePlace) {
    add_to_group("a", {"1"});
    add_to_group("b", {"2"});
    // a keeps its place before b though its members are replaced, and c goes to the end;
    // add_to_group would have dropped the second x.
    default_store().add_groups({{"a", {"x", "x", ""}}, {"c", {}}});
    const GroupMap g = list_groups();
    EXPECT_EQ(names(g), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(g.at("a"), (Members{"x", "x", ""}));  // duplicates and empty names as given
    EXPECT_EQ(g.at("c"), Members{});
}

TEST_F(FleetSets, MalformedStoreReadsEmptyWithAWarningAndIsMovedAsideBeforeAWrite) {
    const std::pair<const char*, const char*> cases[] = {
        {"{\"web\": [\"a\", 1]}", "a group is not a list of names"},
        {"{\"web\": \"a\"}", "a group is not a list of names"},
        {"[1]", "its top level is not a JSON object"},
        {"{not json", "not valid JSON at line 1, column 3"},
        {"\xEF\xBB\xBF{}", "not valid JSON: it starts with a byte-order mark"},
    };
    for (const auto& [bad, damage] : cases) {
        // Clears the file moved aside in the case before, so that the count below is for this case
        // alone.
        fs::remove_all(config::CONFIG_DIR());
        write_text(groups_file(), bad);
        LogCapture capture;
        EXPECT_TRUE(list_groups().empty()) << bad;
        EXPECT_EQ(capture.messages(LogLevel::warning, "quorvane.fleet_sets"),
                  std::vector<std::string>{"Server group store " + groups_file().string() + " is damaged (" + damage +
                                           "): no group is read from it."});
        add_to_group("db", {"x"});
        EXPECT_EQ(names(list_groups()), std::vector<std::string>{"db"});
        int aside = 0;
        for (const auto& n : state_files())
            if (n.rfind("groups.json.corrupt-", 0) == 0) {
                ++aside;
                EXPECT_EQ(read_text(config::CONFIG_DIR() / n), bad);
            }
        EXPECT_EQ(aside, 1) << bad;
    }
}

TEST_F(FleetSets, ReadErrorIsRaisedNotTakenAsEmpty) {
    // Fails to read even for root, whom a file mode would not stop.
    fs::create_directories(groups_file());  // a directory in the file's place
    EXPECT_THROW(list_groups(), SystemFailure);
    EXPECT_THROW(add_to_group("web", {"a"}), SystemFailure);
    EXPECT_TRUE(fs::is_directory(groups_file()));
    fs::remove(groups_file());

    add_to_group("web", {"a"});
    const std::string before = read_text(groups_file());
    // The other uid may pass through the home and write in the config directory, so a write that
    // took the unreadable store for empty would have the directory rights to replace it; the 0600
    // file itself is what refuses the read.
    fs::permissions(test_home(), fs::perms(0711));
    fs::permissions(config::CONFIG_DIR(), fs::perms(0777));
    // The result tells which step went wrong: 10 and 12 mean the read or the add came back without
    // an error, 11 and 13 that it failed with one other than EACCES.
    const int rc = run_unprivileged([] {
        try {
            list_groups();
            return 10;
        } catch (const SystemFailure& e) {
            if (e.error_code() != EACCES) return 11;
        }
        try {
            add_to_group("web", {"b"});
            return 12;
        } catch (const SystemFailure& e) {
            return e.error_code() == EACCES ? 0 : 13;
        }
    });
    if (rc == -1) GTEST_SKIP() << "needs root to switch to an unprivileged uid";
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_text(groups_file()), before);
}

TEST_F(FleetSets, TwoProcessesAddingAtOnceLoseNoMember) {
    add_to_group("seed", {"s"});
    constexpr int EACH = 40;
    run_in_children(2, [](int c) {
        // Each name carries the child's number and the loop's, so none is skipped as held already.
        // Both children add to the same group, and an add that wrote back a stale copy would leave
        // fewer than 2 * 40 = 80 members.
        for (int i = 0; i < EACH; ++i) add_to_group("web", {"p" + std::to_string(c) + "-" + std::to_string(i)});
    });
    EXPECT_EQ(get_group("web")->size(), 2u * EACH);
}
