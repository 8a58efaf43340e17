// What the input pacing makes of a command's output: any bytes, split
// anywhere. The pager prompt it sees, and so the first key it types, does
// not depend on where the reads split; a pager's keys stay within their
// bounds whatever the output answers.
//
// Input: one byte whose low 4 bits plus one give the size of each read, then
// the output. A command that runs both pagers gets their keys; one that runs
// none, or whose server names no pager, gets end of input only, whatever the
// output shows.

#include <chrono>
#include <cstdlib>
#include <string>

#include "fuzz_support.hpp"
#include "terminal/input_pacing.hpp"

using namespace quorvane;
using fuzz::Cursor;
using quorvane::remote_link::InputPacing;
using quorvane::remote_link::PagerUse;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using K = InputPacing::Key;
    using P = InputPacing::Pager;
    Cursor in(fuzz::as_text(data, size));
    const std::size_t piece = (in.byte() & 0x0F) + 1;
    const std::string output = in.text(size);

    const P whole = InputPacing::pager_shown(output);
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    InputPacing input(true, PagerUse{.less = true, .more = true}, now);
    InputPacing no_pager(true, PagerUse{}, now);
    // A line that names both pagers, whose server says no pager holds the terminal.
    InputPacing judged(true, PagerUse{.less = true, .more = true}, now);
    judged.judge_by_server();
    // A line that ends with a program that pages its own output.
    InputPacing ahead(true, PagerUse{.less = true, .more = true}, now);
    ahead.quit_with_rest();
    for (std::size_t at = 0; at < output.size(); at += piece) {
        input.output(std::string_view(output).substr(at, piece), now);
        no_pager.output(std::string_view(output).substr(at, piece), now);
        judged.output(std::string_view(output).substr(at, piece), now);
        ahead.output(std::string_view(output).substr(at, piece), now);
    }
    now += std::chrono::seconds(1);
    if (no_pager.next(now, false) != K::end_of_input) std::abort();
    // The server is asked exactly when a pager's prompt shows, and its no is kept.
    if (judged.needs_verdict() != (whole != P::none)) std::abort();
    if (judged.needs_verdict()) judged.verdict(PagerUse{});
    if (judged.next(now, false) != K::end_of_input) std::abort();
    // busybox's less pages a screen a key; the other less takes the rest at once.
    // less at the end of a file that another follows gets the next one.
    const K expected = whole == P::none                                  ? K::end_of_input
                       : whole == P::at_end                              ? K::pager_quit
                       : whole == P::more_page || whole == P::less_screen ? K::more_page
                       : whole == P::next_file                           ? K::less_next_file
                                                                         : K::less_rest;
    if (input.next(now, false) != expected) std::abort();
    // Where the line ends with its pager, less's quit goes with its rest.
    const K first_ahead = ahead.next(now, false);
    if (first_ahead != (expected == K::less_rest ? K::less_rest_quit : expected)) std::abort();

    // The same screen after every key: the quit key twice at most, a quit
    // that went with the rest counted.
    for (InputPacing* pacing : {&input, &ahead}) {
        const K first = pacing == &input ? expected : first_ahead;
        int quits = first == K::pager_quit || first == K::less_rest_quit ? 1 : 0;
        for (int step = 0; step < 64; ++step) {
            now += std::chrono::seconds(4);
            const K key = pacing->next(now, false);
            if (key == K::pager_quit || key == K::less_rest_quit) ++quits;
            if (key != K::none) pacing->output(output.empty() ? std::string("\r") : "\r" + output, now);
        }
        if (quits > InputPacing::PAGER_QUIT_LIMIT) std::abort();
    }
    return 0;
}
