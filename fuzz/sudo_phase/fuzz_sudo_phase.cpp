// What the sudo phase and the password mask make of a server's output: any
// bytes, split anywhere, at any pace. The password is answered at most once,
// only for a sudo command on a terminal with a password to give; a verdict,
// once given, stays; an error names the server's text only in bounded form;
// and once the password has gone, the masked output never holds it.
//
// Input: one byte of switches (bit 0: the command begins with sudo, bit 1: a
// terminal, bit 2: a password, bit 3: a stored pattern instead of the
// default), one byte whose low 4 bits plus one give the password's length,
// the password, then steps: a byte whose low 2 bits say what happens (0:
// output, whose length byte and text follow; 1: an end of input went; 2: the
// output ends, with the next byte as exit status; 3: the reader asks whether
// input is held) and whose high 6 bits give the time since the step before,
// in tens of milliseconds. Output goes through the drop of relayed echoes
// first, as in the reader: it takes only whole "^@", at most one per end of
// input.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "sudo_phase.hpp"

using namespace quorvane;
using fuzz::Cursor;
using namespace quorvane::remote_link;

namespace {

// Longer than an error may be: the quoted text is bounded.
constexpr std::size_t ERROR_LIMIT = 2048;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto default_pattern = PromptPattern::compile("");
    static const auto stored_pattern = PromptPattern::compile("pass(word|phrase)[^:\\n]*:");
    Cursor in(fuzz::as_text(data, size));
    const unsigned switches = in.byte();
    const bool sudo_command = switches & 1, terminal = switches & 2, with_password = switches & 4;
    const PromptPattern& pattern = (switches & 8) ? *stored_pattern : *default_pattern;
    const std::string password = in.text((in.byte() & 0x0F) + 1);
    // Stars can spell a password of stars: the mask's own output is no leak.
    const bool checkable = !password.empty() && password.find('*') == std::string::npos;

    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    std::optional<SecretString> given;
    if (with_password) given = SecretString(password);
    SudoPhase sudo(sudo_command ? "sudo id -u" : "id -u", terminal, std::move(given), "bob", now);
    PasswordMask mask;
    std::string shown;  // what went out once the mask was armed
    int answers = 0;
    std::size_t ends_sent = 0, echoes_dropped = 0;
    std::optional<SudoPhase::Verdict> final_verdict;

    while (!in.empty()) {
        const unsigned step = in.byte();
        now += std::chrono::milliseconds((step >> 2) * 10);
        switch (step & 3) {
            case 0: {
                std::string text = in.text(in.byte());
                const std::size_t before = text.size();
                sudo.drop_relayed_echo(text);
                if (text.size() > before || (before - text.size()) % 2 != 0) std::abort();
                echoes_dropped += (before - text.size()) / 2;
                if (echoes_dropped > ends_sent) std::abort();
                const bool answer_now = sudo.feed(text, pattern, true, now);
                const std::string out = mask.feed(text);
                if (answers > 0) shown += out;
                if (answer_now) {
                    if (++answers > 1 || !sudo_command || !terminal || !with_password) std::abort();
                    if (sudo.answer().view() != password + "\n") std::abort();
                    mask.arm(SecretString(password));
                }
                break;
            }
            case 1:
                sudo.end_of_input_sent(pattern);
                ++ends_sent;
                break;
            case 2: sudo.output_ended(static_cast<int>(in.byte())); break;
            default: (void)sudo.holds_input(now); break;
        }
        if (final_verdict && sudo.verdict() != *final_verdict) std::abort();
        if (sudo.state() == SudoPhase::State::ended) final_verdict = sudo.verdict();
    }
    if (answers > 0) shown += mask.release();
    if (answers > 0 && checkable && shown.find(password) != std::string::npos) std::abort();
    if (sudo.failed() && sudo.error().size() > ERROR_LIMIT) std::abort();
    return 0;
}
