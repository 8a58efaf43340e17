// The byte-level reading of terminal output: UTF-8 characters, C0 controls,
// control sequences with their parameter lists, and the strings that carry
// no text (window titles, device controls), which are passed over.

#include "terminal/escape_parser.hpp"

#include <algorithm>
#include <iterator>

namespace quorvane::remote_link {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;
// No parameter that a terminal acts on is larger; a longer run of digits
// must not overflow.
constexpr int VALUE_LIMIT = 65535;

constexpr unsigned char ESC = 0x1B;
constexpr unsigned char CAN = 0x18;
constexpr unsigned char SUB = 0x1A;
constexpr unsigned char BEL = 0x07;
constexpr unsigned char DEL = 0x7F;

bool is_printable_ascii(unsigned char byte) { return byte >= 0x20 && byte < DEL; }

// C0 controls other than ESC, CAN and SUB are acted on wherever they come,
// also inside a sequence.
bool is_executed_control(unsigned char byte) { return byte < 0x20 && byte != ESC && byte != CAN && byte != SUB; }

struct Range {
    char32_t first;
    char32_t last;
};

bool in_ranges(char32_t c, const auto& ranges) {
    const auto it = std::upper_bound(std::begin(ranges), std::end(ranges), c, [](char32_t v, const Range& r) { return v < r.first; });
    return it != std::begin(ranges) && c <= std::prev(it)->last;
}

// clang-format off
// Combining marks, zero-width spaces and variation selectors: they join the
// character before them.
constexpr Range ZERO_WIDTH[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2}, {0x05C4, 0x05C5},
    {0x05C7, 0x05C7}, {0x0610, 0x061A}, {0x064B, 0x065F}, {0x0670, 0x0670}, {0x06D6, 0x06DC}, {0x06DF, 0x06E4},
    {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x0711, 0x0711}, {0x0730, 0x074A}, {0x0900, 0x0902}, {0x093C, 0x093C},
    {0x0941, 0x0948}, {0x094D, 0x094D}, {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF},
    {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x2064}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0x1F3FB, 0x1F3FF}, {0xE0001, 0xE007F}, {0xE0100, 0xE01EF},
};

// East Asian wide and full-width characters, and the emoji shown wide.
constexpr Range WIDE[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},
    {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},
    {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},
    {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},
    {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
    {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},
    {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},
    {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4}, {0x17000, 0x18CFF}, {0x1B000, 0x1B2FF},
    {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F251},
    {0x1F300, 0x1F320}, {0x1F32D, 0x1F335}, {0x1F337, 0x1F37C}, {0x1F37E, 0x1F393}, {0x1F3A0, 0x1F3CA},
    {0x1F3CF, 0x1F3D3}, {0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4}, {0x1F3F8, 0x1F3FA}, {0x1F400, 0x1F43E},
    {0x1F440, 0x1F440}, {0x1F442, 0x1F4FC}, {0x1F4FF, 0x1F53D}, {0x1F54B, 0x1F54E}, {0x1F550, 0x1F567},
    {0x1F57A, 0x1F57A}, {0x1F595, 0x1F596}, {0x1F5A4, 0x1F5A4}, {0x1F5FB, 0x1F64F}, {0x1F680, 0x1F6C5},
    {0x1F6CC, 0x1F6CC}, {0x1F6D0, 0x1F6D2}, {0x1F6D5, 0x1F6D7}, {0x1F6EB, 0x1F6EC}, {0x1F6F4, 0x1F6FC},
    {0x1F7E0, 0x1F7EB}, {0x1F90C, 0x1F93A}, {0x1F93C, 0x1F945}, {0x1F947, 0x1F9FF}, {0x1FA70, 0x1FAFF},
    {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};
// clang-format on

}  // namespace

int column_width(char32_t code_point) {
    if (code_point < 0x300) return 1;
    if (in_ranges(code_point, ZERO_WIDTH)) return 0;
    return in_ranges(code_point, WIDE) ? 2 : 1;
}

void EscapeParser::feed(std::string_view bytes, EscapeActions& actions) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        // Plain ASCII text, the bulk of any output, a run at a time: each of
        // its bytes leaves the parser in the ground state anyway.
        if (state_ == State::ground && is_printable_ascii(byte)) {
            std::size_t end = i + 1;
            while (end < bytes.size() && is_printable_ascii(static_cast<unsigned char>(bytes[end]))) ++end;
            actions.print_ascii(bytes.substr(i, end - i));
            i = end - 1;
            continue;
        }
        // Anything but a control ends a sequence that has gone wrong.
        if (byte == CAN || byte == SUB) {
            if (state_ == State::utf8_tail) bad_character(actions);
            state_ = State::ground;
            continue;
        }
        switch (state_) {
            case State::ground: ground_byte(byte, actions); break;
            case State::utf8_tail:
                if ((byte & 0xC0) == 0x80) {
                    utf8_[utf8_have_++] = static_cast<char>(byte);
                    code_point_ = (code_point_ << 6) | (byte & 0x3F);
                    if (utf8_have_ == utf8_need_) end_character(actions);
                } else {
                    bad_character(actions);
                    ground_byte(byte, actions);
                }
                break;
            case State::escape:
                if (is_executed_control(byte))
                    actions.control(static_cast<char>(byte));
                else
                    escape_byte(byte, actions);
                break;
            case State::escape_intermediate:
                if (is_executed_control(byte))
                    actions.control(static_cast<char>(byte));
                else if (byte == ESC)
                    state_ = State::escape;
                else if (byte >= 0x30 && byte != DEL)
                    state_ = State::ground;
                break;
            case State::csi_param:
            case State::csi_intermediate:
            case State::csi_ignore:
                if (is_executed_control(byte))
                    actions.control(static_cast<char>(byte));
                else if (byte == ESC)
                    state_ = State::escape;
                else
                    csi_byte(byte, actions);
                break;
            case State::string:
                if (byte == BEL) state_ = State::ground;
                if (byte == ESC) state_ = State::escape;  // ESC \ ends it
                break;
        }
    }
}

void EscapeParser::ground_byte(unsigned char byte, EscapeActions& actions) {
    if (byte == ESC) {
        state_ = State::escape;
    } else if (byte < 0x20) {
        actions.control(static_cast<char>(byte));
    } else if (is_printable_ascii(byte)) {
        const char c = static_cast<char>(byte);
        actions.print_ascii(std::string_view(&c, 1));
    } else if (byte >= 0xC2 && byte <= 0xF4) {
        utf8_need_ = byte < 0xE0 ? 2 : byte < 0xF0 ? 3
                                                   : 4;
        utf8_[0] = static_cast<char>(byte);
        utf8_have_ = 1;
        code_point_ = byte & (byte < 0xE0 ? 0x1F : byte < 0xF0 ? 0x0F
                                                               : 0x07);
        state_ = State::utf8_tail;
    } else if (byte != DEL) {
        bad_character(actions);  // a stray continuation byte, or a lead byte no character has
    }
}

void EscapeParser::end_character(EscapeActions& actions) {
    state_ = State::ground;
    constexpr char32_t SHORTEST[] = {0, 0, 0x80, 0x800, 0x10000};
    const char32_t c = code_point_;
    if (c < SHORTEST[utf8_need_] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return bad_character(actions);
    // C1 controls show nothing.
    if (c < 0xA0) return;
    actions.print(c, std::string_view(utf8_.data(), utf8_have_));
}

void EscapeParser::bad_character(EscapeActions& actions) {
    state_ = State::ground;
    actions.print(REPLACEMENT, "\xEF\xBF\xBD");
}

void EscapeParser::escape_byte(unsigned char byte, EscapeActions& actions) {
    switch (byte) {
        case '[':
            csi_ = CsiSequence{};
            dropping_ = false;
            state_ = State::csi_param;
            return;
        case ']':
        case 'P':
        case '_':
        case '^':
        case 'X': state_ = State::string; return;
        default: break;
    }
    if (byte == ESC) return;  // a new escape starts
    // ESC ( B and the like name a character set in the byte after; any
    // other byte ends the escape (ESC 7, ESC =, ESC \ ...).
    state_ = byte >= 0x20 && byte <= 0x2F ? State::escape_intermediate : State::ground;
    if (state_ == State::ground && byte >= 0x30 && byte != 0x7F) actions.escape(static_cast<char>(byte));
}

void EscapeParser::csi_byte(unsigned char byte, EscapeActions& actions) {
    if (byte >= 0x40 && byte <= 0x7E) {
        if (state_ != State::csi_ignore) {
            csi_.final = static_cast<char>(byte);
            actions.csi(csi_);
        }
        state_ = State::ground;
        return;
    }
    if (state_ == State::csi_ignore) return;
    if (byte >= 0x20 && byte <= 0x2F) {
        csi_.intermediate = static_cast<char>(byte);
        state_ = State::csi_intermediate;
        return;
    }
    // Parameter bytes after an intermediate, or a leader after the first
    // byte, make a sequence that no terminal acts on.
    const bool first = csi_.count == 0 && csi_.leader == 0;
    if (state_ == State::csi_intermediate || byte == DEL || (byte >= '<' && byte <= '?' && !first)) {
        state_ = State::csi_ignore;
        return;
    }
    if (byte >= '<' && byte <= '?') {
        csi_.leader = static_cast<char>(byte);
        return;
    }
    if (csi_.count == 0) csi_.count = 1;
    if (byte >= '0' && byte <= '9') {
        if (dropping_) return;
        CsiParam& param = csi_.params[csi_.count - 1];
        param.value = std::min(param.value * 10 + (byte - '0'), VALUE_LIMIT);
        param.given = true;
        return;
    }
    // ';' starts the next parameter, ':' the next sub-parameter; those past
    // the limit are dropped.
    if (csi_.count == CsiSequence::PARAM_LIMIT) {
        dropping_ = true;
        return;
    }
    csi_.params[csi_.count++] = CsiParam{0, false, byte == ':'};
}

}  // namespace quorvane::remote_link
