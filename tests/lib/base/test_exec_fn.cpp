// The one collector of a command's output: which events it takes, the exit
// code it reads, and the bound on what it gathers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvane/base/exec_fn.hpp"

using namespace quorvane;

namespace {

using Took = OutputCollector::Took;

// With no stream given the key is left out of the event, and such a piece belongs to stdout: in
// the first case below "b" follows "a" and the two join to "ab".
Json output(const std::string& data, const char* stream = nullptr) {
    Json event{{"type", "output"}, {"data", data}};
    if (stream != nullptr) event["stream"] = stream;
    return event;
}

// Takes a Json rather than an int so that a case can also hand over null or 2.5 as the exit code.
Json done(Json exit_code) { return Json{{"type", "done"}, {"exit_code", std::move(exit_code)}}; }

}  // namespace

// Each case feeds its events to a collector of its own and compares the answer to every single add
// as well as the final state, so an event that is wrongly taken shows even where the texts come
// out right.
TEST(OutputCollector, GathersEachEventSequenceIntoOneOutcome) {
    struct Case {
        const char* name;
        std::vector<Json> events;
        OutputCollector::Options options;
        std::vector<Took> took;
        ExecOutcome expected;
        bool ended;
    };
    // An expected outcome lists exit code, stdout text, stderr text. The last two cases work on
    // the bound, which counts escaped bytes and is shared by both streams: under 27 the first
    // piece uses up everything and "x" is refused, yet the final event still ends the collection;
    // under 28 the 2 bytes of "ok" on stderr plus 27 on stdout make 29, so the second piece is
    // refused whole, with no part of it kept.
    const std::vector<Case> cases{
        {"pieces by stream, then done",
         {output("a", "stdout"), output("x", "stderr"), output("b"), done(3)},
         {},
         {Took::output, Took::output, Took::output, Took::end},
         {3, "ab", "x"},
         true},
        {"one result carries the whole output",
         {Json{{"type", "result"}, {"stdout", "hello\n"}, {"stderr", "warn"}, {"exit_code", 0}}},
         {},
         {Took::end},
         {0, "hello\n", "warn"},
         true},
        {"a final event's texts come after the pieces",
         {output("a"), Json{{"type", "done"}, {"exit_code", 2}, {"stdout", "tail"}}},
         {},
         {Took::output, Took::end},
         {2, "atail", ""},
         true},
        {"no exit code reads as the given one",
         {Json{{"type", "done"}}},
         {.missing_exit_code = 0},
         {Took::end},
         {0, "", ""},
         true},
        {"a null exit code is none", {done(nullptr)}, {}, {Took::end}, {-1, "", ""}, true},
        {"an exit code that is no integer is -1",
         {Json{{"type", "result"}, {"exit_code", "0"}}},
         {.missing_exit_code = 0},
         {Took::end},
         {-1, "", ""},
         true},
        {"a fraction is no integer", {done(2.5)}, {}, {Took::end}, {-1, "", ""}, true},
        {"other kinds and shapes are passed over",
         {Json{{"type", "reconnected"}}, Json{{"data", "untyped"}}, Json{{"type", 5}, {"data", "x"}}, Json::array(),
          Json("output"), done(0)},
         {},
         {Took::other, Took::other, Took::other, Took::other, Took::other, Took::end},
         {0, "", ""},
         true},
        {"texts that are not strings are none",
         {Json{{"type", "output"}, {"data", 42}}, Json{{"type", "output"}, {"data", "e"}, {"stream", 1}},
          Json{{"type", "result"}, {"stdout", Json::object()}, {"stderr", nullptr}, {"exit_code", 1}}},
         {},
         {Took::output, Took::output, Took::end},
         {1, "e", ""},
         true},
        {"stream names compare exactly", {output("A", "STDERR"), done(0)}, {}, {Took::output, Took::end},
         {0, "A", ""}, true},
        {"nothing after the end is taken",
         {done(4), output("late"), done(0)},
         {},
         {Took::end, Took::other, Took::other},
         {4, "", ""},
         true},
        {"no final event leaves -1", {output("one"), output("two", "stderr")}, {},
         {Took::output, Took::output}, {-1, "one", "two"}, false},
        // Escaped in one-line ASCII JSON: "\n" two bytes, U+0001 six, é six,
        // U+1F600 twelve, "a" one: 27 in all.
        {"a piece that fits the bound exactly",
         {output("\n\x01\xC3\xA9\xF0\x9F\x98\x80"
                 "a"),
          output("x"), done(0)},
         {.limit = 27},
         {Took::output, Took::too_large, Took::end},
         {0,
          "\n\x01\xC3\xA9\xF0\x9F\x98\x80"
          "a",
          ""},
         true},
        {"a piece past the bound is not added",
         {output("ok", "stderr"),
          output("\n\x01\xC3\xA9\xF0\x9F\x98\x80"
                 "a")},
         {.limit = 28},
         {Took::output, Took::too_large},
         {-1, "", "ok"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OutputCollector collected(c.options);
        std::vector<Took> took;
        // Events go on being added after the end, since a late one must answer Took::other and
        // leave the outcome alone.
        for (const Json& event : c.events) took.push_back(collected.add(event));
        EXPECT_EQ(took, c.took);
        EXPECT_EQ(collected.ended(), c.ended);
        // The outcome is read even when no final event came; the exit code is then -1 and the
        // pieces gathered so far are still there.
        EXPECT_EQ(collected.outcome().exit_code, c.expected.exit_code);
        EXPECT_EQ(collected.outcome().out, c.expected.out);
        EXPECT_EQ(collected.outcome().err, c.expected.err);
    }
}

TEST(CollectOutcome, RunsTheSequenceToItsEndAndKeepsMinusOneWithoutAFinalEvent) {
    bool finished = false;
    // The list is taken by value, so the coroutine keeps its own copy while suspended. The
    // captured reference is reached through the lambda object, which therefore has to be a named
    // variable that outlives every generator made from it.
    auto events = [&finished](std::vector<Json> list) -> Generator<Json> {
        for (Json& event : list) co_yield std::move(event);
        // Runs only when the consumer pulls once more after the last event. A collector that
        // stopped pulling at the done event would leave it false.
        finished = true;
    };
    // The event after done(7) is pulled but not gathered, so the text stays "a".
    const ExecOutcome got = collect_outcome(events({output("a"), done(7), output("late")}));
    EXPECT_TRUE(finished);
    EXPECT_EQ(got.exit_code, 7);
    EXPECT_EQ(got.out, "a");

    const ExecOutcome none = collect_outcome(events({output("a", "stderr")}));
    EXPECT_EQ(none.exit_code, -1);
    EXPECT_EQ(none.err, "a");
}
