// The parser itself: options, positionals and command words matched against argv.

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "names.hpp"
#include "quorvane/argtree/argtree.hpp"
#include "quorvane/base/console.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/base/exit.hpp"
#include "quorvane/base/shell.hpp"
#include "quorvane/base/text.hpp"

namespace quorvane::argtree {

namespace {

// The word of a secret that came from standard input: no word holds it.
constexpr std::size_t NO_WORD = static_cast<std::size_t>(-1);

// "-5", "-1.5" and "-.5" are values, not options.
bool looks_negative(std::string_view word) {
    if (word.size() < 2 || word[0] != '-') return false;
    std::string_view body = word.substr(1);
    auto dot = body.find('.');
    auto all_digits = [](std::string_view s) {
        return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (dot == std::string_view::npos) return all_digits(body);
    std::string_view frac = body.substr(dot + 1);
    return !frac.empty() && all_digits(body.substr(0, dot)) && all_digits(frac);
}

std::string quoted_list(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ", ";
        out += quoted_form(item);
    }
    return out;
}

Json initial_value(const Option& option) {
    if (option.kind == Kind::Flag) return false;
    if (option.kind == Kind::FlagFalse) return true;
    return option.default_value;
}

}  // namespace

// ---- declaration ----------------------------------------------------------

CommandGroup::CommandGroup(std::string parent_prog, std::string field, std::string metavar)
    : parent_prog_(std::move(parent_prog)), field_(std::move(field)), metavar_(std::move(metavar)) {}

CommandGroup::Entry& CommandGroup::declare(const std::string& word, std::string help) {
    for (const auto& entry : entries_)
        if (entry.word == word) throw InvalidArgument("command word declared twice: " + word);
    return entries_.emplace_back(Entry{word, std::move(help), nullptr, {}});
}

Parser& CommandGroup::add(const std::string& word, std::string help) {
    Entry& entry = declare(word, std::move(help));
    entry.parser = std::make_unique<Parser>(parent_prog_ + " " + word);
    return *entry.parser;
}

void CommandGroup::add(const std::string& word, std::string help, std::function<void(Parser&)> build) {
    if (!build) throw InvalidArgument("a lazily declared command word needs a builder: " + word);
    declare(word, std::move(help)).build = std::move(build);
}

std::vector<std::string> CommandGroup::words() const {
    std::vector<std::string> out;
    for (const auto& entry : entries_) out.push_back(entry.word);
    return out;
}

const Parser* CommandGroup::find(std::string_view word) const {
    for (const auto& entry : entries_) {
        if (entry.word != word) continue;
        if (entry.parser == nullptr) {
            auto parser = std::make_unique<Parser>(parent_prog_ + " " + entry.word);
            entry.build(*parser);
            entry.parser = std::move(parser);
        }
        return entry.parser.get();
    }
    return nullptr;
}

Parser::Parser(std::string prog, std::string description)
    : prog_(std::move(prog)), description_(std::move(description)) {
    add(Option{.flags = {"-h", "--help"}, .kind = Kind::Help, .help = "show this help message and exit"});
}

Parser& Parser::add(Option option) {
    if (option.flags.empty()) throw InvalidArgument("an option needs at least one flag");
    for (const auto& flag : option.flags) {
        if (flag.size() < 2 || flag[0] != '-' || flag == "--")
            throw InvalidArgument("not an option flag: " + flag);
        if (find_flag(flag) != nullptr) throw InvalidArgument("option flag declared twice: " + flag);
    }
    if (option.field.empty() && option.kind != Kind::Help && option.kind != Kind::Version)
        option.field = detail::field_from_flags(option.flags);
    options_.push_back(std::move(option));
    order_.push_back({false, options_.size() - 1});
    return *this;
}

Parser& Parser::add(Positional positional) {
    if (positional.field.empty()) throw InvalidArgument("a positional needs a field");
    if (group_ != nullptr) throw InvalidArgument("positionals must precede the command group");
    positionals_.push_back(std::move(positional));
    order_.push_back({true, positionals_.size() - 1});
    return *this;
}

Parser& Parser::add_version(std::vector<std::string> flags, std::string text) {
    return add(Option{.flags = std::move(flags),
                      .kind = Kind::Version,
                      .default_value = std::move(text),
                      .help = "show program's version number and exit"});
}

CommandGroup& Parser::add_group(std::string field, std::string metavar) {
    if (group_ != nullptr) throw InvalidArgument("a parser holds at most one command group");
    // The command word is found by counting positional words, so every
    // positional before it must take exactly one.
    for (const auto& positional : positionals_)
        if (positional.nargs != Nargs::One)
            throw InvalidArgument("only single positionals may precede a command group");
    group_ = std::make_unique<CommandGroup>(prog_, std::move(field), std::move(metavar));
    return *group_;
}

const Option* Parser::find_flag(std::string_view flag) const {
    for (const auto& option : options_)
        for (const auto& f : option.flags)
            if (f == flag) return &option;
    return nullptr;
}

namespace {

// Edits (insert, delete, change, swap two neighbours) from a to b.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

}  // namespace

std::vector<std::string> Parser::near_flags(std::string_view given) const {
    // A long name written with one dash (-client-id) is read as with two.
    std::string doubled;
    if (given.size() > 2 && given[0] == '-' && given[1] != '-') doubled = "-" + std::string(given);
    const std::string_view word = doubled.empty() ? given : std::string_view(doubled);
    // A word no longer than an option name could be: past that it is no typo.
    if (word.size() < 3 || word.compare(0, 2, "--") != 0 || word.size() > 64) return {};
    std::size_t best = 3;
    std::vector<std::string> found;
    for (const auto& option : options_) {
        for (const auto& flag : option.flags) {
            if (flag.compare(0, 2, "--") != 0) continue;
            // Two edits only in names long enough that two leave them recognisable.
            const std::size_t allowed = flag.size() >= 8 ? 2 : 1;
            const std::size_t distance = edit_distance(word, flag);
            if (distance > allowed || distance > best) continue;
            if (distance < best) found.clear();
            best = distance;
            found.push_back(flag);
        }
    }
    return found;
}

// ---- parsing --------------------------------------------------------------

// The words of one parser: its own options and positionals, and the command
// word that hands the rest to the chosen word's parser.
class Level {
public:
    // Where help, version and error texts go: the caller's text, or a C
    // stream (no C++ streams, whose set-up would cost every program start).
    class Sink {
    public:
        explicit Sink(std::string& text) : text_(&text) {}
        explicit Sink(std::FILE* file) : file_(file) {}
        // One whole text, out at once through the programs' one writer; a
        // stream that cannot take it ends the program as their other
        // output does (end_unwritten).
        void write(const std::string& text) const {
            if (text_ != nullptr) {
                text_->append(text);
                return;
            }
            if (const int err = write_console(file_, text)) end_unwritten(err, file_);
        }

    private:
        std::string* text_ = nullptr;
        std::FILE* file_ = nullptr;
    };

    Level(const Parser& parser, const std::vector<std::string>& words, Sink out, Sink err, ParsedArgs& args)
        : p_(parser), words_(words), out_(out), err_(err), args_(args), seen_(parser.options_.size(), false) {}

    void run(std::size_t pos);

private:
    enum class WordKind { Positional, Option, Unknown };
    struct Match {
        WordKind kind = WordKind::Positional;
        const Option* option = nullptr;
        std::string flag;
        std::optional<std::string> value;  // attached with "=" or directly to a short flag
        std::size_t value_offset = 0;
        bool short_attached = false;       // value written right after a short flag
    };

    Match classify(const std::string& word) const;
    std::size_t consume(Match match, std::size_t pos);
    void store(const Option& option, const std::string& raw, std::size_t word, std::size_t offset);
    // stdin: a secret "-" is read from standard input.
    Json convert(const Convert& convert, const std::vector<std::string>& choices, const std::string& name,
                 const std::string& raw, bool secret, bool stdin = true) const;
    void assign_positionals(const std::vector<std::size_t>& words, std::vector<bool>& missing);
    void report_unknown() const;
    // What the unknown words (in word order) most likely meant, as text to
    // follow the error; empty when nothing fits.
    std::string unknown_hint(const std::vector<std::pair<std::size_t, std::string>>& sorted) const;
    // The first unknown word (in sorted) that is a near miss of an option's
    // name, with those names as "A, B or C"; none when there is none.
    std::optional<std::pair<std::string, std::string>> near_miss(
        const std::vector<std::pair<std::size_t, std::string>>& sorted) const;
    // Options not given whose environment variable is set take its value.
    void take_from_environment();
    void check_required(const std::vector<bool>& missing_positionals) const;
    std::size_t option_index(const Option& option) const { return &option - p_.options_.data(); }
    [[noreturn]] void fail(const std::string& message) const;

    const Parser& p_;
    const std::vector<std::string>& words_;
    Sink out_;
    Sink err_;
    ParsedArgs& args_;
    std::vector<bool> seen_;
    std::vector<std::pair<std::size_t, std::string>> unknown_;  // word index, text
    std::optional<std::size_t> whole_command_word_;  // where a whole_command positional stands
};

void Level::fail(const std::string& message) const {
    // Words reach the message as the system gave them; the line stays UTF-8.
    err_.write(p_.format_usage() + p_.prog() + ": error: " + replace_undecodable(message) + "\n");
    throw ProcessExit{2};
}

Level::Match Level::classify(const std::string& word) const {
    Match match;
    if (word.empty() || word[0] != '-') return match;
    if (const Option* option = p_.find_flag(word)) {
        match.kind = WordKind::Option;
        match.option = option;
        match.flag = word;
        return match;
    }
    if (word.size() == 1) return match;  // "-" alone names standard input
    auto eq = word.find('=');
    if (eq != std::string::npos) {
        if (const Option* option = p_.find_flag(std::string_view(word).substr(0, eq))) {
            match.kind = WordKind::Option;
            match.option = option;
            match.flag = word.substr(0, eq);
            match.value = word.substr(eq + 1);
            match.value_offset = eq + 1;
            return match;
        }
    }

    std::vector<Match> found;
    if (word.compare(0, 2, "--") == 0) {
        std::string prefix = word.substr(0, eq);
        for (const auto& option : p_.options_) {
            for (const auto& flag : option.flags) {
                if (flag.compare(0, 2, "--") != 0 || flag.compare(0, prefix.size(), prefix) != 0) continue;
                Match m;
                m.kind = WordKind::Option;
                m.option = &option;
                m.flag = flag;
                if (eq != std::string::npos) {
                    m.value = word.substr(eq + 1);
                    m.value_offset = eq + 1;
                }
                found.push_back(std::move(m));
                break;  // one candidate per option
            }
        }
        if (found.size() > 1) {
            std::string names;
            for (const auto& m : found) names += (names.empty() ? "" : ", ") + m.flag;
            fail("ambiguous option: " + prefix + " could match " + names);
        }
    } else if (p_.find_flag("-" + word.substr(0, eq)) != nullptr) {
        // A long name with one dash (-client-id) is a mistake to point out,
        // not a short option with its value attached.
    } else if (const Option* option = p_.find_flag(std::string_view(word).substr(0, 2))) {
        Match m;
        m.kind = WordKind::Option;
        m.option = option;
        m.flag = word.substr(0, 2);
        m.value = word.substr(2);
        m.value_offset = 2;
        m.short_attached = true;
        found.push_back(std::move(m));
    }
    if (found.size() == 1) return found.front();

    if (looks_negative(word) || word.find(' ') != std::string::npos) return match;
    match.kind = WordKind::Unknown;
    return match;
}

Json Level::convert(const Convert& convert, const std::vector<std::string>& choices, const std::string& name,
                    const std::string& given, bool secret, bool stdin) const {
    // A secret written "-" comes from standard input, out of the process table.
    std::optional<std::string> read;
    if (secret && stdin && given == "-") {
        read = read_secret_line();
        if (!read)
            fail("argument " + name + ": \"-\" reads the value as one line of standard input, and none came (at most " +
                 std::to_string(SECRET_LINE_LIMIT) + " bytes, no NUL)");
    }
    const std::string& raw = read ? *read : given;
    Json value;
    try {
        value = convert ? convert(raw) : Json(raw);
    } catch (const Error& e) {
        // A refused password is never shown, not even inside the reason.
        fail("argument " + name + ": " + (secret ? std::string("invalid value") : e.message()));
    }
    if (!choices.empty() && std::find(choices.begin(), choices.end(), raw) == choices.end())
        fail("argument " + name + ": invalid choice: " + (secret ? std::string("(hidden)") : quoted_form(raw)) +
             " (choose from " + quoted_list(choices) + ")");
    return value;
}

void Level::store(const Option& option, const std::string& raw, std::size_t word, std::size_t offset) {
    Json value = convert(option.convert, option.choices, detail::option_name(option), raw, option.secret);
    if (option.secret && raw == "-") word = NO_WORD;  // nothing of it stands among the words
    std::size_t index = option_index(option);
    if (option.kind == Kind::Append) {
        if (!seen_[index]) args_.set(option.field, Json::array());
        args_.append(option.field, std::move(value));  // in place: repeating stays linear
    } else {
        args_.set(option.field, std::move(value));
    }
    if (option.secret && word != NO_WORD) args_.add_secret_spot({word, offset});
    seen_[index] = true;
}

std::size_t Level::consume(Match match, std::size_t pos) {
    for (;;) {
        const Option& option = *match.option;
        std::string name = detail::option_name(option);
        switch (option.kind) {
        case Kind::Help:
        case Kind::Version:
            if (match.value) fail("argument " + name + ": ignored explicit argument " + quoted_form(*match.value));
            if (option.kind == Kind::Help)
                out_.write(p_.format_help());
            else
                out_.write(option.default_value.get<std::string>() + "\n");
            throw ProcessExit{0};
        case Kind::Flag:
        case Kind::FlagFalse: {
            args_.set(option.field, option.kind == Kind::Flag);
            seen_[option_index(option)] = true;
            if (!match.value) return pos + 1;
            // "--save=" gives an empty value, which a flag refuses as any other.
            if (!match.short_attached || match.value->empty())
                fail("argument " + name + ": ignored explicit argument " + quoted_form(*match.value));
            // Short flags written together: "-ab" is "-a -b".
            std::string rest = *match.value;
            std::string next = std::string("-") + rest[0];
            const Option* following = p_.find_flag(next);
            if (following == nullptr) {
                unknown_.emplace_back(pos, "-" + rest);
                return pos + 1;
            }
            Match m;
            m.kind = WordKind::Option;
            m.option = following;
            m.flag = next;
            m.value_offset = match.value_offset + 1;
            rest.erase(0, 1);
            if (!rest.empty() && rest[0] == '=') {
                m.value = rest.substr(1);
                m.value_offset += 1;
            } else if (!rest.empty()) {
                m.value = rest;
                m.short_attached = true;
            }
            match = std::move(m);
            continue;
        }
        case Kind::Value:
        case Kind::Append:
            if (match.value) {
                store(option, *match.value, pos, match.value_offset);
                return pos + 1;
            }
            // A password may begin with "-": the next word is its value, whatever it is.
            if (pos + 1 >= words_.size() || (!option.secret && (words_[pos + 1] == "--" ||
                                                                classify(words_[pos + 1]).kind != WordKind::Positional)))
                fail("argument " + name + ": expected one argument");
            store(option, words_[pos + 1], pos + 1, 0);
            return pos + 2;
        }
    }
}

void Level::assign_positionals(const std::vector<std::size_t>& words, std::vector<bool>& missing) {
    const auto& declared = p_.positionals_;
    std::size_t used = 0;
    for (std::size_t i = 0; i < declared.size(); ++i) {
        const Positional& positional = declared[i];
        std::size_t reserve = 0;
        for (std::size_t j = i + 1; j < declared.size(); ++j) reserve += declared[j].nargs == Nargs::Any ? 0 : 1;
        std::size_t remaining = words.size() - used;
        std::size_t take = 0;
        switch (positional.nargs) {
        case Nargs::One: take = remaining >= 1 ? 1 : 0; break;
        case Nargs::OneOrMore: take = remaining >= 1 ? std::max<std::size_t>(1, remaining > reserve ? remaining - reserve : 0) : 0; break;
        case Nargs::Any: take = remaining > reserve ? remaining - reserve : 0; break;
        }
        if (take == 0 && positional.nargs != Nargs::Any) {
            missing[i] = true;
            continue;
        }
        std::string name = detail::positional_metavar(positional);
        Json list = Json::array();
        for (std::size_t k = used; k < used + take; ++k) {
            list.push_back(convert(positional.convert, positional.choices, name, words_[words[k]], positional.secret));
            if (positional.secret && words_[words[k]] != "-") args_.add_secret_spot({words[k], 0});
        }
        args_.set(positional.field, positional.nargs == Nargs::One ? list.front() : list);
        if (positional.whole_command && positional.nargs == Nargs::One) whole_command_word_ = words[used];
        used += take;
    }
    for (std::size_t k = used; k < words.size(); ++k) unknown_.emplace_back(words[k], words_[words[k]]);
}

void Level::take_from_environment() {
    for (const auto& option : p_.options_) {
        if (option.env.empty() || seen_[option_index(option)]) continue;
        // An empty variable is none: a stray "export NAME=" must not stand for a value.
        const char* value = std::getenv(option.env.c_str());
        if (value == nullptr || *value == '\0') continue;
        const std::string text = value;
        ::unsetenv(option.env.c_str());
        // Its value as written, "-" too: the variable itself keeps it out of the process table.
        Json converted = convert(option.convert, option.choices, detail::option_name(option), text, option.secret, false);
        if (option.kind == Kind::Append) {
            args_.set(option.field, Json::array());
            args_.append(option.field, std::move(converted));
        } else {
            args_.set(option.field, std::move(converted));
        }
    }
}

void Level::report_unknown() const {
    if (unknown_.empty()) return;
    auto sorted = unknown_;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string text;
    for (const auto& [index, word] : sorted) text += (text.empty() ? "" : " ") + word;
    fail("unrecognized arguments: " + text + unknown_hint(sorted));
}

std::optional<std::pair<std::string, std::string>> Level::near_miss(
    const std::vector<std::pair<std::size_t, std::string>>& sorted) const {
    for (const auto& [index, word] : sorted) {
        const std::vector<std::string> near = p_.near_flags(word.substr(0, word.find('=')));
        if (near.empty()) continue;
        std::string names;
        for (std::size_t i = 0; i < near.size(); ++i)
            names += (i == 0 ? "" : i + 1 == near.size() ? " or " : ", ") + near[i];
        return std::pair{word, names};
    }
    return std::nullopt;
}

std::string Level::unknown_hint(const std::vector<std::pair<std::size_t, std::string>>& sorted) const {
    // A near miss of an option's name first: that word was meant as the option.
    if (const auto near = near_miss(sorted)) return " (did you mean " + near->second + "?)";
    // Words after the command: the shell split a command given unquoted.
    if (!whole_command_word_ || sorted.back().first < *whole_command_word_) return "";
    std::string command = words_[*whole_command_word_];
    for (const auto& [index, word] : sorted)
        if (index > *whole_command_word_) command += " " + word;
    const Positional* positional = nullptr;
    for (const auto& candidate : p_.positionals_)
        if (candidate.whole_command) positional = &candidate;
    return " (" + detail::positional_metavar(*positional) + " is one argument: quote it whole, as in " +
           shell_quote(command) + ")";
}

void Level::check_required(const std::vector<bool>& missing_positionals) const {
    std::string names;
    for (const auto& entry : p_.order_) {
        std::string name;
        if (entry.positional) {
            if (missing_positionals[entry.index]) name = detail::positional_metavar(p_.positionals_[entry.index]);
        } else {
            const Option& option = p_.options_[entry.index];
            if (option.required && !seen_[entry.index]) name = detail::option_name(option);
        }
        if (!name.empty()) names += (names.empty() ? "" : ", ") + name;
    }
    if (names.empty()) return;
    // The missing option may be there under a mistaken name (-client-id): say so.
    auto sorted = unknown_;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const auto near = near_miss(sorted);
    fail("the following arguments are required: " + names +
         (near ? " (" + near->first + ": did you mean " + near->second + "?)" : std::string()));
}

void Level::run(std::size_t pos) {
    // Fields take their place in declaration order; values replace them as read.
    for (const auto& option : p_.options_)
        if (option.kind != Kind::Help && option.kind != Kind::Version) args_.set(option.field, initial_value(option));
    for (const auto& positional : p_.positionals_)
        args_.set(positional.field, positional.nargs == Nargs::Any ? Json::array() : Json());
    const CommandGroup* group = p_.group();
    if (group != nullptr) args_.set(group->field(), nullptr);

    std::vector<std::size_t> positional_words;
    std::vector<bool> missing(p_.positionals_.size(), false);
    bool options_done = false;
    while (pos < words_.size()) {
        const std::string& word = words_[pos];
        if (!options_done) {
            if (word == "--") {
                options_done = true;
                ++pos;
                continue;
            }
            Match match = classify(word);
            if (match.kind == WordKind::Option) {
                pos = consume(std::move(match), pos);
                continue;
            }
            if (match.kind == WordKind::Unknown) {
                unknown_.emplace_back(pos, word);
                ++pos;
                continue;
            }
        }
        if (group != nullptr && positional_words.size() == p_.positionals_.size()) {
            report_unknown();
            assign_positionals(positional_words, missing);
            const Parser* chosen = group->find(word);
            if (chosen == nullptr)
                fail("argument " + group->metavar() + ": invalid choice: " + quoted_form(word) + " (choose from " +
                     quoted_list(group->words()) + ")");
            args_.set(group->field(), word);
            Level(*chosen, words_, out_, err_, args_).run(pos + 1);
            take_from_environment();
            check_required(missing);
            return;
        }
        positional_words.push_back(pos);
        ++pos;
    }
    assign_positionals(positional_words, missing);
    take_from_environment();
    // Missing arguments first: a password that starts with "-" is then never
    // echoed as an unrecognised word.
    check_required(missing);
    report_unknown();
}

ParsedArgs Parser::parse(const std::vector<std::string>& words, std::string& out, std::string& err) const {
    ParsedArgs args;
    Level(*this, words, Level::Sink(out), Level::Sink(err), args).run(0);
    return args;
}

ParsedArgs Parser::parse(const std::vector<std::string>& words) const {
    ParsedArgs args;
    Level(*this, words, Level::Sink(stdout), Level::Sink(stderr), args).run(0);
    return args;
}

}  // namespace quorvane::argtree
