#pragma once

// A terminal's reading of the bytes it is given: text, control characters
// and escape sequences, a byte at a time through named states, so that
// where the reads split changes nothing of what the actions see.

#include <array>
#include <cstdint>
#include <string_view>

namespace quorvane::remote_link {

// One parameter of a control sequence. A parameter joined to the one before
// by ':' is a sub-parameter of it (38:5:7 is one parameter with two).
struct CsiParam {
    int value = 0;       // 0 where it is missing; bounded
    bool given = false;  // digits were written for it
    bool sub = false;    // joined to the one before by ':'
};

// A control sequence: ESC [ then parameters, intermediates, a final byte.
struct CsiSequence {
    static constexpr std::size_t PARAM_LIMIT = 32;  // enough for any that a program writes
    std::array<CsiParam, PARAM_LIMIT> params{};
    std::size_t count = 0;  // parameters given; one missing counts as one
    char leader = 0;        // '?', '>', '<' or '=' before the parameters, else 0
    char intermediate = 0;  // the last of ' ' .. '/' before the final byte, else 0
    char final = 0;

    // The parameter at i, or 0 where it is missing.
    int at(std::size_t i) const { return i < count ? params[i].value : 0; }
};

// What the parser finds, handed on as it is found.
class EscapeActions {
public:
    virtual ~EscapeActions() = default;
    // Printable ASCII, a run at a time.
    virtual void print_ascii(std::string_view run) = 0;
    // Any other character: its code point and its UTF-8 bytes.
    virtual void print(char32_t code_point, std::string_view bytes) = 0;
    // A C0 control character (BS, HT, LF, CR ...).
    virtual void control(char c) = 0;
    virtual void csi(const CsiSequence& sequence) = 0;
    // ESC and one final byte (ESC 7, ESC M ...).
    virtual void escape(char) {}
};

class EscapeParser {
public:
    enum class State {
        ground,               // text
        utf8_tail,            // the rest of a character of several bytes
        escape,               // after ESC
        escape_intermediate,  // ESC ( and the like: one more byte names a set
        csi_param,            // after ESC [: parameters
        csi_intermediate,     // after an intermediate byte
        csi_ignore,           // a malformed sequence, up to its final byte
        string,               // OSC, DCS, APC, PM or SOS, up to BEL or ESC
    };

    void feed(std::string_view bytes, EscapeActions& actions);
    State state() const { return state_; }

private:
    void ground_byte(unsigned char byte, EscapeActions& actions);
    void escape_byte(unsigned char byte, EscapeActions& actions);
    void csi_byte(unsigned char byte, EscapeActions& actions);
    void end_character(EscapeActions& actions);
    void bad_character(EscapeActions& actions);

    State state_ = State::ground;
    // The character being read.
    std::array<char, 4> utf8_{};
    std::uint8_t utf8_have_ = 0;
    std::uint8_t utf8_need_ = 0;
    char32_t code_point_ = 0;
    CsiSequence csi_;
    bool dropping_ = false;  // parameters past the limit
};

// Columns a character takes: 0 for a combining mark, 2 for a wide one.
int column_width(char32_t code_point);

}  // namespace quorvane::remote_link
