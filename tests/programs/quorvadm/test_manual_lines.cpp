// The quorvxfer command lines in quorvadm's manual, read by quorvxfer's own
// grammar: a line an agent copies must run, global options before the
// subcommand.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "manual_lines.hpp"
#include "quorvadm.hpp"
#include "quorvane/base/exit.hpp"
#include "quorvxfer.hpp"

namespace quorvane::quorvadm {
namespace {

TEST(ManualLines, EveryQuorvxferLineOfQuorvadmsManualParsesAsQuorvxfer) {
    int lines = 0;
    std::istringstream manual(compose_ai_help(false));
    for (std::string line; std::getline(manual, line);) {
        const auto start = line.find_first_not_of(' ');
        if (start == std::string::npos || line.compare(start, 10, "quorvxfer ") != 0) continue;
        ++lines;
        // Each optional part given, and each left out; the placeholders stand as values.
        for (const bool with : {true, false}) {
            const std::string shown = quorvane::testing::synopsis_with_options(line.substr(start + 10), with);
            SCOPED_TRACE(shown);
            const auto words = quorvane::testing::shell_words(shown);
            ASSERT_TRUE(words.has_value());
            std::string out, err;
            try {
                const argtree::ParsedArgs args = quorvxfer::build_parser()->parse(*words, out, err);
                EXPECT_TRUE(args.text("direction").has_value());
            } catch (const ProcessExit& e) {
                ADD_FAILURE() << "status " << e.code << ": " << err;
            }
        }
    }
    EXPECT_GE(lines, 2);
}

}  // namespace
}  // namespace quorvane::quorvadm
