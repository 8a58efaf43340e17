// Usage and help texts of a parser, laid out for an 80-column terminal.

#include <algorithm>
#include <cctype>

#include "names.hpp"
#include "quorvane/argtree/argtree.hpp"
#include "quorvane/base/text.hpp"

namespace quorvane::argtree {

namespace detail {

// The first flag written with two dashes wins, wherever it stands; with none, the first flag is
// used. Leading dashes go and inner ones become underscores, so {"-c", "--client-id"} gives
// "client_id".
std::string field_from_flags(const std::vector<std::string>& flags) {
    // front() needs at least one flag; Parser::add refuses an option without any before it calls
    // this.
    const std::string* chosen = &flags.front();
    for (const auto& flag : flags)
        if (flag.compare(0, 2, "--") == 0) {
            chosen = &flag;
            break;
        }
    std::string field = chosen->substr(chosen->find_first_not_of('-'));
    std::replace(field.begin(), field.end(), '-', '_');
    return field;
}

std::string option_name(const Option& option) {
    std::string name;
    for (const auto& flag : option.flags) name += (name.empty() ? "" : "/") + flag;
    return name;
}

namespace {
std::string braced(const std::vector<std::string>& choices) {
    std::string out = "{";
    for (std::size_t i = 0; i < choices.size(); ++i) out += (i ? "," : "") + choices[i];
    return out + "}";
}
}  // namespace

// An explicit metavar beats the choices, and the choices beat the field, so "client_id" becomes
// "CLIENT_ID" only when neither is declared.
std::string option_metavar(const Option& option) {
    if (!option.metavar.empty()) return option.metavar;
    if (!option.choices.empty()) return braced(option.choices);
    std::string upper = option.field;
    // toupper is undefined for negative values other than EOF, and a plain char may be negative,
    // hence the cast to unsigned char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
}

std::string positional_metavar(const Positional& positional) {
    if (!positional.metavar.empty()) return positional.metavar;
    if (!positional.choices.empty()) return braced(positional.choices);
    return positional.field;
}

}  // namespace detail

namespace {

// The layout of an 80-column terminal, which is what help is written for.
constexpr std::size_t WIDTH = 78;
// Upper limit for the column where help texts start; a header too wide for it gets a line of its
// own.
constexpr std::size_t MAX_HELP_POSITION = 24;

bool takes_value(const Option& option) { return option.kind == Kind::Value || option.kind == Kind::Append; }

// The placeholder is repeated after each flag, as in "-H HOST, --host HOST".
std::string invocation(const Option& option) {
    std::string out;
    for (const auto& flag : option.flags) {
        if (!out.empty()) out += ", ";
        out += flag;
        if (takes_value(option)) out += " " + detail::option_metavar(option);
    }
    return out;
}

// Only the first declared flag is shown, and brackets mark an option that may be left out: "[-H
// HOST]".
std::string usage_part(const Option& option) {
    std::string part = option.flags.front();
    if (takes_value(option)) part += " " + detail::option_metavar(option);
    return option.required ? part : "[" + part + "]";
}

// For a positional FILE the three forms are "FILE", "FILE [FILE ...]" and "[FILE ...]".
std::string usage_part(const Positional& positional) {
    std::string name = detail::positional_metavar(positional);
    switch (positional.nargs) {
    case Nargs::One: return name;
    case Nargs::OneOrMore: return name + " [" + name + " ...]";
    case Nargs::Any: return "[" + name + " ...]";
    }
    return name;
}

// Words separated by single blanks, broken into lines of at most width
// characters; a word longer than a line is cut.
std::vector<std::string> wrap(const std::string& text, std::size_t width) {
    std::vector<std::string> lines;
    std::string line;
    for (std::string_view piece : split_words(text)) {
        std::string word(piece);
        // The pending line goes out first so that the words keep their order. At width 11 a word
        // of 25 characters gives two full lines, and its last 3 characters start a line that later
        // words may join. The width must not be 0, or erase would never shorten the word.
        while (word.size() > width) {
            if (!line.empty()) {
                lines.push_back(line);
                line.clear();
            }
            lines.push_back(word.substr(0, width));
            word.erase(0, width);
        }
        // The 1 is the blank that would join the word to the line.
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            lines.push_back(line);
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

// Parts joined by blanks into lines of at most WIDTH; the first line may
// start with prefix, the others with indent.
std::vector<std::string> usage_lines(const std::vector<std::string>& parts, const std::string& indent,
                                     const std::string* prefix = nullptr) {
    std::vector<std::string> lines;
    std::vector<std::string> line;
    // Starts one short because each part is counted with a blank before it, which the first lacks:
    // "usage: " gives 6, and a first part "tool" makes it 6 + 4 + 1 = 11, the true length.
    std::size_t line_len = prefix ? prefix->size() - 1 : indent.size() - 1;
    auto flush = [&] {
        std::string text = indent;
        for (std::size_t i = 0; i < line.size(); ++i) text += (i ? " " : "") + line[i];
        lines.push_back(text);
    };
    for (const auto& part : parts) {
        // Parts are never split, so "-H HOST" stays together. One wider than the line still gets a
        // line to itself, and the empty check keeps a blank line from going out before it.
        if (line_len + 1 + part.size() > WIDTH && !line.empty()) {
            flush();
            line.clear();
            line_len = indent.size() - 1;
        }
        line.push_back(part);
        line_len += part.size() + 1;
    }
    if (!line.empty()) flush();
    // flush indents every line, but the caller prints the prefix in front of the first, so that
    // indent is taken off again.
    if (prefix && !lines.empty()) lines[0] = lines[0].substr(indent.size());
    return lines;
}

struct Item {
    std::size_t indent;
    std::string header;
    std::string help;
};

std::string format_items(const std::vector<Item>& items, std::size_t help_position) {
    std::string out;
    // The comparison keeps the unsigned subtraction from wrapping; the floor of 11 also keeps wrap
    // away from a width of 0.
    std::size_t help_width = std::max<std::size_t>(WIDTH > help_position ? WIDTH - help_position : 0, 11);
    for (const auto& item : items) {
        // Room for the header between its indent and the two blanks before the help: 24 - 2 - 2 =
        // 20. help_position must be at least indent + 2, or this unsigned value wraps; format_help
        // sees to that.
        std::size_t action_width = help_position - item.indent - 2;
        std::string pad(item.indent, ' ');
        std::vector<std::string> help = wrap(item.help, help_width);
        if (help.empty()) {
            out += pad + item.header + "\n";
            continue;
        }
        if (item.header.size() <= action_width) {
            out += pad + item.header + std::string(action_width - item.header.size(), ' ') + "  " + help[0] + "\n";
        } else {
            out += pad + item.header + "\n" + std::string(help_position, ' ') + help[0] + "\n";
        }
        for (std::size_t i = 1; i < help.size(); ++i) out += std::string(help_position, ' ') + help[i] + "\n";
    }
    return out;
}

}  // namespace

std::string Parser::format_usage() const {
    const std::string prefix = "usage: ";
    std::vector<std::string> opt_parts, pos_parts;
    for (const auto& option : options_) opt_parts.push_back(usage_part(option));
    for (const auto& positional : positionals_) pos_parts.push_back(usage_part(positional));
    // The group comes last, as in parsing, where the command word follows all positionals; "..."
    // stands for the words handed to the command's own parser.
    if (group_ != nullptr) pos_parts.push_back(group_->metavar() + " ...");

    std::string usage = prog_;
    for (const auto& part : opt_parts) usage += " " + part;
    for (const auto& part : pos_parts) usage += " " + part;
    if (prefix.size() + usage.size() <= WIDTH) return prefix + usage + "\n";

    std::vector<std::string> lines;
    // The limit is 78 * 3 / 4 = 58, so with the 7 characters of "usage: " a program name of up to
    // 51 leaves enough room for options beside it.
    if (prefix.size() + prog_.size() <= WIDTH * 3 / 4) {
        std::string indent(prefix.size() + prog_.size() + 1, ' ');
        std::vector<std::string> first{prog_};
        first.insert(first.end(), opt_parts.begin(), opt_parts.end());
        // The program name goes in as the first part so that options continue on its line. Only
        // the length of prefix is used here; its text is added below.
        lines = usage_lines(first, indent, &prefix);
        // Positionals start on a new line, and a parser without any adds none.
        for (auto& line : usage_lines(pos_parts, indent)) lines.push_back(line);
    } else {
        std::string indent(prefix.size(), ' ');
        lines.push_back(prog_);
        for (auto& line : usage_lines(opt_parts, indent)) lines.push_back(line);
        for (auto& line : usage_lines(pos_parts, indent)) lines.push_back(line);
    }
    std::string out = prefix;
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out + "\n";
}

std::string Parser::format_help() const {
    std::vector<Item> positional_items, option_items;
    for (const auto& positional : positionals_)
        positional_items.push_back({2, detail::positional_metavar(positional), positional.help});
    if (group_ != nullptr) {
        positional_items.push_back({2, group_->metavar(), {}});
        // Reads only the word and help of each entry, not find(), so help never runs the builder
        // of a lazily declared command.
        for (const auto& entry : group_->entries_) positional_items.push_back({4, entry.word, entry.help});
    }
    for (const auto& option : options_) option_items.push_back({2, invocation(option), option.help});

    // Measured over both sections, so that their help texts share one column.
    std::size_t longest = 0;
    for (const auto* items : {&positional_items, &option_items})
        for (const auto& item : *items) longest = std::max(longest, item.indent + item.header.size());
    // With "-h, --help" as the widest header, 2 + 10 + 2 puts the help at column 14.
    std::size_t help_position = std::min(longest + 2, MAX_HELP_POSITION);

    std::string out = format_usage() + "\n";
    if (!description_.empty()) {
        for (const auto& line : wrap(description_, WIDTH)) out += line + "\n";
        out += "\n";
    }
    if (!positional_items.empty()) out += "positional arguments:\n" + format_items(positional_items, help_position) + "\n";
    // Needs no check for an empty list: the constructor gives each parser its -h/--help option.
    out += "options:\n" + format_items(option_items, help_position);
    return out;
}

}  // namespace quorvane::argtree
