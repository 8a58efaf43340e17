/*
 * Passes a link's connection events on to sudo's helper and the question line, and reaches these
 * parts from a SessionLink by casting its follower.
 */
#include "terminal/terminal_parts.hpp"

#include "quorvane/remote_link/session_link.hpp"
#include "session/room_access.hpp"

namespace quorvane::remote_link {

TerminalParts::TerminalParts(std::unique_ptr<SudoPatternSetting> pattern, Errands& errands)
    : helper(errands), pattern(std::move(pattern)) {}

void TerminalParts::connected(const std::shared_ptr<Transport>& transport, bool sudo_password) {
    helper.connected(transport, sudo_password);
    question_line->connected(transport);
}

// Only the question line is told, by a null transport in place of the connected one; the helper
// gets no call here.
void TerminalParts::disconnecting() { question_line->connected(nullptr); }

// Every link's follower is the TerminalParts that the face's create gave it.

SudoHelper& sudo_helper(SessionLink& link) { return static_cast<TerminalParts&>(RoomAccess::follower(link)).helper; }

// The cast is unchecked and the pointer is dereferenced untested, so a link needs a TerminalParts
// follower built with a non-null pattern.
SudoPatternSetting& sudo_pattern(SessionLink& link) { return *static_cast<TerminalParts&>(RoomAccess::follower(link)).pattern; }

// Returned by value: the caller's share keeps the line alive after the follower goes, while the
// references from the two functions above end with it.
std::shared_ptr<IdleForegroundLine> idle_foreground_line(SessionLink& link) {
    return static_cast<TerminalParts&>(RoomAccess::follower(link)).question_line;
}

}  // namespace quorvane::remote_link
