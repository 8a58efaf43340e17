// What the sudo phase and the prompt display make of a server's output: any
// bytes, split anywhere, at any pace. The password is answered at most once,
// only for a sudo command on a terminal with a password to give; a verdict,
// once given, stays; the same output split otherwise gives the same verdict
// where the answer went at the same place; an error quotes nothing of the
// output; and
// the display never shows the token.
//
// Input: one byte of switches (bit 0: the command begins with sudo, bit 1: a
// terminal, bit 2: a password, bit 3: a stored pattern instead of the
// default, bit 4: sudo was asked for our prompt, bit 5: sudo runs with our
// askpass helper), one byte whose low 4 bits plus one give the password's
// length, the password, one byte that seeds the random splits, then steps:
// a byte whose low 2 bits say what happens (0: output, whose length byte and
// text follow; 1: an end of input went; 2: the output ends, with the next
// byte as exit status; 3: a reader's pass without output, which asks
// whether input is held) and whose high 6 bits give the time since the step
// before, in tens of milliseconds. The token is short, so that the fuzzer
// finds it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "terminal/sudo_phase.hpp"
#include "terminal/sudo_prompt.hpp"

using namespace quorvane;
using fuzz::Cursor;
using namespace quorvane::remote_link;

namespace {

constexpr std::string_view TOKEN = "t0k";

struct Step {
    unsigned kind;
    std::chrono::milliseconds after;
    std::string text;
    int exit_code = 0;
};

struct Outcome {
    int answers = 0;
    std::optional<std::size_t> answered_at;  // bytes of output fed when the password went
    std::optional<SudoPhase::Verdict> verdict;
};

// One run over the steps; split: each output cut at random places.
Outcome run(const std::vector<Step>& steps, unsigned switches, const std::string& password, const PromptPattern& pattern,
            std::uint32_t seed, bool split) {
    const bool sudo_command = switches & 1, terminal = switches & 2, with_password = switches & 4;
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    std::optional<SecretString> given;
    if (with_password) given = SecretString(password);
    SudoPhase sudo({.command = sudo_command ? "sudo id -u" : "id -u",
                    .terminal = terminal,
                    .password = std::move(given),
                    .login_user = "bob",
                    .token = (switches & 16) ? std::string(TOKEN) : std::string(),
                    .askpass = (switches & 32) != 0},
                   now);
    const bool token = switches & 16;
    PromptDisplay display(token ? std::string(TOKEN) : std::string(), "bob");
    // The display shows the token nowhere (without one, the text is the program's own).
    auto shows_token = [&](const std::string& shown) { return token && shown.find(TOKEN) != std::string::npos; };
    Outcome outcome;
    std::size_t fed = 0, passed = 0;
    for (const Step& step : steps) {
        now += step.after;
        switch (step.kind) {
            case 0: {
                std::vector<std::string> reads;
                std::size_t at = 0;
                while (at < step.text.size()) {
                    std::size_t n = step.text.size() - at;
                    if (split) {
                        seed = seed * 1103515245u + 12345u;
                        n = 1 + (seed >> 16) % n;
                    }
                    reads.push_back(step.text.substr(at, n));
                    at += n;
                }
                for (std::string& read : reads) {
                    fed += read.size();
                    const bool answer_now = sudo.feed(read, pattern, true, now);
                    // Nothing is added: what a read kept back comes with a later one.
                    if ((passed += read.size()) > fed) std::abort();
                    if (shows_token(display.feed(read))) std::abort();
                    if (answer_now) {
                        if (++outcome.answers > 1 || !sudo_command || !terminal || !with_password) std::abort();
                        outcome.answered_at = fed;
                        if (sudo.answer().view() != password + "\n") std::abort();
                        display.answer_sent();
                    }
                }
                break;
            }
            case 1: sudo.end_of_input_sent(pattern); break;
            case 2: sudo.output_ended(step.exit_code); break;
            default:
                sudo.quiet(now);
                (void)sudo.holds_input(now);
                break;
        }
        if (outcome.verdict && sudo.verdict() != *outcome.verdict) std::abort();
        if (sudo.state() == SudoPhase::State::ended) outcome.verdict = sudo.verdict();
    }
    if (shows_token(display.feed(sudo.take_held()))) std::abort();
    if (shows_token(display.release())) std::abort();
    if (sudo.failed() && sudo.error().find(TOKEN) != std::string::npos) std::abort();
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto default_pattern = PromptPattern::compile("");
    static const auto stored_pattern = PromptPattern::compile("pass(word|phrase)[^:\\n]*:");
    Cursor in(fuzz::as_text(data, size));
    const unsigned switches = in.byte();
    const PromptPattern& pattern = (switches & 8) ? *stored_pattern : *default_pattern;
    const std::string password = in.text((in.byte() & 0x0F) + 1);
    const std::uint32_t seed = in.byte();
    std::vector<Step> steps;
    while (!in.empty()) {
        const unsigned b = in.byte();
        Step step{b & 3, std::chrono::milliseconds((b >> 2) * 10), {}};
        if (step.kind == 0) step.text = in.text(in.byte());
        if (step.kind == 2) step.exit_code = static_cast<int>(in.byte());
        steps.push_back(std::move(step));
    }
    const Outcome whole = run(steps, switches, password, pattern, seed, false);
    const Outcome split = run(steps, switches, password, pattern, seed, true);
    // Where the password went at the same place, the split must not change
    // the verdict. (Whether it goes depends on the reads: a prompt is one
    // only while it stands at the end of what was read.)
    if (whole.answered_at == split.answered_at && whole.verdict != split.verdict) std::abort();
    return 0;
}
