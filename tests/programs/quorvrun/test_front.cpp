// quorvrun's front in-process: the grammar, the agent help, the request
// shapes, the fleet list, line cutting and the script path.

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include "quorvane/base/exit.hpp"
#include "quorvane/version/version.hpp"
#include "quorvrun.hpp"

namespace quorvane::quorvrun {
namespace {

// Checks quorvrun's front by calling its functions directly and comparing exact texts, without
// starting the program. Command lines go through parse(), which runs a new parser on each call and
// turns the parser's exit into a ParseOutcome, so that a refused line can be inspected like an
// accepted one. The other tests pass strings or an ExecArgs to one function each and compare what
// comes back, mostly row by row from a table. They share no state and need no order. Expected
// texts are literal, so a change of wording, spacing or member order in the front has to be made
// here too.
struct ParseOutcome {
    int status = -1;  // -1: parsed
    argtree::ParsedArgs args;
    std::string err;
};

// The parser reports a refusal by throwing ProcessExit, having written its message to err by
// reference. That is why err is copied after the catch: the message is kept on both paths. When it
// throws, args stays default-constructed, so check status before reading args.
ParseOutcome parse(const std::vector<std::string>& words) {
    ParseOutcome outcome;
    std::string out, err;
    try {
        outcome.args = build_parser()->parse(words, out, err);
    } catch (const ProcessExit& exit) {
        outcome.status = exit.code;
    }
    outcome.err = err;
    return outcome;
}

// Each row's extra words follow a command line that is valid by itself, so a refusal can only come
// from the row. For example, "extra-positional" is refused because "true" has already filled
// COMMAND. err_part is a fragment to be found in the message and is not looked at when ok is true.
TEST(Grammar, ValueTypesAndChoicesAcceptOrRefuseAsOneTable) {
    struct Case {
        std::vector<std::string> extra;
        bool ok;
        std::string err_part;
    } cases[] = {
        {{"-t", "10"}, true, ""},
        {{"-t", "0"}, false, "must be > 0 (got: 0)"},
        {{"-t", "-5"}, false, "must be > 0"},
        {{"-t", "abc"}, false, "must be a positive integer (got 'abc')"},
        {{"--env", "=1"}, false, "KEY must be non-empty"},
        {{"--env", "A B=1"}, false, "KEY must not contain whitespace"},
        {{"--env", "novalue"}, false, "must be KEY=VALUE"},
        {{"-o", "Aggregated"}, false, "invalid choice"},
        {{"-o", "aggregated"}, true, ""},
        {{"--daemon-port", "70000"}, false, "must be 1..65535 (got: 70000)"},
        {{"--daemon-host", "bad host"}, false, "contains invalid characters"},
        {{"--no-timeout", "--timeout", "30"}, true, ""},
        {{"extra-positional"}, false, "unrecognized arguments"},
        // The shell split an unquoted command; an option's name mistyped.
        {{"-a"}, false, "unrecognized arguments: -a (COMMAND is one argument: quote it whole, as in 'true -a')\n"},
        {{"--sever", "web"}, false, "unrecognized arguments: --sever web (did you mean --server?)\n"},
        {{"--gruop", "prod"}, false, "(did you mean --group?)"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> words{"true", "--client-id", "t"};
        words.insert(words.end(), c.extra.begin(), c.extra.end());
        ParseOutcome r = parse(words);
        SCOPED_TRACE(c.extra.front());
        // Status -1 means that no exit was thrown; a usage error has to exit with 2.
        if (c.ok) {
            EXPECT_EQ(r.status, -1) << r.err;
        } else {
            EXPECT_EQ(r.status, 2);
            EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
        }
    }
    EXPECT_EQ(parse({"x", "--client-id", "t", "-t", "10"}).args.integer("timeout"), 10);
    EXPECT_EQ(parse({"x"}).status, 2) << "--client-id is required";
    EXPECT_EQ(parse({"--client-id", "t"}).status, 2) << "COMMAND is required";
}

TEST(Grammar, FieldsKeepTheirOrderAndEmptyTexts) {
    // The two --env options stand on either side of the command to show that they gather into one
    // list in the order given. "B=x=y" is cut at its first equals sign only, giving the key B and
    // the value "x=y".
    ParseOutcome r = parse({"--env", "A=1", "cmd", "--client-id", "", "--env", "B=x=y", "-P", "", "--server", ""});
    ASSERT_EQ(r.status, -1) << r.err;
    EXPECT_EQ(r.args.at("env_args"), argtree::Json::parse(R"([["A","1"],["B","x=y"]])"));
    // An empty client id satisfies the required option: what is required is that it be given, not
    // that it have text.
    EXPECT_EQ(r.args.text("client_id"), "");
    EXPECT_EQ(r.args.text("sudo_password"), "") << "an empty -P is a given password";
    EXPECT_EQ(r.args.text("server_name"), "");
    // An option that was not given yields no text at all, which must stay distinct from the empty
    // texts above.
    EXPECT_FALSE(r.args.text("output_mode"));
    EXPECT_TRUE(r.args.is_none("env_file"));
    // The sudo password's place is recorded for the wipe.
    EXPECT_EQ(r.args.secret_spots().size(), 1u);
}

TEST(Grammar, HelpListsTheOptionsWithTheirTexts) {
    // The listing wraps long texts; compare with the white space folded.
    std::string help;
    for (char c : build_parser()->format_help()) {
        const bool blank = c == ' ' || c == '\n';
        // Each run of spaces and newlines becomes one space, so a phrase that the listing wrapped
        // over two lines is still found whole. A blank is dropped only when the text so far
        // already ends in a space.
        if (!(blank && !help.empty() && help.back() == ' ')) help.push_back(blank ? ' ' : c);
    }
    for (const char* part :
         {"Execute a command on the remote SSH server via quorvane.", "Shell command to run on the remote server.",
          "Command timeout in seconds (>0). Use --no-timeout to disable.",
          "Log streaming: keep channel open, stream output continuously.",
          "Wrap command in a temp script to avoid shell quoting issues.",
          "REQUIRED: Agent ID or username for audit trail.", "--servers S1,S2,...",
          "Execute on all servers in a named group."})
        EXPECT_NE(help.find(part), std::string::npos) << part;
}

TEST(AgentHelp, HasItsFixedShape) {
    const std::string& text = ai_help();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops the newline, and the final one adds no empty line, so the count below is the
    // number of newlines in the help. Adding or removing one line of help changes it.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 282u);
    EXPECT_EQ(lines[0], "=== " + std::string(version::TOOL_NAME) + " quorvrun v" + std::string(version::VERSION) +
                            " - AI Help ===");
    std::set<std::string> headings;
    for (const auto& line : lines) {
        // A heading starts in the first column and ends with a colon; indented lines that end so
        // are left out. The test for an empty line comes first because line[0] and back() need a
        // character.
        if (!line.empty() && line[0] != ' ' && line.back() == ':') headings.insert(line);
        EXPECT_EQ(line.find('\t'), std::string::npos);
    }
    for (const char* heading :
         {"USAGE:", "EXAMPLES:", "SCRIPT MODE (--script / -s):", "ENVIRONMENT INJECTION (local process only):",
          "SERVER PROFILES:", "FLEET MANAGEMENT (--servers / --group):", "LOG STREAMING (--follow / -f):",
          "ONE COMMAND AT A TIME:", "PASSWORDS OFF THE COMMAND LINE:", "TERMINAL:", "OUTPUT MODES:", "EXIT CODES:", "CLIENT IDENTIFICATION (REQUIRED):", "OPTIONS:"})
        EXPECT_TRUE(headings.count(heading)) << heading;
    EXPECT_NE(text.find("  -?                      Show this help\n"), std::string::npos);
    EXPECT_NE(text.find("written to a temp script, uploaded via SFTP, executed, and cleaned up.\n"),
              std::string::npos);
}

// The dumped text is compared, not the parsed object, so the order of the members counts as well
// as their values.
TEST(ExecRequest, MembersInWireOrderForEachMode) {
    // Absent options are sent as null rather than left out: both timeout and sudo_password appear
    // in the expected text.
    ExecArgs args{.command = "ls", .timeout = std::nullopt, .sudo_password = std::nullopt, .client_id = "c", .server = "s", .auth = "k"};
    EXPECT_EQ(exec_request(ExecMode::realtime, args).dump(),
              R"({"type":"exec","auth":"k","command":"ls","client_id":"c","server":"s","realtime":true,)"
              R"("timeout":null,"sudo_password":null})");
    args.timeout = 30;
    // An empty password must go out as "" and not turn into null, since it counts as given.
    args.sudo_password = "";
    EXPECT_EQ(exec_request(ExecMode::collected, args).dump(),
              R"({"type":"exec","auth":"k","command":"ls","client_id":"c","server":"s","realtime":false,)"
              R"("timeout":30,"sudo_password":""})");
    // Stream mode keeps realtime true and adds its own member between realtime and timeout.
    EXPECT_EQ(exec_request(ExecMode::stream, args).dump(),
              R"({"type":"exec","auth":"k","command":"ls","client_id":"c","server":"s","realtime":true,)"
              R"("stream":true,"timeout":30,"sudo_password":""})");
}

// The daemon counts a command's time from its request, after quorvrun's own
// connect: the line says the -t given and what the connect took of it.
TEST(TimeoutText, NamesTheGivenTimeOutAndWhatTheConnectTook) {
    // The daemon's number is what it counted itself, here 4, while the user gave 5. With a connect
    // of 1.83 s the text names 5 and rounds the connect to 1.8 s. A connect of 0.004 s would round
    // to 0.0, and that row expects no note about it.
    const std::string daemon_words = "Command timed out after 4 second(s).";
    struct Row {
        std::optional<double> given, took;
        std::string message, shown;
    } rows[] = {
        {5.0, 1.83, daemon_words, "Command timed out after 5 second(s) (-t 5; the connect took 1.8 s of it)."},
        // No connect step of quorvrun's, or one on a live session: the daemon's words hold.
        {5.0, std::nullopt, daemon_words, daemon_words},
        {3.0, 0.004, "Command timed out after 3 second(s).", "Command timed out after 3 second(s)."},
        {std::nullopt, std::nullopt, daemon_words, daemon_words},
        // What the command waited on, after the first sentence, stays.
        {5.0, 1.83, "Command timed out after 4 second(s). It waited at a prompt: Continue? [y/N]",
         "Command timed out after 5 second(s) (-t 5; the connect took 1.8 s of it). It waited at a prompt: "
         "Continue? [y/N]"},
        // Another time-out's own words are kept.
        {5.0, 1.0, "The link to web was being connected; nothing ran.",
         "The link to web was being connected; nothing ran."},
    };
    for (const Row& row : rows) {
        ExecArgs args;
        args.timeout_given = row.given;
        args.connect_took = row.took;
        EXPECT_EQ(timeout_text(row.message, args), row.shown);
    }
}

TEST(FleetList, ServersThenNewGroupMembers) {
    using Names = std::vector<std::string>;
    // Names are trimmed and empty pieces dropped, but a server listed twice stays twice: only
    // group members are checked for repeats.
    EXPECT_EQ(fleet_list("a  ,b  ,, a", std::nullopt), (Names{"a", "b", "a"}));
    // From the group b, a, c, b the member a is skipped as already listed and the second b as
    // already added, which leaves a, b, c.
    EXPECT_EQ(fleet_list("a", Names{"b", "a", "c", "b"}), (Names{"a", "b", "c"}));
    EXPECT_EQ(fleet_list(" , ,", std::nullopt), Names{});
    EXPECT_EQ(fleet_list("", Names{}), Names{});
    EXPECT_EQ(fleet_list("", Names{" x "}), Names{" x "}) << "group members are taken unchanged";
}

TEST(SplitLines, EveryTerminatorEndsALineAndStaysWithIt) {
    using Lines = std::vector<std::string>;
    // "\r\n" counts as one terminator, a terminator at the end starts no further empty line, and
    // an empty text has no lines. The control-character row is built from separate literals
    // because a hex escape takes in every hex digit that follows: "\x0bb" would not be \x0b and
    // then b.
    struct Case {
        std::string text;
        Lines lines;
    } cases[] = {
        {"a\nb", {"a\n", "b"}},
        {"a\n", {"a\n"}},
        {"a\r\nb\rc", {"a\r\n", "b\r", "c"}},
        {"a\x0b"
         "b\x0c"
         "c\x1c"
         "d\x1d"
         "e\x1e"
         "f",
         {"a\x0b", "b\x0c", "c\x1c", "d\x1d", "e\x1e", "f"}},
        {"a\u0085b\u2028c\u2029d", {"a\u0085", "b\u2028", "c\u2029", "d"}},
        {"\n\n", {"\n", "\n"}},
        {"caf\xc3\xa9\n", {"caf\xc3\xa9\n"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_lines(c.text), c.lines) << c.text;
}

TEST(ScriptPath, IsUniqueAndUnpredictablePerRun) {
    // regex_match has to cover the whole path, so anything before /tmp or after .sh fails, as do
    // upper-case digits.
    const std::regex shape("/tmp/_qorvix_script_[0-9a-f]{32}\\.sh");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        std::string path = remote_script_path();
        EXPECT_TRUE(std::regex_match(path, shape)) << path;
        seen.insert(path);
    }
    EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace quorvane::quorvrun

namespace quorvane::quorvrun {
namespace {

// Script mode's text: the sudo that begins the script (as the one reader of
// command positions finds it) is asked for the daemon's way right after its
// word; any other script goes unchanged.
TEST(ScriptText, OnlyTheSudoThatBeginsTheScriptAndLeavesTheWayOpenIsAsked) {
    // In the shell, ${NAME:+word} gives word only if NAME is set and not empty, and unquoted it
    // otherwise leaves no argument. With both variables unset sudo therefore sees its own
    // arguments alone; with QUORVANE_ASKPASS_ID set it gets -A -p %p. The inner quotes keep a
    // prompt with spaces in one argument. The leading space lets the text go straight after the
    // sudo word.
    const std::string ask =
        " ${QUORVANE_ASKPASS_ID:+-A} ${QUORVANE_ASKPASS_ID:+-p} ${QUORVANE_ASKPASS_ID:+%p} ${QUORVANE_SUDO_PROMPT:+-p} "
        "${QUORVANE_SUDO_PROMPT:+\"$QUORVANE_SUDO_PROMPT\"}";
    // What decides is whether -p, -S or -A is an option of the first sudo itself. In "sudo -u -p
    // id" the -p is the value of -u, and after "--" it belongs to the command, so both are asked;
    // quoting it as '-p' does not hide it. A later sudo in the same script is neither changed nor
    // considered.
    const struct {
        std::string command;
        std::optional<std::string> asked;  // the body as sent; none: unchanged, and no sudo asked
    } cases[] = {
        {"sudo id -u", "sudo" + ask + " id -u"},
        {"sudo", "sudo" + ask},
        {" \n\tsudoedit /etc/hosts\nid", " \n\tsudoedit" + ask + " /etc/hosts\nid"},
        {"sudo -u root -g adm id", "sudo" + ask + " -u root -g adm id"},
        {"sudo -u -p id", "sudo" + ask + " -u -p id"},  // -p is the account's name
        {"sudo --user root -- id -p", "sudo" + ask + " --user root -- id -p"},
        {"sudo \"$HOME/bin/x\" -S", "sudo" + ask + " \"$HOME/bin/x\" -S"},
        {"sudo id; sudo -p x id", "sudo" + ask + " id; sudo -p x id"},
        // Options read as the shell and sudo read them.
        {"sudo \"-u\" root id", "sudo" + ask + " \"-u\" root id"},
        {"sudo -u root \\\n  id", "sudo" + ask + " -u root \\\n  id"},
        {"sudo -u root 2>/dev/null id", "sudo" + ask + " -u root 2>/dev/null id"},
        {"sudo --p x id", "sudo" + ask + " --p x id"},  // ambiguous: sudo refuses it, and asks nothing
        // Its own way, or options this reading does not follow.
        {"sudo -p 'Password: ' id", std::nullopt},
        {"sudo -S id", std::nullopt},
        {"sudo -kA id", std::nullopt},
        {"sudo --prom=x id", std::nullopt},
        {"sudo --stdin id", std::nullopt},
        {"sudo -u root '-p' x id", std::nullopt},
        {"sudo -u root \\\n  -p x id", std::nullopt},
        {"sudo $'-p' x id", std::nullopt},
        {"sudo -$X id", std::nullopt},
        // The sudo that a one-line command would give the password to.
        {"EDITOR=e sudoedit f", "EDITOR=e sudoedit" + ask + " f"},
        {"nohup sudo make install", "nohup sudo" + ask + " make install"},
        // No sudo begins it.
        {"echo hi\nsudo id", std::nullopt},
        {"sudox id", std::nullopt},
        {"X=$(id) sudo id", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const ScriptText script = script_text(c.command);
        EXPECT_EQ(script.leading_sudo, c.asked.has_value()) << c.command;
        // The body always stands between the bash line and one newline. For "sudo id -u" the ask
        // goes in before " id -u"; where asked is empty, value_or puts the command itself there,
        // so an unchanged script is compared in full too.
        EXPECT_EQ(script.text, "#!/bin/bash\n" + c.asked.value_or(c.command) + "\n") << c.command;
    }
}

}  // namespace
}  // namespace quorvane::quorvrun
