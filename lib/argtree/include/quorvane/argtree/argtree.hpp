#pragma once

// The command-line parser engine of quorvadm, quorvrun and quorvxfer.
//
// A parser is declared once: options, positionals and at most one group of
// command words, each word with a parser of its own. Parsing yields one flat
// record in which a field is absent (its parser was not on the path taken),
// none (JSON null) or a value. Help, version and argument errors end the
// program by throwing ProcessExit after writing to the given streams: help and
// version with status 0 on standard output, errors with status 2 on standard
// error as the usage of the parser concerned and "<prog>: error: <text>".

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvane::argtree {

using Json = nlohmann::ordered_json;

// Turns one argument text into the field's value. A rejection throws a
// quorvane::Error; its message() becomes the text of the argument error.
using Convert = std::function<Json(const std::string&)>;

// The parser's integer (parse_integer_text: digits of any script, blanks, a
// sign and underscores between digits); no range check, a value beyond 64 bits
// saturates. Refuses with "invalid int value: '<text>'".
Json to_integer(const std::string& text);
// A floating-point number. Refuses with "invalid float value: '<text>'".
Json to_decimal(const std::string& text);

enum class Kind {
    Value,      // one value; the last occurrence wins
    Append,     // one value per occurrence, collected in a list (none when never given)
    Flag,       // no value; true when given, else false
    FlagFalse,  // no value; false when given, else true
    Help,       // writes the parser's help, status 0
    Version,    // writes the version text, status 0
};

struct Option {
    std::vector<std::string> flags;  // "-H", "--host"; the first one shows in usage
    std::string field;               // empty: the first long flag without "--", "-" as "_"
    Kind kind = Kind::Value;
    Convert convert;                 // empty: the text unchanged
    Json default_value;              // null is none; stored as it is, never converted
    bool required = false;
    std::string metavar;             // empty: the field in capitals, or the choices
    std::string help;                // empty: listed without a help text
    std::vector<std::string> choices;
    // The value is a password: where it stood among the words is recorded so
    // that the caller can overwrite it in the process's argument memory. Its
    // value is the next word whatever it begins with ("-P -x" gives "-x"),
    // and the value "-" is read as one line from standard input instead
    // (see read_secret_line), so that it never stands in the process table.
    bool secret = false;
    // Not given: the value of this environment variable when it is set and
    // not empty (then taken out of the environment, so no program started
    // later inherits it). Empty: none.
    std::string env;
};

enum class Nargs { One, OneOrMore, Any };

struct Positional {
    std::string field;
    Nargs nargs = Nargs::One;
    Convert convert;
    std::string metavar;  // empty: the field
    std::string help;
    std::vector<std::string> choices;
    bool secret = false;  // as Option::secret; "-" reads standard input
    // A shell command meant as one word: words that spill over it (uname -a
    // unquoted) get a hint to quote it whole. Nargs::One only.
    bool whole_command = false;
};

// One line of standard input for a secret given as "-": the line without
// its line end (LF or CR LF), read a byte at a time so that a second "-"
// gets the next line. None at end of input before any byte, or when the
// line is longer than SECRET_LINE_LIMIT bytes or holds a NUL.
inline constexpr std::size_t SECRET_LINE_LIMIT = 4096;
std::optional<std::string> read_secret_line(int fd = 0);

// Where a secret value stands: words[word], from byte offset on.
struct SecretSpot {
    std::size_t word;
    std::size_t offset;
};

// The flat result of one parse.
class ParsedArgs {
public:
    bool has(std::string_view field) const { return find(field) != nullptr; }
    // nullptr when the field is absent.
    const Json* find(std::string_view field) const;
    // The value; InvalidArgument when the field is absent.
    const Json& at(std::string_view field) const;
    // Absent or none.
    bool is_none(std::string_view field) const;

    // Typed reads; nullopt when the field is absent or none.
    std::optional<std::string> text(std::string_view field) const;
    std::optional<std::int64_t> integer(std::string_view field) const;
    std::optional<double> decimal(std::string_view field) const;
    std::vector<std::string> texts(std::string_view field) const;  // empty when absent or none
    bool flag(std::string_view field, bool when_absent = false) const;

    void set(const std::string& field, Json value);
    // Adds value to the field's list in place (a field that holds no list
    // gets one).
    void append(const std::string& field, Json value);
    const Json& record() const { return record_; }

    const std::vector<SecretSpot>& secret_spots() const { return secrets_; }
    void add_secret_spot(SecretSpot spot) { secrets_.push_back(spot); }

private:
    Json record_ = Json::object();
    std::vector<SecretSpot> secrets_;
};

// Overwrites the secret values of a parse in the process's argument memory
// (argv as main received it, the program name first), so that other local
// users cannot read them from the process table.
void wipe_secret_words(int argc, char** argv, const ParsedArgs& args);

class Parser;

// The command words of one parser; the chosen word is stored in field.
class CommandGroup {
public:
    CommandGroup(std::string parent_prog, std::string field, std::string metavar);

    // Declares a word with the help shown in its parent's listing; returns the
    // word's own parser, named "<parent prog> <word>".
    Parser& add(const std::string& word, std::string help = {});
    // The same, but the word's parser is declared by build only when it is
    // first needed (a parse that reaches the word, or find()): a program that
    // runs one command then builds the grammar of that command alone.
    void add(const std::string& word, std::string help, std::function<void(Parser&)> build);

    const std::string& field() const { return field_; }
    const std::string& metavar() const { return metavar_; }
    std::vector<std::string> words() const;
    const Parser* find(std::string_view word) const;

private:
    friend class Parser;
    struct Entry {
        std::string word;
        std::string help;
        // Built on first use when build is set; parsing is single-threaded.
        mutable std::unique_ptr<Parser> parser;
        std::function<void(Parser&)> build;
    };
    Entry& declare(const std::string& word, std::string help);
    std::string parent_prog_;
    std::string field_;
    std::string metavar_;
    std::deque<Entry> entries_;
};

class Parser {
public:
    // Every parser answers -h and --help.
    explicit Parser(std::string prog, std::string description = {});
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    Parser& add(Option option);
    Parser& add(Positional positional);
    // An option that writes text and a line break to standard output, status 0.
    Parser& add_version(std::vector<std::string> flags, std::string text);
    // The one group of command words; they follow this parser's positionals.
    CommandGroup& add_group(std::string field, std::string metavar);

    const std::string& prog() const { return prog_; }
    const CommandGroup* group() const { return group_.get(); }

    // "usage: ..." and a line break.
    std::string format_usage() const;
    // Usage, description and the argument listing.
    std::string format_help() const;

    // Parses the words (without the program name). Throws ProcessExit{0} after
    // help or version and ProcessExit{2} after an argument error. Help and
    // version texts are appended to out, argument errors to err.
    ParsedArgs parse(const std::vector<std::string>& words, std::string& out, std::string& err) const;
    // The same, written to standard output and standard error, each text
    // flushed at once.
    ParsedArgs parse(const std::vector<std::string>& words) const;

private:
    friend class Level;
    struct Entry {
        bool positional;
        std::size_t index;
    };
    const Option* find_flag(std::string_view flag) const;
    // The long flags closest to word (a typo's edit distance, transposed
    // letters as one edit), nearest first; none when none is near.
    std::vector<std::string> near_flags(std::string_view word) const;

    std::string prog_;
    std::string description_;
    std::vector<Option> options_;
    std::vector<Positional> positionals_;
    std::vector<Entry> order_;  // declaration order, for the list of missing arguments
    std::unique_ptr<CommandGroup> group_;
};

}  // namespace quorvane::argtree
