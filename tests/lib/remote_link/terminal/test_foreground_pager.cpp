// The server's answer about the programs that hold a terminal, as hostile text.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "terminal/foreground_pager.hpp"

namespace quorvane::remote_link {
namespace {

constexpr PagerUse NO_PAGER{};
constexpr PagerUse A_PAGER{true, true};

TEST(ForegroundPagerTest, OnlyAPagerNamedInTheForegroundIsOne) {
    const std::string long_name = std::string(FOREGROUND_NAME_LIMIT, 'x') + "less";
    const struct {
        const char* name;
        std::string answer;
        std::optional<PagerUse> verdict;
    } cases[] = {
        {"less beside the shell", "=foreground=\nbash\nless\n", A_PAGER},
        {"more beside git", "=foreground=\nsh\ngit\nmore\n", A_PAGER},
        {"man's pager", "=foreground=\nman\npager\n", A_PAGER},
        {"a path, as some systems name programs", "=foreground=\n/usr/bin/less\n", A_PAGER},
        {"no pager", "=foreground=\nbash\nsvc-list\n", NO_PAGER},
        {"nothing in the foreground", "=foreground=\n", NO_PAGER},
        {"a look-alike's name", "=foreground=\nlessx\nmore-ish\n", NO_PAGER},
        {"a start-up file's text first", "Welcome\nless\n=foreground=\nbash\n", NO_PAGER},
        {"the answer after a start-up file's text", "Welcome\n=foreground=\nless\n", A_PAGER},
        {"a name cut off at the end", "=foreground=\nbash\nless", NO_PAGER},
        {"a name past the bound", "=foreground=\n" + long_name + "\n", NO_PAGER},
        {"no answer", "", std::nullopt},
        {"no marker", "bash\nless\n", std::nullopt},
        {"the marker cut off", "=foreground=", std::nullopt},
        {"sudo hides what runs behind it", "=foreground=\nbash\nsudo\n", std::nullopt},
        {"a pager beside sudo", "=foreground=\nsudo\nless\n", A_PAGER},
        {"ssh hides the far side", "=foreground=\nssh\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(foreground_pagers(c.answer), c.verdict) << c.name;
    // An answer past its bound is read no further.
    const std::string flood = "=foreground=\n" + std::string(FOREGROUND_ANSWER_LIMIT, '\n') + "less\n";
    EXPECT_EQ(foreground_pagers(flood), NO_PAGER);
}

}  // namespace
}  // namespace quorvane::remote_link
