/*
 * Builds one sample command tree and runs command lines through it, checking the parsed record,
 * the exit status and the text written to the output and error strings. Most tests go through a
 * helper that turns the exception ending a parse into a status, so success and failure are
 * compared as plain data. Two tables drive the bulk of it, one of lines that must parse and one of
 * lines that must fail with status 2. The remaining tests cover secrets, number conversion, help
 * layout, record reads and declaration rules, several with small parsers of their own. The sample
 * tree is shared by the whole process, while tests that replace standard input or set environment
 * variables change process-wide state and rely on it being put back or consumed.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "quorvane/argtree/argtree.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/base/exit.hpp"

namespace quorvane::argtree {
namespace {

// A tree that exercises every rule of the engine, shaped like the programs'.
const Parser& tree() {
    // Built by the first call and never deleted, so references into it stay valid until the
    // process ends. Tests see it only as const, and the lazily declared "export" command still
    // gets built through that const view.
    static const Parser* root = [] {
        auto* p = new Parser("prog", "Try the engine.");
        // An option without .field is recorded under its long name with dashes turned to
        // underscores, so --env-file becomes env_file. Where the record uses another name, as with
        // env_args for --env, .field sets it.
        p->add({.flags = {"--daemon-port"},
                .convert = [](const std::string& raw) -> Json {
                    // The thrown text becomes the tail of the error line, after "argument
                    // --daemon-port: ". Only the word "0" takes this path; other words go on to
                    // to_integer.
                    if (raw == "0") throw InvalidArgument("must be 1..65535 (got: 0)");
                    return to_integer(raw);
                },
                .metavar = "PORT"})
            .add({.flags = {"--env"}, .field = "env_args", .kind = Kind::Append, .metavar = "KEY=VALUE"})
            .add({.flags = {"--env-file"}, .metavar = "PATH"})
            .add_version({"--version"}, "prog 1.0")
            .add({.flags = {"--exit-codes"}, .field = "show_exit_codes", .kind = Kind::Flag});
        // A group must come after the parser's positionals and there can be one per parser, so
        // commands are hung on this reference instead of calling add_group again.
        CommandGroup& commands = p->add_group("subcommand", "COMMAND");

        // The four names starting with --s exist to make that prefix ambiguous, and the error
        // lists them in the order declared here, so reordering them changes expected texts.
        // Password defaults to empty text while host has no default, which lets the tables tell ""
        // from null.
        commands.add("connect", "Connect.")
            .add({.flags = {"--client-id"}, .required = true, .metavar = "NAME"})
            .add({.flags = {"-H", "--host"}, .metavar = "HOST"})
            .add({.flags = {"-p", "--port"}, .convert = to_integer, .default_value = 22, .metavar = "PORT"})
            .add({.flags = {"-P", "--password"}, .default_value = "", .metavar = "PASS", .secret = true})
            .add({.flags = {"-s", "--sudo-password"}, .metavar = "PASS", .secret = true})
            .add({.flags = {"--save"}, .kind = Kind::Flag})
            .add({.flags = {"--store"}, .kind = Kind::Flag})
            .add({.flags = {"--server"}, .field = "server_name", .metavar = "NAME"});
        commands.add("pw", "Password.").add(Positional{.field = "password", .metavar = "PASSWORD", .secret = true});

        CommandGroup& actions = commands.add("group", "Groups.").add_group("group_action", "ACTION");
        // OneOrMore makes "group add g" fail for want of SERVER, while Any below lets "group
        // remove g" through with an empty list.
        actions.add("add")
            .add(Positional{.field = "group_name", .metavar = "NAME"})
            .add(Positional{.field = "servers", .nargs = Nargs::OneOrMore, .metavar = "SERVER"});
        actions.add("remove")
            .add(Positional{.field = "group_name", .metavar = "NAME"})
            .add(Positional{.field = "servers", .nargs = Nargs::Any, .metavar = "SERVER"});

        // Declared lazily: every case through it also holds the lazy path.
        commands.add("export", {}, [](Parser& e) {
            // Being required, --output also shows that a lazily built command reports missing
            // arguments. FlagFalse inverts the flag: include_policies is true when the option is
            // absent and false when it is given.
            e.add({.flags = {"--output"}, .required = true, .metavar = "PATH"})
                .add({.flags = {"--no-policies"}, .field = "include_policies", .kind = Kind::FlagFalse});
        });
        commands.add("num")
            .add({.flags = {"--lines"}, .convert = to_integer, .default_value = 50})
            .add({.flags = {"--speed"}, .convert = to_decimal, .default_value = 1.0});
        // Two flags and one option taking a value, for joined short options: in "-vanX" the
        // letters v and a set flags, then n takes the rest, "X". In "-van=X" the "=" is dropped
        // and n is again "X".
        commands.add("ps")
            .add({.flags = {"--all", "-a"}, .kind = Kind::Flag})
            .add({.flags = {"-v"}, .kind = Kind::Flag})
            .add({.flags = {"-n"}});
        // Choices are compared with case, so "debug" is refused. With no metavar, usage shows the
        // choices themselves as {DEBUG,INFO}.
        commands.add("mode").add({.flags = {"--log-level"}, .default_value = "INFO", .choices = {"DEBUG", "INFO"}});
        // whole_command makes spilled words produce the hint about quoting. "run uname -a" gets
        // it, while "run -x ls" does not, since there the unknown word stands before the command.
        commands.add("run")
            .add(Positional{.field = "command", .metavar = "COMMAND", .whole_command = true})
            .add({.flags = {"--server"}, .field = "server_name", .metavar = "NAME"})
            .add({.flags = {"--servers"}, .metavar = "S1,S2"})
            .add({.flags = {"--follow", "-f"}, .kind = Kind::Flag});
        return p;
    }();
    return *root;
}

struct Outcome {
    int status = -1;  // -1: parsed without ending the program
    // Filled by reference during the parse, so whatever was written before a ProcessExit is still
    // here after the catch.
    std::string out, err;
    ParsedArgs args;
};

// When parsing ends the program, args stays a default record, so callers check status before
// reading fields. Only ProcessExit is caught; another exception, such as InvalidArgument, escapes
// and fails the test.
Outcome run(const std::vector<std::string>& words) {
    Outcome o;
    try {
        o.args = tree().parse(words, o.out, o.err);
    } catch (const ProcessExit& e) {
        o.status = e.code;
    }
    return o;
}

// Shared by both tables, which read expect differently: the Parses test parses it as JSON, the
// Fails test searches for it as plain text.
struct Case {
    std::vector<std::string> words;
    std::string expect;  // fields the record must hold (JSON), or a text standard error must hold
    // Field names the record must not hold at all, which is different from holding null. Only the
    // Parses test reads it.
    std::vector<std::string> absent = {};
};

// GoogleTest finds this by argument-dependent lookup and uses it to print a case's parameter. The
// brackets keep empty words and words with blanks apart.
void PrintTo(const Case& c, std::ostream* os) {
    for (const auto& w : c.words) *os << "[" << w << "] ";
}

// Has no code of its own; a separate fixture type per table lets each have its own test body and
// its own cases.
class Parses : public ::testing::TestWithParam<Case> {};

TEST_P(Parses, RecordHoldsFields) {
    const Case& c = GetParam();
    Outcome o = run(c.words);
    // Must be an ASSERT: after a failed parse the record is empty, and the field checks below
    // would only add noise to the real error text.
    ASSERT_EQ(o.status, -1) << o.err;
    EXPECT_EQ(o.err, "");
    Json expect = Json::parse(c.expect);
    // Only listed fields are compared, so a row may leave out the rest of the record.
    for (const auto& [field, value] : expect.items()) {
        // Checked before at(), which throws InvalidArgument for a field the record lacks.
        ASSERT_TRUE(o.args.has(field)) << field << " missing from " << o.args.record().dump();
        EXPECT_EQ(o.args.at(field), value) << field << " in " << o.args.record().dump();
    }
    for (const auto& field : c.absent) EXPECT_FALSE(o.args.has(field)) << field << " in " << o.args.record().dump();
}

// A row traced: in "connect --cl a --ho=h -p2222 -Pp", --cl fits only --client-id, --ho fits only
// --host, and "-p2222" splits after its letter into port 2222. A plain option accepts "-5" as a
// separate value because it is a negative number. Secret options go further and take whatever word
// follows, so "-s --save" stores "--save" as the password and leaves save false.
INSTANTIATE_TEST_SUITE_P(
    Table, Parses,
    ::testing::Values(
        // Nothing given: the group is none and no command's field exists.
        Case{{}, R"({"subcommand": null, "env_args": null, "env_file": null, "show_exit_codes": false})",
             {"client_id", "password", "group_action"}},
        Case{{"--env", "A=1"}, R"({"subcommand": null, "env_args": ["A=1"]})"},
        // Defaults are stored unconverted; none stays distinct from the empty text.
        Case{{"connect", "--client-id", "a"},
             R"({"subcommand": "connect", "client_id": "a", "port": 22, "password": "", "host": null,
                 "save": false, "server_name": null})",
             {"output", "group_action", "servers"}},
        // Unique prefixes, "=" and values attached to short options.
        Case{{"connect", "--cl", "a", "--ho=h", "-p2222", "-Pp"},
             R"({"client_id": "a", "host": "h", "port": 2222, "password": "p"})"},
        Case{{"connect", "--client-id", "a", "--sa"}, R"({"save": true, "store": false})"},
        // Values that begin with "-": attached, negative numbers.
        Case{{"connect", "--client-id", "a", "--password=-x", "-p", "-5"}, R"({"password": "-x", "port": -5})"},
        Case{{"connect", "--client-id", "a", "-P=-x"}, R"({"password": "-x"})"},
        Case{{"connect", "--client-id", "a", "-P", ""}, R"({"password": ""})"},
        // A password is the next word, whatever it begins with.
        Case{{"connect", "--client-id", "a", "-P", "-x", "-s", "--save"}, R"({"password": "-x", "sudo_password": "--save", "save": false})"},
        Case{{"connect", "--client-id", "a", "-P", "--", "--host", "h"}, R"({"password": "--", "host": "h"})"},
        // Last value wins.
        Case{{"connect", "--client-id", "a", "-p", "1", "--port", "2", "-H", "x", "--host", "y"},
             R"({"port": 2, "host": "y"})"},
        // "--" ends options at its level; "-" alone and words with blanks are positionals.
        Case{{"pw", "--", "-x"}, R"({"password": "-x"})"},
        Case{{"pw", "-a b"}, R"({"password": "-a b"})"},
        Case{{"pw", "--", "--"}, R"({"password": "--"})"},
        Case{{"--", "pw", "x"}, R"({"subcommand": "pw", "password": "x"})"},
        // Repeatable options keep command-line order; an exact name beats a prefix.
        Case{{"--env", "A=1", "--env=B=x=y", "--env-f", "e.json", "pw", "p"},
             R"({"env_args": ["A=1", "B=x=y"], "env_file": "e.json", "password": "p"})"},
        // Nested groups: an action group left out is none.
        Case{{"group"}, R"({"subcommand": "group", "group_action": null})", {"group_name", "servers"}},
        Case{{"group", "add", "g", "s1", "s2"},
             R"({"group_action": "add", "group_name": "g", "servers": ["s1", "s2"]})"},
        Case{{"group", "remove", "g"}, R"({"group_name": "g", "servers": []})"},
        Case{{"group", "add", "--", "-g", "s"}, R"({"group_name": "-g", "servers": ["s"]})"},
        Case{{"export", "--no-policies", "--output", "a.zip"}, R"({"include_policies": false, "output": "a.zip"})"},
        Case{{"export", "--output", "a.zip"}, R"({"include_policies": true})"},
        Case{{"num"}, R"({"lines": 50, "speed": 1.0})"},
        Case{{"num", "--lines", " 1_000 ", "--speed", "-1.5"}, R"({"lines": 1000, "speed": -1.5})"},
        Case{{"num", "--speed", "2"}, R"({"speed": 2.0})"},
        // Short flags written together, the last one possibly taking a value.
        Case{{"ps", "-av"}, R"({"all": true, "v": true, "n": null})"},
        Case{{"ps", "-vanX"}, R"({"all": true, "v": true, "n": "X"})"},
        Case{{"ps", "-van=X"}, R"({"n": "X"})"},
        Case{{"mode"}, R"({"log_level": "INFO"})"},
        Case{{"mode", "--log-level", "DEBUG"}, R"({"log_level": "DEBUG"})"}));

class Fails : public ::testing::TestWithParam<Case> {};

TEST_P(Fails, WithUsageAndErrorLine) {
    const Case& c = GetParam();
    Outcome o = run(c.words);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    // rfind with position 0 can match only at the start, so this is a prefix test: the usage text
    // must come first.
    EXPECT_EQ(o.err.rfind("usage: ", 0), 0u) << o.err;
    // A substring search, so rows may give just a part of the message. Rows ending in a newline
    // also pin where the message stops.
    EXPECT_NE(o.err.find(c.expect), std::string::npos) << o.err;
    EXPECT_EQ(o.err.back(), '\n');
}

INSTANTIATE_TEST_SUITE_P(
    Table, Fails,
    ::testing::Values(
        Case{{"connect"}, "prog connect: error: the following arguments are required: --client-id\n"},
        Case{{"connect", "--client-id", "a", "--s", "x"},
             "prog connect: error: ambiguous option: --s could match --sudo-password, --save, --store, --server\n"},
        Case{{"connect", "--client-id", "a", "--s=x"}, "error: ambiguous option: --s could match"},
        Case{{"--e", "x"}, "prog: error: ambiguous option: --e could match --env, --env-file, --exit-codes\n"},
        Case{{"connect", "--client-id", "a", "--save=x"}, "error: argument --save: ignored explicit argument 'x'\n"},
        Case{{"connect", "--client-id", "a", "-P"}, "argument -P/--password: expected one argument"},
        Case{{"connect", "--client-id", "a", "-p", "abc"}, "error: argument -p/--port: invalid int value: 'abc'\n"},
        Case{{"num", "--speed", "fast"}, "prog num: error: argument --speed: invalid float value: 'fast'\n"},
        Case{{"num", "--speed", "0x10"}, "invalid float value: '0x10'"},
        // A conversion callback's own error text.
        Case{{"--daemon-port", "0", "pw", "p"}, "prog: error: argument --daemon-port: must be 1..65535 (got: 0)\n"},
        Case{{"mode", "--log-level", "debug"},
             "error: argument --log-level: invalid choice: 'debug' (choose from 'DEBUG', 'INFO')\n"},
        Case{{"nope"},
             "prog: error: argument COMMAND: invalid choice: 'nope' (choose from 'connect', 'pw', 'group', "
             "'export', 'num', 'ps', 'mode', 'run')\n"},
        Case{{"group", "list"}, "prog group: error: argument ACTION: invalid choice: 'list'"},
        // Options of one level are unknown at another.
        Case{{"pw", "p", "--env", "A=1"}, "prog pw: error: unrecognized arguments: --env A=1\n"},
        Case{{"--client-id", "a", "connect"}, "prog: error: unrecognized arguments: --client-id\n"},
        Case{{"pw", "p", "-x"}, "prog pw: error: unrecognized arguments: -x\n"},
        Case{{"pw", "a", "b"}, "prog pw: error: unrecognized arguments: b\n"},
        Case{{"ps", "-az"}, "prog ps: error: unrecognized arguments: -z\n"},
        Case{{"pw"}, "prog pw: error: the following arguments are required: PASSWORD\n"},
        Case{{"group", "add", "g"}, "prog group add: error: the following arguments are required: SERVER\n"},
        Case{{"group", "add"}, "error: the following arguments are required: NAME, SERVER\n"},
        Case{{"export"}, "error: the following arguments are required: --output\n"},
        Case{{"connect", "--client-id", "a", "--help=x"}, "argument -h/--help: ignored explicit argument 'x'"},
        // A flag with "=" and nothing after it is no plain flag either.
        Case{{"connect", "--client-id", "a", "--save="}, "error: argument --save: ignored explicit argument ''\n"},
        Case{{"--exit-codes=", "pw", "p"}, "prog: error: argument --exit-codes: ignored explicit argument ''\n"},
        // Missing arguments come before unrecognised words.
        Case{{"pw", "-MyS3cret"}, "prog pw: error: the following arguments are required: PASSWORD\n"},
        Case{{"export", "--bogus"}, "prog export: error: the following arguments are required: --output\n"},
        // A near miss of an option's name is named; a word near none is not.
        Case{{"connect", "--client-id", "a", "--sever", "x"},
             "prog connect: error: unrecognized arguments: --sever x (did you mean --server?)\n"},
        Case{{"connect", "--client-id", "a", "--sotre"}, "unrecognized arguments: --sotre (did you mean --store?)\n"},
        Case{{"connect", "--client-id", "a", "--sever=web"},
             "unrecognized arguments: --sever=web (did you mean --server?)\n"},
        Case{{"run", "--sever", "web", "ls"}, "unrecognized arguments: --sever ls (did you mean --server?)\n"},
        Case{{"run", "ls", "--folow"}, "unrecognized arguments: --folow (did you mean --follow?)\n"},
        // A long name with one dash, also where a short option's letter begins it.
        Case{{"connect", "--client-id", "a", "-server", "x"},
             "prog connect: error: unrecognized arguments: -server x (did you mean --server?)\n"},
        Case{{"connect", "--client-id", "a", "-sudo-password", "x"},
             "unrecognized arguments: -sudo-password x (did you mean --sudo-password?)\n"},
        Case{{"connect", "-client-id", "a"},
             "prog connect: error: the following arguments are required: --client-id (-client-id: did you mean "
             "--client-id?)\n"},
        Case{{"connect", "--client-id", "a", "--bogus"}, "prog connect: error: unrecognized arguments: --bogus\n"},
        Case{{"connect", "--client-id", "a", "--xyzzy"}, "unrecognized arguments: --xyzzy\n"},
        // A command given unquoted: its words spill over the one argument.
        Case{{"run", "uname", "-a"},
             "prog run: error: unrecognized arguments: -a (COMMAND is one argument: quote it whole, as in "
             "'uname -a')\n"},
        Case{{"run", "ls", "-la", "/var/log", "--server", "web"},
             "unrecognized arguments: -la /var/log (COMMAND is one argument: quote it whole, as in "
             "'ls -la /var/log')\n"},
        Case{{"run", "-x", "ls"}, "prog run: error: unrecognized arguments: -x\n"},
        // Bytes that are not UTF-8 come out as "?", one per byte.
        Case{{"pw", "a", "b\xff\xfe\xc3"}, "prog pw: error: unrecognized arguments: b???\n"},
        Case{{"pw", "a", "\xc3\xa9\xe2\x82"}, "unrecognized arguments: \xc3\xa9??\n"}));

TEST(ArgtreeSecrets, ARefusedSecretIsNeverShown) {
    Parser p("prog");
    // One option fails in its conversion and the other in its choices, the two checks whose
    // ordinary messages quote the refused value.
    p.add({.flags = {"--key"}, .convert = to_integer, .metavar = "KEY", .secret = true})
        .add({.flags = {"--pick"}, .metavar = "P", .choices = {"a", "b"}, .secret = true});
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"--key", "hunter2"}, std::vector<std::string>{"--pick=hunter2"}}) {
        std::string out, err;
        try {
            p.parse(words, out, err);
            // Reached only if parse returns, which would otherwise let the test pass without the
            // refusal it is about.
            ADD_FAILURE() << "parsed";
        } catch (const ProcessExit& e) {
            EXPECT_EQ(e.code, 2);
        }
        EXPECT_EQ(err.find("hunter2"), std::string::npos) << err;
        // Leaving the value out is not enough: the error line itself must still be there.
        EXPECT_NE(err.find("error: argument"), std::string::npos) << err;
    }
}

// Numbers too large for 64 bits are clamped to the nearest limit instead of being refused, while
// malformed text throws.
TEST(ArgtreeValues, OneIntegerConversionForEveryWord) {
    struct Case {
        std::string in;
        std::int64_t out;
    } cases[] = {
        {"\xd9\xa3", 3},                          // ARABIC-INDIC DIGIT THREE
        {" 1_000 ", 1000},
        {"99999999999999999999999", std::numeric_limits<std::int64_t>::max()},
        {"-99999999999999999999999", std::numeric_limits<std::int64_t>::min()},
    };
    for (const auto& c : cases) EXPECT_EQ(to_integer(c.in), c.out) << c.in;
    // The literal "\x1c" "2" is split because a hex escape takes as many hex digits as follow, and
    // "\x1c2" would be one out-of-range character. It shows that this control character is not
    // skipped like a leading blank. A single underscore between digits is accepted, a doubled one
    // is not.
    for (const char* bad : {"1.5", "\x1c" "2", "", "1__0"}) EXPECT_THROW(to_integer(bad), InvalidArgument) << bad;
    // The same conversion reached through an option: the two bytes d9 a3 arrive as port 3.
    Outcome o = run({"connect", "--client-id", "a", "-p", "\xd9\xa3"});
    EXPECT_EQ(o.status, -1) << o.err;
    EXPECT_EQ(o.args.integer("port"), 3);
}

TEST(ArgtreeValues, RepeatingAnAppendOptionKeepsEveryValueInOrder) {
    std::vector<std::string> words;
    // Yields 40,000 words, enough that an append whose cost grows with the list's length would
    // show up as a slow test.
    for (int i = 0; i < 20000; ++i) {
        words.push_back("--env");
        words.push_back("K" + std::to_string(i) + "=v");
    }
    words.push_back("pw");
    words.push_back("p");
    std::string out, err;
    // Parses directly, so a ProcessExit would escape and fail the test at once.
    const ParsedArgs args = tree().parse(words, out, err);
    const auto list = args.texts("env_args");
    // Must stop the test on a mismatch, since front() and back() are undefined on an empty list.
    ASSERT_EQ(list.size(), 20000u);
    EXPECT_EQ(list.front(), "K0=v");
    EXPECT_EQ(list.back(), "K19999=v");
}

TEST(ArgtreeHelp, HelpAndVersionEndWithStatusZeroBeforeLaterWords) {
    // "nope" is an invalid command and would give status 2 if it were reached, so status 0 proves
    // that --version ends the parse on the spot.
    Outcome o = run({"--version", "nope"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "prog 1.0\n");
    EXPECT_EQ(o.err, "");

    // Help comes before the missing required option is noticed.
    o = run({"connect", "--he", "--bogus"});
    // --he is a unique prefix of --help, as --host parts from it at the third letter. Neither the
    // missing --client-id nor the unknown --bogus is reported.
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, tree().group()->find("connect")->format_help());
    EXPECT_EQ(o.out.rfind("usage: prog connect [-h] --client-id NAME [-H HOST]", 0), 0u) << o.out;
    EXPECT_EQ(o.err, "");

    o = run({"-h", "nope"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, tree().format_help());
}

TEST(ArgtreeHelp, LayoutListsCommandsAndOptionsInDeclaredOrder) {
    // The text column follows the widest entry: "  --daemon-port PORT" is 20 characters, and two
    // blanks bring the texts to column 22. Wrapped usage lines are indented by 12, the length of
    // "usage: prog ". Adding an option or command to the sample tree therefore changes this text.
    EXPECT_EQ(tree().format_help(),
              "usage: prog [-h] [--daemon-port PORT] [--env KEY=VALUE] [--env-file PATH]\n"
              "            [--version] [--exit-codes]\n"
              "            COMMAND ...\n"
              "\n"
              "Try the engine.\n"
              "\n"
              "positional arguments:\n"
              "  COMMAND\n"
              "    connect           Connect.\n"
              "    pw                Password.\n"
              "    group             Groups.\n"
              "    export\n"
              "    num\n"
              "    ps\n"
              "    mode\n"
              "    run\n"
              "\n"
              "options:\n"
              "  -h, --help          show this help message and exit\n"
              "  --daemon-port PORT\n"
              "  --env KEY=VALUE\n"
              "  --env-file PATH\n"
              "  --version           show program's version number and exit\n"
              "  --exit-codes\n");
    // The program name in a nested usage line is the full path of commands leading to it.
    const Parser& add = *tree().group()->find("group")->group()->find("add");
    EXPECT_EQ(add.format_usage(), "usage: prog group add [-h] NAME SERVER [SERVER ...]\n");
    const Parser& remove = *tree().group()->find("group")->group()->find("remove");
    EXPECT_EQ(remove.format_usage(), "usage: prog group remove [-h] NAME [SERVER ...]\n");
    const Parser& mode = *tree().group()->find("mode");
    EXPECT_EQ(mode.format_usage(), "usage: prog mode [-h] [--log-level {DEBUG,INFO}]\n");
}

TEST(ArgtreeHelp, LongHelpTextsWrapUnderTheirColumn) {
    Parser p("tool");
    // At 35 characters the option entry is wider than the text column, so its help starts on the
    // next line instead of pushing the column out.
    p.add({.flags = {"--a-rather-long-option-name"},
           .metavar = "VALUE",
           .help = "A help text long enough that it has to continue on a second line of the listing."});
    std::string help = p.format_help();
    EXPECT_NE(help.find("  --a-rather-long-option-name VALUE\n"
                        "                        A help text long enough that it has to continue on a\n"
                        "                        second line of the listing.\n"),
              std::string::npos)
        << help;
}

// A spot gives the index of a word in the full command line, counting the command itself, and the
// offset in that word where the secret starts. "-Psecret" is word 3 with offset 2, and
// "--sudo-password=" is 16 characters long, so the value in word 4 starts at 16. The second -P is
// recorded as well as the first, although only the last value is kept.
TEST(ArgtreeSecrets, RecordWhereEachPasswordStands) {
    Outcome o = run({"connect", "--client-id", "a", "-Psecret", "--sudo-password=pw", "-P", "again"});
    ASSERT_EQ(o.status, -1) << o.err;
    // Indexing below needs exactly this many entries, so a wrong count must end the test.
    ASSERT_EQ(o.args.secret_spots().size(), 3u);
    EXPECT_EQ(o.args.secret_spots()[0].word, 3u);
    EXPECT_EQ(o.args.secret_spots()[0].offset, 2u);
    EXPECT_EQ(o.args.secret_spots()[1].word, 4u);
    EXPECT_EQ(o.args.secret_spots()[1].offset, 16u);
    EXPECT_EQ(o.args.secret_spots()[2].word, 6u);
    EXPECT_EQ(o.args.secret_spots()[2].offset, 0u);

    // "--" counts as a word too, so the password is word 2.
    o = run({"pw", "--", "-s"});
    ASSERT_EQ(o.args.secret_spots().size(), 1u);
    EXPECT_EQ(o.args.secret_spots()[0].word, 2u);
}

// Standard input replaced by a pipe that holds text, for one scope.
class StandardInput {
public:
    // The text is written before anything reads it, so it has to fit in the pipe's buffer or the
    // write would block; the longest used here is 5,001 bytes. Closing the write end lets a reader
    // see end of input after the last byte.
    explicit StandardInput(const std::string& text) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        if (!text.empty() && ::write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("write");
        ::close(fds[1]);
        // Keeps a second descriptor for the real standard input, because dup2 closes descriptor 0
        // before replacing it.
        saved_ = ::dup(0);
        ::dup2(fds[0], 0);
        ::close(fds[0]);
    }
    // Restores descriptor 0 first and then drops the copy. Since descriptor 0 belongs to the whole
    // process, the replacement has to end with its scope.
    ~StandardInput() {
        ::dup2(saved_, 0);
        ::close(saved_);
    }

private:
    int saved_ = -1;
};

TEST(ArgtreeSecrets, ADashReadsEachSecretAsOneLineOfStandardInputInCommandLineOrder) {
    {
        // -s comes first on the command line, so it gets the first line although --password is
        // declared earlier. The line end is removed together with its carriage return, and a value
        // read this way may begin with "-".
        const StandardInput input("-first pw\r\nsecond\nleft for the program\n");
        Outcome o = run({"connect", "--client-id", "a", "-s", "-", "--password=-"});
        ASSERT_EQ(o.status, -1) << o.err;
        EXPECT_EQ(o.args.text("sudo_password"), "-first pw");
        EXPECT_EQ(o.args.text("password"), "second");
        EXPECT_TRUE(o.args.secret_spots().empty()) << "no word holds them";
        // Reads the descriptor directly to show that parsing took no byte beyond the second
        // newline; a buffered read would have swallowed the third line.
        char rest[64] = {};
        EXPECT_EQ(std::string(rest, ::read(0, rest, sizeof rest)), "left for the program\n");
    }
    {
        const StandardInput input("last line without its end");
        // End of input closes a line as well as a newline does, provided there is some text.
        EXPECT_EQ(run({"pw", "-"}).args.text("password"), "last line without its end");
    }
    // Three refused inputs: nothing at all, a line that is too long, and a line with a zero byte
    // inside. The length 4 is needed for the last, as the string would otherwise stop at the zero
    // byte after "a".
    for (const std::string& text : {std::string(), std::string(5000, 'x') + "\n", std::string("a\0b\n", 4)}) {
        const StandardInput input(text);
        Outcome o = run({"pw", "-"});
        EXPECT_EQ(o.status, 2);
        EXPECT_NE(o.err.find("error: argument PASSWORD: \"-\" reads the value as one line of standard input"),
                  std::string::npos)
            << o.err;
        // The overlong line must not be echoed in the error.
        EXPECT_EQ(o.err.find("xxx"), std::string::npos);
    }
}

TEST(ArgtreeSecrets, AnOptionNotGivenTakesItsEnvironmentVariableWhichThenLeavesTheEnvironment) {
    Parser p("prog");
    // The environment variables are named for this test alone, so setting them does not disturb
    // other tests.
    p.add({.flags = {"-P"}, .field = "pw", .metavar = "PW", .secret = true, .env = "ARGTREE_TEST_PW"})
        .add({.flags = {"-n"}, .field = "n", .convert = to_integer, .env = "ARGTREE_TEST_N"});
    std::string out, err;
    ::setenv("ARGTREE_TEST_PW", "-from the environment", 1);
    // The variable's value begins with "-" and is still taken as it stands, since it is never a
    // word of the command line.
    ParsedArgs args = p.parse({}, out, err);
    EXPECT_EQ(args.text("pw"), "-from the environment");
    EXPECT_EQ(args.text("n"), std::nullopt);
    // parse removes the variable once it is used, so processes started later do not inherit the
    // secret.
    EXPECT_EQ(std::getenv("ARGTREE_TEST_PW"), nullptr);

    ::setenv("ARGTREE_TEST_PW", "unused", 1);
    EXPECT_EQ(p.parse({"-P", "given"}, out, err).text("pw"), "given") << "the option wins";
    ::setenv("ARGTREE_TEST_PW", "-", 1);
    // Unlike "-" on the command line, this one does not read standard input.
    EXPECT_EQ(p.parse({}, out, err).text("pw"), "-") << "the variable's value as it stands";
    ::setenv("ARGTREE_TEST_PW", "", 1);
    EXPECT_EQ(p.parse({}, out, err).text("pw"), std::nullopt) << "empty is none";
    ::unsetenv("ARGTREE_TEST_PW");

    ::setenv("ARGTREE_TEST_N", "many", 1);
    // Values from the environment go through the option's conversion too, and the error names the
    // option, not the variable.
    EXPECT_THROW(p.parse({}, out, err), ProcessExit);
    EXPECT_NE(err.find("argument -n: invalid int value: 'many'"), std::string::npos) << err;
}

TEST(ArgtreeRecord, TypedReadsTellAbsentNoneAndValueApart) {
    Outcome o = run({"connect", "--client-id", "a"});
    const ParsedArgs& args = o.args;
    EXPECT_EQ(args.text("client_id"), "a");
    EXPECT_EQ(args.text("host"), std::nullopt);
    // host was declared without a default, so its field exists and holds null.
    EXPECT_TRUE(args.has("host"));
    EXPECT_TRUE(args.is_none("host"));
    EXPECT_FALSE(args.has("output"));
    // is_none is true for an absent field as well, so has() is needed to tell the two apart.
    EXPECT_TRUE(args.is_none("output"));
    EXPECT_EQ(args.integer("port"), 22);
    EXPECT_FALSE(args.flag("save"));
    // "force" is no field of this record, so the second argument is returned as the fallback.
    EXPECT_TRUE(args.flag("force", true));
    EXPECT_TRUE(args.texts("servers").empty());
    // at() is the strict read: it throws where text() or texts() would give an empty result.
    EXPECT_THROW(args.at("output"), InvalidArgument);
}

TEST(ArgtreeDeclaration, RefusesTreesItCouldNotParse) {
    Parser p("tool");
    // Refused because each parser already has -h/--help of its own.
    EXPECT_THROW(p.add({.flags = {"--help"}}), InvalidArgument);
    EXPECT_THROW(p.add({.flags = {"plain"}}), InvalidArgument);
    p.add(Positional{.field = "many", .nargs = Nargs::Any});
    // A positional taking any number of words would leave no clear place for the command word.
    EXPECT_THROW(p.add_group("sub", "SUB"), InvalidArgument);
    Parser q("tool");
    q.add_group("sub", "SUB").add("a");
    // The group hands the remaining words to the chosen command, so a positional declared after it
    // could not be filled.
    EXPECT_THROW(q.add(Positional{.field = "late"}), InvalidArgument);
    EXPECT_THROW(q.add_group("again", "X"), InvalidArgument);
}

TEST(ArgtreeDeclaration, ALazyWordIsBuiltOnceAndOnlyWhenReached) {
    // Declared before the parser because the callback holds a reference to it.
    int built = 0;
    Parser p("tool");
    CommandGroup& commands = p.add_group("command", "COMMAND");
    commands.add("light", "Light.");
    commands.add("heavy", "Heavy.", [&built](Parser& heavy) {
        ++built;
        heavy.add({.flags = {"--depth"}, .convert = to_integer, .default_value = 1});
    });
    // Names must be unique across both ways of declaring: lazy against lazy, lazy against built,
    // and built against lazy. None of these attempts may run the first callback.
    EXPECT_THROW(commands.add("heavy", "Again.", [](Parser&) {}), InvalidArgument);
    EXPECT_THROW(commands.add("light", "Again.", [](Parser&) {}), InvalidArgument);
    EXPECT_THROW(commands.add("heavy"), InvalidArgument);

    std::string out, err;
    // Compares the whole record, so a field leaking in from "heavy" would fail here.
    EXPECT_EQ(p.parse({"light"}, out, err).record(), Json::parse(R"({"command": "light"})"));
    EXPECT_NE(p.format_help().find("    heavy     Heavy.\n"), std::string::npos) << p.format_help();
    // Parsing another command and listing the help need only the name and the short text, so the
    // callback has not run yet.
    EXPECT_EQ(built, 0);

    EXPECT_EQ(p.parse({"heavy", "--depth", "3"}, out, err).record(), Json::parse(R"({"command": "heavy", "depth": 3})"));
    // The second parse reuses the built command and starts again from its default: depth is 1, not
    // the 3 given before.
    EXPECT_EQ(p.parse({"heavy"}, out, err).record(), Json::parse(R"({"command": "heavy", "depth": 1})"));
    // Without a metavar the placeholder is the option's name in capitals.
    EXPECT_EQ(commands.find("heavy")->format_usage(), "usage: tool heavy [-h] [--depth DEPTH]\n");
    EXPECT_EQ(built, 1);
}

}  // namespace
}  // namespace quorvane::argtree
