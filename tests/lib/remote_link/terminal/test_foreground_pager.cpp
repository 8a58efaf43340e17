// The server's answer about the programs that hold a terminal, as hostile text.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "terminal/foreground_pager.hpp"

namespace quorvane::remote_link {
namespace {

constexpr PagerUse NO_PAGER_USE{};
constexpr PagerUse A_PAGER{true, true};

// The answer names the programs of the terminal's foreground group, each
// by the chain of ids that leads to it; only a pager there is one, and its
// chain makes the next question a check. A relay (sudo ...) hides what runs
// behind it unless a chain runs on through it to the terminal it made.
TEST(ForegroundPagerTest, OnlyAPagerNamedInTheForegroundIsOne) {
    const std::string long_name = std::string(FOREGROUND_NAME_LIMIT, 'x') + "less";
    const std::string long_chain = "1,2,3,4,5,6,7,8,9,10 less";
    const struct {
        const char* name;
        std::string answer;
        std::optional<PagerUse> verdict;
        std::string next;
    } cases[] = {
        {"less beside the shell", "=foreground=\n10,10 bash\n10,12 less\n=end=\n", A_PAGER, "check 10 12"},
        {"more beside git", "=foreground=\n7,7 sh\n7,8 git\n7,9 more\n=end=\n", A_PAGER, "check 7 9"},
        {"man's pager", "=foreground=\n5,6 man\n5,7 pager\n=end=\n", A_PAGER, "check 5 7"},
        {"a path, as some systems name programs", "=foreground=\n5,6 /usr/bin/less\n=end=\n", A_PAGER, "check 5 6"},
        {"no pager", "=foreground=\n10,10 bash\n10,11 svc-list\n=end=\n", NO_PAGER_USE, "?"},
        {"nothing in the foreground", "=foreground=\n=end=\n", NO_PAGER_USE, "?"},
        {"a look-alike's name", "=foreground=\n3,4 lessx\n3,5 more-ish\n=end=\n", NO_PAGER_USE, "?"},
        {"a name with blanks", "=foreground=\n3,4 less than this\n=end=\n", NO_PAGER_USE, "?"},
        {"a start-up file's text first", "Welcome\n1,2 less\n=foreground=\n3,3 bash\n=end=\n", NO_PAGER_USE, "?"},
        {"the answer after a start-up file's text", "Welcome\n=foreground=\n3,4 less\n=end=\n", A_PAGER, "check 3 4"},
        {"names after the end line", "=foreground=\n3,3 bash\n=end=\n3,4 less\n", NO_PAGER_USE, "?"},
        {"ids that are no numbers", "=foreground=\n3,x;rm less\n-1,4 less\n3 4 less\n=end=\n", NO_PAGER_USE, "?"},
        {"an id past its digits", "=foreground=\n3,12345678901 less\n=end=\n", NO_PAGER_USE, "?"},
        {"an odd chain", "=foreground=\n3,4,5 less\n,3,4 less\n3,4, less\n=end=\n", NO_PAGER_USE, "?"},
        {"a chain past its bound", "=foreground=\n" + long_chain + "\n=end=\n", NO_PAGER_USE, "?"},
        {"a name cut off at the end", "=foreground=\n3,3 bash\n3,4 less", NO_PAGER_USE, "?"},
        {"a name past the bound", "=foreground=\n3,4 " + long_name + "\n=end=\n", NO_PAGER_USE, "?"},
        {"no answer", "", std::nullopt, "?"},
        {"no marker", "3,3 bash\n3,4 less\n=end=\n", std::nullopt, "?"},
        {"the marker cut off", "=foreground=", std::nullopt, "?"},
        {"sudo hides what runs behind it", "=foreground=\n3,3 bash\n3,4 sudo\n=end=\n", std::nullopt, "?"},
        {"a pager beside sudo", "=foreground=\n3,4 sudo\n3,5 less\n=end=\n", A_PAGER, "check 3 5"},
        {"ssh hides the far side", "=foreground=\n3,4 ssh\n=end=\n", std::nullopt, "?"},
        {"less on the terminal sudo made", "=foreground=\n3,4 sudo\n3,4,6,7 sh\n3,4,6,9 less\n=end=\n", A_PAGER,
         "check 3 4 6 9"},
        {"no pager on the terminal sudo made", "=foreground=\n3,3 sudo\n3,3,6,7 svc-list\n=end=\n", NO_PAGER_USE, "?"},
        {"sudo behind sudo, then less", "=foreground=\n3,4 sudo\n3,4,6,8 sudo\n3,4,6,8,9,11 less\n=end=\n", A_PAGER,
         "check 3 4 6 8 9 11"},
        {"the inner sudo not followed", "=foreground=\n3,4 sudo\n3,4,6,8 sudo\n=end=\n", std::nullopt, "?"},
        {"another relay's chain is no way through", "=foreground=\n3,4 sudo\n3,5 ssh\n3,4,6,7 sh\n=end=\n",
         std::nullopt, "?"},
    };
    for (const auto& c : cases) {
        const ForegroundAnswer read = read_foreground_answer(c.answer);
        EXPECT_EQ(read.pagers, c.verdict) << c.name;
        EXPECT_EQ(read.next_question, c.next) << c.name;
        // Where it cannot tell, it says why.
        EXPECT_EQ(read.why_not.empty(), read.pagers.has_value()) << c.name;
    }
    // An answer past its bound is read no further.
    const std::string flood = "=foreground=\n" + std::string(FOREGROUND_ANSWER_LIMIT, '\n') + "3,4 less\n";
    EXPECT_EQ(read_foreground_answer(flood).pagers, NO_PAGER_USE);
    EXPECT_EQ(foreground_beat("check 3 4 6 9"), "beat 3 4 6 9");
}

}  // namespace
}  // namespace quorvane::remote_link
