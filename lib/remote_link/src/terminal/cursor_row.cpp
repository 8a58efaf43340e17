// The cursor's row: characters placed by their width, reverse video taken
// from SGR's parameter list, erasures, and the cursor moves that stay on
// the row or leave it.

#include "terminal/cursor_row.hpp"

#include <string.h>

#include <algorithm>

namespace quorvane::remote_link {

CursorRow::CursorRow(int columns, int rows) : columns_(std::max(columns, 2)), rows_(std::max(rows, 2)) {}

std::string CursorRow::text() const {
    std::string text;
    for (const auto& cell : row_) text.append(cell.bytes.data(), cell.size);
    return text;
}

bool CursorRow::all_reverse() const {
    return !row_.empty() && std::all_of(row_.begin(), row_.end(), [](const Cell& cell) { return cell.reverse; });
}

bool CursorRow::any_reverse() const {
    return std::any_of(row_.begin(), row_.end(), [](const Cell& cell) { return cell.reverse; });
}

int CursorRow::line_feeds_before(std::string_view text, std::size_t end, int most) const {
    int seen = 0;
    while (seen < most && end > 0) {
        const void* at = ::memrchr(text.data(), '\n', end);
        if (!at) break;
        ++seen;
        end = static_cast<std::size_t>(static_cast<const char*>(at) - text.data());
    }
    return seen;
}

bool CursorRow::rows_ended_before(std::string_view text, std::size_t end) const {
    // Counted back from the end, and only as far as a screenful.
    int seen = 0;
    while (seen < rows_ && end > 0) {
        const void* at = ::memrchr(text.data(), '\n', end);
        if (!at) break;
        ++seen;
        end = static_cast<std::size_t>(static_cast<const char*>(at) - text.data());
    }
    return seen >= rows_;
}

void CursorRow::feed(std::string_view text) {
    // Lines of a long output that a screenful of later rows pushes away,
    // with no escape sequence among them to change what follows, leave
    // only a fresh row at the left margin behind: they are not looked at.
    // Once a screenful has passed, any such lines do: the count of rows
    // passed stays at its most.
    if (parser_.state() == EscapeParser::State::ground && text.size() > static_cast<std::size_t>(columns_)) {
        const auto plain = std::min(text.find('\x1b'), text.size());
        const auto cut = plain < 2 ? std::string_view::npos : text.rfind("\r\n", plain - 2);
        if (cut != std::string_view::npos && (rows_passed_ >= rows_ || rows_ended_before(text, cut))) {
            if (row_at_ != 0) row_at_ = std::min(row_at_ + line_feeds_before(text, cut + 1, rows_ - row_at_), rows_);
            row_.clear();
            column_ = 0;
            wrap_pending_ = false;
            erased_after_ = false;
            cleared_before_ = false;
            rows_passed_ = rows_;
            text.remove_prefix(cut + 2);
        }
    }
    parser_.feed(text, *this);
}

void CursorRow::new_row() {
    row_.clear();
    wrap_pending_ = false;
    erased_after_ = false;
    cleared_before_ = false;
    if (rows_passed_ < rows_) ++rows_passed_;
    // The last row scrolls the screen and stays the last.
    if (row_at_ != 0 && row_at_ < rows_) ++row_at_;
}

void CursorRow::start_row_if_wrapping() {
    if (!wrap_pending_) return;
    new_row();
    column_ = 0;
}

void CursorRow::split_wide(std::size_t from, std::size_t to) {
    if (from > 0 && from < row_.size() && row_[from].size == 0) row_[from - 1] = Cell{};
    if (to < row_.size() && row_[to].size == 0) row_[to] = Cell{};
}

void CursorRow::advance(std::size_t by) {
    column_ += by;
    if (column_ >= static_cast<std::size_t>(columns_)) {
        column_ = columns_ - 1;
        wrap_pending_ = true;
    }
}

void CursorRow::print_ascii(std::string_view run) {
    while (!run.empty()) {
        start_row_if_wrapping();
        const std::size_t count = std::min(run.size(), static_cast<std::size_t>(columns_) - column_);
        if (row_.size() < column_ + count) row_.resize(column_ + count);
        split_wide(column_, column_ + count);
        for (std::size_t k = 0; k < count; ++k) {
            Cell& cell = row_[column_ + k];
            cell.bytes[0] = run[k];
            cell.size = 1;
            cell.reverse = reverse_;
        }
        run.remove_prefix(count);
        advance(count);
    }
    erased_after_ = false;
}

void CursorRow::print(char32_t code_point, std::string_view bytes) {
    const int width = column_width(code_point);
    if (width == 0) {
        // A combining mark joins the character just written.
        std::size_t at = wrap_pending_ ? column_ : column_ - 1;
        if (!wrap_pending_ && column_ == 0) return;
        if (at < row_.size() && row_[at].size == 0 && at > 0) --at;
        if (at >= row_.size()) return;
        Cell& cell = row_[at];
        if (cell.size + bytes.size() <= Cell::BYTES) {
            std::copy(bytes.begin(), bytes.end(), cell.bytes.begin() + cell.size);
            cell.size = static_cast<std::uint8_t>(cell.size + bytes.size());
        }
        return;
    }
    start_row_if_wrapping();
    // A wide character that does not fit at the row's end starts the next row.
    if (column_ + width > static_cast<std::size_t>(columns_)) {
        new_row();
        column_ = 0;
    }
    if (row_.size() < column_ + width) row_.resize(column_ + width);
    split_wide(column_, column_ + width);
    Cell& cell = row_[column_];
    std::copy(bytes.begin(), bytes.end(), cell.bytes.begin());
    cell.size = static_cast<std::uint8_t>(bytes.size());
    cell.reverse = reverse_;
    if (width == 2) {
        row_[column_ + 1].size = 0;
        row_[column_ + 1].reverse = reverse_;
    }
    advance(width);
    erased_after_ = false;
}

void CursorRow::control(char c) {
    switch (c) {
        case '\r':
            column_ = 0;
            wrap_pending_ = false;
            break;
        case '\n': new_row(); break;
        case '\b':
            if (column_ > 0 && !wrap_pending_) --column_;
            wrap_pending_ = false;
            break;
        case '\t':
            column_ = std::min<std::size_t>((column_ / 8 + 1) * 8, columns_ - 1);
            wrap_pending_ = false;
            break;
        default: break;
    }
}

void CursorRow::select_graphic_rendition(const CsiSequence& sequence) {
    if (sequence.count == 0) reverse_ = false;
    for (std::size_t i = 0; i < sequence.count;) {
        const int n = sequence.params[i].value;
        std::size_t next = i + 1;
        // A parameter's own sub-parameters (38:5:7) go with it.
        while (next < sequence.count && sequence.params[next].sub) ++next;
        if (n == 0 || n == 27) {
            reverse_ = false;
        } else if (n == 7) {
            reverse_ = true;
        } else if ((n == 38 || n == 48 || n == 58) && next == i + 1) {
            // A colour written in the parameters that follow: 5;N or 2;R;G;B.
            const int kind = sequence.at(next);
            next += kind == 5 ? 2 : kind == 2 ? 4
                                              : 0;
        }
        i = next;
    }
}

void CursorRow::erase(const CsiSequence& sequence) {
    const int mode = sequence.at(0);
    if (mode == 0) {
        split_wide(column_, column_);
        if (row_.size() > column_) row_.resize(column_);
        erased_after_ = true;
        if (column_ == 0) cleared_before_ = true;
    } else if (mode == 1 && sequence.final == 'K') {
        for (std::size_t k = 0; k <= column_ && k < row_.size(); ++k) row_[k] = Cell{};
        split_wide(column_ + 1, column_ + 1);
    } else {
        row_.clear();
        cleared_before_ = true;
    }
    wrap_pending_ = false;
}

void CursorRow::csi(const CsiSequence& sequence) {
    // Private modes and sequences with intermediates change nothing here.
    if (sequence.leader != 0 || sequence.intermediate != 0) return;
    const int count = std::max(sequence.at(0), 1);
    switch (sequence.final) {
        case 'm': select_graphic_rendition(sequence); break;
        case 'K':
        case 'J': erase(sequence); break;
        case 'C':
            column_ = std::min<std::size_t>(column_ + count, columns_ - 1);
            wrap_pending_ = false;
            break;
        case 'D':
            column_ = column_ > static_cast<std::size_t>(count) ? column_ - count : 0;
            wrap_pending_ = false;
            break;
        case 'G':
            column_ = std::min(count, columns_) - 1;
            wrap_pending_ = false;
            break;
        case 'H':
        case 'f':
        case 'd': {
            // A move to the row the cursor is on (a pager's to its prompt row
            // right after its page) stays on it.
            const int row = std::clamp(sequence.at(0), 1, rows_);
            if (row_at_ != 0 && row == row_at_) {
                if (sequence.final != 'd') column_ = static_cast<std::size_t>(std::clamp(sequence.at(1), 1, columns_) - 1);
                wrap_pending_ = false;
                break;
            }
            another_row();
            row_at_ = row;
            if (sequence.final != 'd') column_ = static_cast<std::size_t>(std::clamp(sequence.at(1), 1, columns_) - 1);
            break;
        }
        case 'A':
        case 'B':
        case 'E':
        case 'F':
            another_row();
            if (sequence.final == 'E' || sequence.final == 'F') column_ = 0;
            break;
        default: break;
    }
}

void CursorRow::another_row() {
    // Another row, at a place unknown here: no screen goes by.
    row_.clear();
    erased_after_ = false;
    cleared_before_ = false;
    wrap_pending_ = false;
    rows_passed_ = 0;
    row_at_ = 0;
}

void CursorRow::escape(char final) {
    // ESC M, ESC D, ESC E and a restored cursor (ESC 8) leave the row.
    if (final == 'M' || final == 'D' || final == 'E' || final == '8') another_row();
}

}  // namespace quorvane::remote_link
