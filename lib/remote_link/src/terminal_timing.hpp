#pragma once

// The waits that govern a command on a terminal: its reader's pace, its end
// of input, sudo's prompt and the output held back for it. In seconds.
//
// How they relate. The reader looks at the channel every kSelectTimeout, so
// every other wait here is noticed within that much and must be several of
// it. End of input goes after kQuiet of silence; a key typed before anybody
// reads waits in the terminal and reaches a program that turns it raw (sudo
// relaying) as a NUL, so while sudo may still ask it is held: at most
// kInputHoldLimit from the exec, far longer than kQuiet (a slow start-up
// file delays sudo by seconds), and longer than kLongestPause, so that a
// held end of input is not overtaken by the paced ones. A line that stands
// unended for kSettle is a program's question, not sudo's prompt, which
// sudo writes in one piece: kSettle is longer than kQuiet (the first end of
// input must not race it) and far shorter than kInputHoldLimit. After the
// answer, kAnswerSilence of silence lets input go to a program that prints
// nothing: longer than kSettle and kQuiet, since sudo's check of a password
// takes a moment before it prints anything. Output held back because it may
// begin the prompt's token or is the echo of the answer goes out after
// kHeldOutput of quiet: an echo or the rest of a prompt comes at once, and
// the wait must exceed kSelectTimeout. Output that follows the exit status
// is read for at most kExitDrainLimit.

namespace quorvane::remote_link::timing {

inline constexpr double kSelectTimeout = 0.1;    // longest wait of one reader pass
inline constexpr double kQuiet = 0.25;           // silence before the first end of input
inline constexpr double kLongestPause = 3.0;     // between ends of input once the quick ones are spent
inline constexpr double kSettle = 0.3;           // an unended line this old is a program's question
inline constexpr double kAnswerSilence = 1.5;    // silence after the answer that lets input go
inline constexpr double kInputHoldLimit = 8.0;   // from the exec: the longest that sudo's start holds input
inline constexpr double kHeldOutput = 1.0;       // quiet that releases output held for the prompt or its echo
inline constexpr double kExitDrainLimit = 1.0;   // reading on after the exit status

static_assert(kQuiet > 2 * kSelectTimeout && kSettle > kQuiet && kAnswerSilence > kSettle);
static_assert(kInputHoldLimit > kLongestPause && kHeldOutput > kSelectTimeout);

}  // namespace quorvane::remote_link::timing
