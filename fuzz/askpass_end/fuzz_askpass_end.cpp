// The keeper's report at a command's end, as a server may give it: one of
// its words on the last line that is not blank, else nothing known; and
// the sudo phase that judges by it quotes the account the server named
// escaped and bounded in its error.
//
// Input: one byte (bit 0: sudo said its one try was refused), then the
// keeper's output as the server gave it.

#include <chrono>
#include <cstdlib>
#include <string>

#include "fuzz_support.hpp"
#include "terminal/sudo_askpass.hpp"
#include "terminal/sudo_phase.hpp"

using namespace quorvane;
using namespace quorvane::remote_link;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto pattern = PromptPattern::compile("");
    fuzz::Cursor in(fuzz::as_text(data, size));
    const bool one_try = in.byte() & 1;
    const std::string output = in.text(size);
    const AskpassReport report = parse_askpass_end(output);
    if (report.kind != AskpassReport::Kind::other_account && !report.account.empty()) std::abort();
    if (report.account.size() > output.size()) std::abort();

    const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    SudoPhase sudo({.command = "sudo id -u", .password = SecretString("pw"), .login_user = "bob", .askpass = true},
                   start);
    std::string last = one_try ? "sudo: 1 incorrect password attempt\r\n" : "0\r\n";
    (void)sudo.feed(last, *pattern, true, start);
    sudo.output_ended(1);
    if (!sudo.needs_report()) std::abort();
    sudo.helper_reported(report);
    if (sudo.state() != SudoPhase::State::ended) std::abort();
    if (report.kind == AskpassReport::Kind::other_account && sudo.verdict() != SudoPhase::Verdict::other_account)
        std::abort();
    if (sudo.failed()) {
        const std::string error = sudo.error();
        for (const char c : error)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) std::abort();
        if (error.size() > 4096) std::abort();
    }
    return 0;
}
