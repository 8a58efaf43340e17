#pragma once

// The waits that govern a command on a terminal: its reader's pace, its end
// of input, sudo's prompt and the output held back for it. In seconds.
//
// How they relate. The reader looks at the channel every SELECT_TIMEOUT, so
// every other wait here is noticed within that much and must be several of
// it. End of input goes after QUIET of silence; a key typed before anybody
// reads waits in the terminal and reaches a program that turns it raw (sudo
// relaying) as a NUL, so while sudo may still ask it is held: at most
// INPUT_HOLD_LIMIT from the exec, far longer than QUIET (a slow start-up
// file delays sudo by seconds), and longer than LONGEST_PAUSE, so that a
// held end of input is not overtaken by the paced ones. A line that stands
// unended for SETTLE is a program's question, not sudo's prompt, which
// sudo writes in one piece: SETTLE is longer than QUIET (the first end of
// input must not race it) and far shorter than INPUT_HOLD_LIMIT. After the
// answer, end of input waits for sudo's reply, ANSWER_SILENCE at most from
// the answer, so that a program that prints nothing still gets it: longer
// than SETTLE and QUIET, since sudo's check of a password takes a moment
// before it prints anything. A check that takes longer still lets it reach
// the program as a NUL (SudoPhase's "^@" window). Output held back because it may
// begin the prompt's token or is the echo of the answer goes out after
// HELD_OUTPUT of quiet: an echo or the rest of a prompt comes at once, and
// the wait must exceed SELECT_TIMEOUT. Output that follows the exit status
// is read for at most EXIT_DRAIN_LIMIT.

namespace quorvane::remote_link::timing {

inline constexpr double SELECT_TIMEOUT = 0.1;    // longest wait of one reader pass
inline constexpr double QUIET = 0.25;           // silence before the first end of input
inline constexpr double LONGEST_PAUSE = 3.0;     // between ends of input once the quick ones are spent
inline constexpr double SETTLE = 0.3;           // an unended line this old is a program's question
inline constexpr double ANSWER_SILENCE = 1.5;    // from the answer: the longest input waits for sudo's reply
inline constexpr double INPUT_HOLD_LIMIT = 8.0;   // from the exec: the longest that sudo's start holds input
inline constexpr double HELD_OUTPUT = 1.0;       // quiet that releases output held for the prompt or its echo
inline constexpr double EXIT_DRAIN_LIMIT = 1.0;   // reading on after the exit status

static_assert(QUIET > 2 * SELECT_TIMEOUT && SETTLE > QUIET && ANSWER_SILENCE > SETTLE);
static_assert(INPUT_HOLD_LIMIT > LONGEST_PAUSE && HELD_OUTPUT > SELECT_TIMEOUT);

}  // namespace quorvane::remote_link::timing
