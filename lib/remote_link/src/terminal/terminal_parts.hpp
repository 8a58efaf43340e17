#pragma once

// What the terminal keeps per link: sudo's askpass helper, the sudo prompt
// pattern and the terminal question's line between commands. The face makes every link with them; the session holds
// them only as its connection follower, so that its header names no type
// of the terminal's.

#include <memory>

#include "session/connection_follower.hpp"
#include "terminal/foreground_pager.hpp"
#include "terminal/sudo_helper.hpp"
#include "terminal/sudo_pattern_setting.hpp"

namespace quorvane::remote_link {

class Errands;
class SessionLink;
class Transport;

class TerminalParts final : public ConnectionFollower {
public:
    // errands: the link's, which it stops before its follower goes.
    TerminalParts(std::unique_ptr<SudoPatternSetting> pattern, Errands& errands);

    void connected(const std::shared_ptr<Transport>& transport, bool sudo_password) override;
    void disconnecting() override;

    SudoHelper helper;
    const std::unique_ptr<SudoPatternSetting> pattern;
    // Shared with the commands' lines, which may end after the link.
    const std::shared_ptr<IdleForegroundLine> question_line = std::make_shared<IdleForegroundLine>();
};

// The parts of a link that the face made.
SudoHelper& sudo_helper(SessionLink& link);
SudoPatternSetting& sudo_pattern(SessionLink& link);
std::shared_ptr<IdleForegroundLine> idle_foreground_line(SessionLink& link);

}  // namespace quorvane::remote_link
