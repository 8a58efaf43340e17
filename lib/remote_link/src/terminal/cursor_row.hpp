#pragma once

// The row of a terminal that the cursor is on, as a terminal with automatic
// margins shows it, and how many rows have gone by above it. Enough of a
// screen to tell what a program leaves standing where it waits.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/escape_parser.hpp"

namespace quorvane::remote_link {

class CursorRow : private EscapeActions {
public:
    CursorRow(int columns, int rows);

    // The same whatever the pieces the text comes in.
    void feed(std::string_view text);

    // The row's characters from its first column to its last written one.
    std::string text() const;
    // The cursor stands right after the row's last character.
    bool cursor_at_end() const { return !row_.empty() && column_ == row_.size() && !wrap_pending_; }
    // Nothing written on the row since it was cleared from the cursor to its end.
    bool erased_after() const { return erased_after_; }
    // The row was cleared whole, or from its first column, before anything
    // now on it was written.
    bool cleared_before() const { return cleared_before_; }
    // Every character of the row, or some, shown in reverse video.
    bool all_reverse() const;
    bool any_reverse() const;
    // Rows gone by since the start or the last restart, up to the screen's.
    int rows_passed() const { return rows_passed_; }
    int rows() const { return rows_; }
    void restart_rows_passed() { rows_passed_ = 0; }

private:
    // At least a screenful of line feeds in text before end.
    bool rows_ended_before(std::string_view text, std::size_t end) const;
    // One column. A wide character takes two: its own, and the next, which
    // holds nothing (size 0).
    struct Cell {
        static constexpr std::size_t BYTES = 12;  // a character and a few combining marks
        std::array<char, BYTES> bytes{' '};
        std::uint8_t size = 1;
        bool reverse = false;
    };

    void print_ascii(std::string_view run) override;
    void print(char32_t code_point, std::string_view bytes) override;
    void control(char c) override;
    void csi(const CsiSequence& sequence) override;
    void escape(char final) override;

    // Line feeds in text before end, counted back up to most.
    int line_feeds_before(std::string_view text, std::size_t end, int most) const;
    void another_row();
    void select_graphic_rendition(const CsiSequence& sequence);
    void erase(const CsiSequence& sequence);
    void new_row();
    void start_row_if_wrapping();
    // Cells from..to are about to be written: a wide character that they
    // cut in half loses its other half.
    void split_wide(std::size_t from, std::size_t to);
    void advance(std::size_t by);

    EscapeParser parser_;
    int columns_;
    int rows_;
    std::vector<Cell> row_;
    std::size_t column_ = 0;
    bool wrap_pending_ = false;  // the last column is written: the next character starts a row
    bool reverse_ = false;
    bool erased_after_ = false;
    bool cleared_before_ = false;
    int rows_passed_ = 0;
    // The cursor's row from the screen's top (1 first), where a move to a
    // row has told it; 0 where it is not known.
    int row_at_ = 0;
};

}  // namespace quorvane::remote_link
