// The plan of a synchronisation as a table: two trees and the options in,
// the steps out, with no file or server behind them.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "plan.hpp"

namespace quorvane::mirror_steward {
namespace {

using Kind = TreeEntry::Kind;
using A = Action::Kind;

// "f" a file of size 6 and mtime 1000, "d" a folder, "o" something else;
// "f:SIZE:MTIME" a file with its own.
Tree tree(std::vector<std::pair<std::string, std::string>> entries, std::set<std::string> unlisted = {}) {
    Tree t;
    for (const auto& [rel, what] : entries) {
        // For a top-level path rfind gives npos, and npos + 1 wraps to 0, so the whole path
        // becomes the name; "a/x" gives "x".
        TreeEntry e{rel.substr(rel.rfind('/') + 1), Kind::file, 6, 1000};
        // The comma keeps both assignments under the one if; with a semicolon every entry would
        // get size 0.
        if (what == "d") e.kind = Kind::directory, e.size = 0;
        if (what == "o") e.kind = Kind::other;
        if (what.starts_with("f:")) {
            // The search starts after "f:". For "f:6:2000" the colon is found at 3, so the size is
            // "6" and the time "2000". Both numbers must be given: without a second colon the time
            // would be parsed from the whole string, and stoll would throw.
            const auto colon = what.find(':', 2);
            e.size = std::stoull(what.substr(2, colon - 2));
            e.mtime = std::stoll(what.substr(colon + 1));
        }
        // Entries are keyed by path, so a path given twice keeps its last description.
        t.entries[rel] = e;
    }
    // These are the folders whose listing is incomplete, by relative path; "" is the root. They
    // need not be among the entries, as the case with "s" shows.
    t.unlisted = std::move(unlisted);
    return t;
}

// A flat copy of what the table checks in an Action. seq defaults to 0, which is what the removal
// and keep_folder rows rely on when they leave it out.
struct Step {
    A kind;
    std::string rel;
    std::size_t seq = 0;
    bool operator==(const Step&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Step;
// otherwise a failed comparison would not print steps in this form.
void PrintTo(const Step& s, std::ostream* os) {
    *os << static_cast<int>(s.kind) << " " << s.rel << " #" << s.seq;
}

// The path is copied out of the pointer an Action holds, so that steps compare by text and not by
// address.
std::vector<Step> steps_of(const std::vector<Action>& actions) {
    std::vector<Step> out;
    for (const auto& a : actions) out.push_back({a.kind, *a.rel, a.seq});
    return out;
}

SyncOptions options(bool checksum, bool delete_extra) {
    SyncOptions o;
    o.checksum = checksum;
    o.delete_extra = delete_extra;
    return o;
}

SyncOptions no_checksum() {
    SyncOptions o;
    o.no_checksum = true;
    return o;
}

TEST(Plan, DecidesEachEntryFromTheTwoTreesAlone) {
    // seq numbers the source entries in path order, counting those that yield no step: with "a" on
    // both sides, "a/x" still gets 1. Rows may list entries in another order, as "same", "newer",
    // "longer" do, but their steps come sorted. Extras come in reverse path order, "y/z/f", "y/z",
    // "y", so a folder is emptied before its own removal. Keeping "p" protects "p/only" but not
    // "px", which shares only the letters and does not lie below it.
    struct Case {
        const char* what;
        Tree source, target;
        SyncOptions options;
        std::vector<Step> steps;
    } cases[] = {
        {"what the target lacks is made or added, in the source's order",
         tree({{"a", "d"}, {"a/x", "f"}, {"b", "f"}}),
         tree({}),
         options(false, false),
         {{A::mkdir, "a", 0}, {A::add, "a/x", 1}, {A::add, "b", 2}}},
        {"a folder both hold needs nothing, yet keeps its place in the order",
         tree({{"a", "d"}, {"a/x", "f"}}),
         tree({{"a", "d"}}),
         options(false, false),
         {{A::add, "a/x", 1}}},
        {"same size and time is unchanged; another time or size is an update",
         tree({{"same", "f"}, {"newer", "f:6:2000"}, {"longer", "f:7:1000"}}),
         tree({{"same", "f"}, {"newer", "f"}, {"longer", "f"}}),
         options(false, false),
         {{A::update, "longer", 0}, {A::update, "newer", 1}, {A::unchanged, "same", 2}}},
        {"by checksum, the same size is compared whatever the time; another size is an update",
         tree({{"same", "f:6:5"}, {"longer", "f:7:1000"}}),
         tree({{"same", "f"}, {"longer", "f"}}),
         options(true, false),
         {{A::update, "longer", 0}, {A::compare, "same", 1}}},
        {"a target one second older than its source, the same size, carries the mark: compared by content",
         tree({{"marked", "f"}, {"older", "f"}, {"longer", "f:7:1000"}}),
         tree({{"marked", "f:6:999"}, {"older", "f:6:998"}, {"longer", "f:6:999"}}),
         options(false, false),
         {{A::update, "longer", 0}, {A::compare, "marked", 1}, {A::update, "older", 2}}},
        {"a marked target by time and size alone, with no_checksum, is an update",
         tree({{"marked", "f"}}),
         tree({{"marked", "f:6:999"}}),
         no_checksum(),
         {{A::update, "marked", 0}}},
        {"a file or other thing where a folder belongs, and the reverse, are refused",
         tree({{"d", "d"}, {"f", "f"}, {"g", "f"}}),
         tree({{"d", "f"}, {"f", "d"}, {"g", "o"}}),
         options(false, false),
         {{A::not_a_folder, "d", 0}, {A::not_a_file, "f", 1}, {A::not_a_file, "g", 2}}},
        {"extras stay without delete_extra", tree({}), tree({{"x", "f"}, {"y", "d"}}), options(false, false), {}},
        {"extras go deepest first with delete_extra",
         tree({{"keep", "f"}}),
         tree({{"keep", "f"}, {"y", "d"}, {"y/z", "d"}, {"y/z/f", "f"}, {"a", "f"}}),
         options(false, true),
         {{A::unchanged, "keep", 0},
          {A::remove_file, "y/z/f"},
          {A::remove_dir, "y/z"},
          {A::remove_dir, "y"},
          {A::remove_file, "a"}}},
        {"below a source folder not listed in full nothing is removed, and the folder is named",
         tree({{"p", "d"}}, {"p"}),
         tree({{"p", "d"}, {"p/only", "f"}, {"px", "f"}}),
         options(false, true),
         {{A::keep_folder, "p"}, {A::remove_file, "px"}}},
        {"folders not listed in full on either side keep what they hold",
         tree({}, {"s"}),
         tree({{"q", "d"}, {"q/r", "f"}}, {"q"}),
         options(false, true),
         {{A::keep_folder, "q"}, {A::keep_folder, "s"}}},
        {"a root not listed in full keeps everything",
         tree({}, {""}),
         tree({{"x", "f"}, {"y", "d"}}),
         options(false, true),
         {{A::keep_folder, ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The whole list is compared, so a missing, additional or reordered step fails the case,
        // and the loop still goes on to the next one.
        EXPECT_EQ(steps_of(plan(c.source, c.target, c.options)), c.steps);
    }
}

TEST(Plan, StepsPointAtTheSourceEntryAndRemovalsAtTheTargetOne) {
    // The trees are named because the steps hold pointers into them; temporaries would be gone
    // before the checks below.
    const Tree source = tree({{"a", "f:1:1"}});
    const Tree target = tree({{"a", "f:2:2"}, {"b", "f:3:3"}});
    const auto steps = plan(source, target, options(false, true));
    // Stops the test here on a wrong count, since the lines below index both steps.
    ASSERT_EQ(steps.size(), 2u);
    // Addresses are compared, so a copy with equal fields would fail. The update of "a" must carry
    // the source's size 1 and time 1, not the target's 2 and 2.
    EXPECT_EQ(steps[0].entry, &source.entries.at("a"));
    EXPECT_EQ(steps[1].entry, &target.entries.at("b"));
}

// Only a comparison that the mark asked for says so: it alone gives the
// target its source's time back once the two are found the same.
TEST(Plan, SaysWhichComparisonsTheMarkAskedFor) {
    const Tree source = tree({{"marked", "f"}, {"plain", "f"}});
    const Tree target = tree({{"marked", "f:6:999"}, {"plain", "f:6:5"}});
    // By time and size, "plain" is an update, as 5 is not 1000. By checksum both files are
    // compared, and then only the marked flag tells them apart.
    for (const bool checksum : {false, true}) {
        SCOPED_TRACE(checksum ? "by checksum" : "by time and size");
        std::map<std::string, bool> marked;
        for (const auto& a : plan(source, target, options(checksum, false))) marked[*a.rel] = a.marked;
        // at() throws when the plan has no step for the path, so a missing step cannot pass for an
        // unmarked one.
        EXPECT_TRUE(marked.at("marked"));
        EXPECT_FALSE(marked.at("plain"));
    }
}

// A copy is marked when its source's time falls in the current second or
// the next, or, for a server's file, within the slack of its clock.
TEST(Plan, ACopyIsRacyWithinItsSourcesSecond) {
    // The racy range runs from now - slack to now + 1 + slack, both ends included. At 100 with no
    // slack that is 100 to 101; with slack 2 it is 98 to 103, so 97 and 104 fall just outside.
    const struct {
        std::int64_t mtime, now, slack;
        bool racy;
    } cases[] = {
        {100, 100, 0, true}, {99, 100, 0, false}, {101, 100, 0, true}, {102, 100, 0, false},
        {98, 100, 2, true},  {103, 100, 2, true}, {97, 100, 2, false}, {104, 100, 2, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(racy_copy(c.mtime, c.now, c.slack), c.racy) << c.mtime << " at " << c.now << " slack " << c.slack;
    // The mark is the source's time less one second, the same 999 against 1000 that the marked
    // files in the tables above carry.
    EXPECT_EQ(racy_mark(1000), 999);
}

TEST(Plan, NamesEachAnnouncedStep) {
    // compare shares the name "update", so the name alone does not tell whether the content is
    // still to be checked. Kinds with an empty name have nothing to announce.
    const std::pair<A, std::string> names[] = {
        {A::mkdir, "mkdir"},
        {A::add, "add"},
        {A::update, "update"},
        {A::compare, "update"},
        {A::remove_file, "delete"},
        {A::remove_dir, "rmdir"},
        {A::unchanged, ""},
        {A::keep_folder, ""},
    };
    for (const auto& [kind, name] : names) EXPECT_EQ(action_name(kind), name) << static_cast<int>(kind);
}

}  // namespace
}  // namespace quorvane::mirror_steward
