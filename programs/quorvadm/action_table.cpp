// The choice of an action word in a group's table.

#include "action_table.hpp"

#include "output.hpp"

namespace quorvane::quorvadm {

ActionWords::ActionWords(std::string_view label, std::string_view field, std::vector<std::string_view> words)
    : label_(label), field_(field), words_(std::move(words)) {}

std::string ActionWords::given(const ParsedArgs& args) const {
    auto word = args.text(field_);
    if (word) return *word;
    // Built from the rows, so the list cannot drift from what the table takes.
    std::string line = "Error: " + std::string(label_) + " subcommand required (";
    for (std::size_t i = 0; i < words_.size(); ++i) line += (i == 0 ? "" : ", ") + std::string(words_[i]);
    fail(line + ").");
}

std::size_t ActionWords::row(std::string_view word) const {
    for (std::size_t i = 0; i < words_.size(); ++i)
        if (words_[i] == word) return i;
    // The grammar refuses such a word before any handler runs; a table that
    // lost a row must not turn it into a silent success.
    fail("Error: Unknown " + std::string(label_) + " action '" + std::string(word) + "'.");
}

}  // namespace quorvane::quorvadm
