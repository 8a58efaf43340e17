// The sudo rule of one command, sudo's prompt of our own, and what the output shows of it.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "quorvane/base/shell.hpp"
#include "quorvane/remote_link/prompt_pattern.hpp"
#include "terminal/input_pacing.hpp"
#include "terminal/pager_command.hpp"
#include "terminal/sudo_askpass.hpp"
#include "terminal/sudo_phase.hpp"
#include "terminal/sudo_prompt.hpp"
#include "terminal/terminal_timing.hpp"
#include "remote_line.hpp"
#include "sudo_transcripts.hpp"

namespace quorvane::remote_link {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A token as SudoPrompt::make gives one.
const std::string TOKEN = "5f0c2a9e4b7d1368a0e9c4f21b6d7a38";

// The command that goes out: -p with the token's prompt right after the
// word sudo, unless sudo's own options give a prompt already.
TEST(SudoPromptTest, TheCommandAsksSudoForOurPromptInPlaceOfItsOwn) {
    // A fixed token makes the expected strings exact. The random ones from SudoPrompt::make are
    // looked at after the table, by their form and not by their value.
    const SudoPrompt prompt(TOKEN);
    // The option text begins with its own blank, so that it can stand right behind the word sudo
    // even when nothing follows: "sudo" becomes "sudo -p '<token> %p: '". sudo replaces %p by the
    // account whose password it wants, which is how the account can be read back later. The single
    // quotes keep the blanks in one argument.
    const std::string p = " -p '" + TOKEN + " %p: '";
    // The table pins where sudo's own options end. In "sudo -u -p true" the word after -u is its
    // value, so nothing is removed, while in "sudo -u root -p x id" the -p is an option and goes
    // together with its x. A cluster is cut at its p: "-kSpPass:" is k, S and a p whose value is
    // "Pass:", which leaves "-kS". Words behind the command's name are left alone, as "sudo sh -c
    // 'sudo -p x id'" shows.
    const struct {
        const char* command;
        // The whole line as it should go out, with blanks and line ends kept, or nullopt where our
        // prompt cannot be asked for. A nullopt differs from an unchanged text: it tells the
        // caller that no prompt with the token will come.
        std::optional<std::string> sent;
    } cases[] = {
        {"sudo id -u", "sudo" + p + " id -u"},
        {"sudo", "sudo" + p},
        {" sudo id", " sudo" + p + " id"},
        {"\nsudo id -u", "\nsudo" + p + " id -u"},
        {"sudo\nid", "sudo" + p + "\nid"},
        {"sudo -u other -i true", "sudo" + p + " -u other -i true"},
        {"sudo -u -p true", "sudo" + p + " -u -p true"},  // -p is the account's name
        {"sudo -- -p", "sudo" + p + " -- -p"},
        {"sudo sh -c 'sudo -p x id'", "sudo" + p + " sh -c 'sudo -p x id'"},
        {"sudo VAR=-p id", "sudo" + p + " VAR=-p id"},
        {"sudo -kS id; sudo -p x id", "sudo" + p + " -kS id; sudo -p x id"},
        {"EDITOR=/e env VISUAL=/e sudoedit -p x f", "EDITOR=/e env VISUAL=/e sudoedit" + p + " f"},
        // A sudo that only forgets its ticket asks nothing: the next one may.
        {"sudo -k; sudo id -u", "sudo -k; sudo" + p + " id -u"},
        {"sudo -K && sudo id -u", "sudo -K && sudo" + p + " id -u"},
        {"sudo -k\nsudo -k ; sudo id", "sudo -k\nsudo -k ; sudo" + p + " id"},
        {"sudo -k; id; sudo id", "sudo" + p + " -k; id; sudo id"},
        {"sudo -k; sudo -p x id", "sudo -k; sudo" + p + " id"},
        // The command's own -p goes: ours carries the token.
        {"sudo -p '[sudo] Passwort: ' id", "sudo" + p + " id"},
        {"sudo -pPass: id", "sudo" + p + " id"},
        {"sudo -Sp x id", "sudo" + p + " -S id"},
        {"sudo -kSpPass: id", "sudo" + p + " -kS id"},
        {"sudo -S -p 'Password: ' sh -c x", "sudo" + p + " -S sh -c x"},
        {"sudo -u root -p x id", "sudo" + p + " -u root id"},
        {"sudo -uroot -p x id", "sudo" + p + " -uroot id"},
        {"sudo --prompt=x id", "sudo" + p + " id"},
        {"sudo --prompt x -p y id", "sudo" + p + " id"},
        {"sudo --prom=x id", "sudo" + p + " id"},  // any unambiguous beginning
        {"sudo --user root --prompt x id", "sudo" + p + " --user root id"},
        {"sudo '-p' x id", "sudo" + p + " id"},
        {"sudo \"--prompt=x\" id", "sudo" + p + " id"},
        // A quoted cluster cannot lose its p: sudo would show that prompt.
        {"sudo -S'p' x id", std::nullopt},
        {"sudo\u00a0id", std::nullopt},  // no sudo runs
        {"id -u", std::nullopt},
        {"cd / && sudo id", std::nullopt},
    };
    // EXPECT_EQ goes on after a mismatch, so one run names each command that fails.
    for (const auto& c : cases) EXPECT_EQ(prompt.sent_command(c.command), c.sent) << c.command;
    // text() is the prompt as it is passed to -p, still with %p in it and without the shell's
    // quotes.
    const std::string text = SudoPrompt::make().text();
    // 32 characters of token and the five of " %p: ": blank, percent sign, p, colon, blank.
    EXPECT_EQ(text.size(), 32u + 5u);
    // The first character outside the lower-case hex digits has to be the blank behind the token.
    // A result below 32 would mean a token with some other character in it, which the quoting in
    // the command does not reckon with.
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef", 0), 32u) << "letters and digits: no quoting, no history";
    // Two tokens made one after the other must differ. The token is what tells sudo's real prompt
    // from text that merely looks like it, so one that came back for the next command could
    // already stand in some earlier output.
    EXPECT_NE(SudoPrompt::make().token(), SudoPrompt::make().token());
}

// The command that goes out on the askpass way: the helper named before
// the sudo that may ask, -A -p '%p' after its options, so that ours is the
// prompt text sudo keeps; none where that sudo cannot take -A.
TEST(SudoAskpassTest, TheCommandNamesTheHelperBeforeSudoAndAsksForAskpassAfterItsOptions) {
    // A path without blanks or special characters, which goes into the command bare. The quoted
    // form has its own check below the table.
    const std::string helper = "/home/bob/.quorvane-sudo/askpass";
    // The prefix ends in a blank and is put directly before the word sudo, behind any assignments
    // or env the command has already. Because env sets its variables last, a SUDO_ASKPASS that the
    // command gives is replaced, as in the "SUDO_ASKPASS=/x sudo id" row.
    const std::string env = "env QUORVANE_ASKPASS_ID=ab12-cd34 SUDO_ASKPASS=" + helper + " ";
    // Unlike the prompt with the token, this goes behind sudo's own options: "sudo -u svc -i true"
    // becomes "sudo -u svc -i -A -p '%p' true". It still has to come before "--", before
    // assignments such as VAR=1 and before the program, since sudo reads no options of its own
    // after those.
    const std::string a = " -A -p '%p'";
    // Which sudo gets the helper is decided by what follows a bare -k or -K. With "sudo -k; sudo
    // id" the first asks nothing and the second is changed. With "sudo -k; id; sudo id" or "sudo
    // -k && FOO=1 sudo id" the next command is not plainly sudo, so the first one is changed
    // instead. Rows with nullopt are those where no certain place exists: an assignment that runs
    // a command, env with options, a quoted word sudo, or control characters and a no-break space
    // around it.
    const struct {
        const char* command;
        // nullopt means that the askpass way is not open for this command, not that the command is
        // wrong.
        std::optional<std::string> sent;
    } cases[] = {
        {"sudo id -u", env + "sudo" + a + " id -u"},
        {"sudo", env + "sudo" + a},
        {" sudo id", " " + env + "sudo" + a + " id"},
        {"\nsudo id", "\n" + env + "sudo" + a + " id"},
        {"sudo\nid", env + "sudo" + a + "\nid"},
        {"sudoedit /etc/hosts", env + "sudoedit" + a + " /etc/hosts"},
        {"sudo -e /etc/hosts", env + "sudo -e" + a + " /etc/hosts"},
        {"sudo -u svc -i true", env + "sudo -u svc -i" + a + " true"},
        {"sudo -uroot id", env + "sudo -uroot" + a + " id"},
        {"sudo --user=root id", env + "sudo --user=root" + a + " id"},
        {"sudo --user root id", env + "sudo --user root" + a + " id"},
        {"sudo -- id", env + "sudo" + a + " -- id"},
        {"sudo -u -p true", env + "sudo -u -p" + a + " true"},  // -p is the account's name
        // sudo takes one -p only, and askpass shows none: the command's own goes.
        {"sudo -p 'Passwort f\u00fcr %u: ' id -u", env + "sudo" + a + " id -u"},
        {"sudo -u root -pX: id", env + "sudo -u root" + a + " id"},
        {"sudo --prompt=x -u root id", env + "sudo -u root" + a + " id"},
        {"sudo --prompt x id", env + "sudo" + a + " id"},
        {"sudo -kp x id", std::nullopt},
        {"sudo $'-p' x id", env + "sudo" + a + " id"},
        {"sudo VAR=1 id", env + "sudo" + a + " VAR=1 id"},
        {"sudo -v; id", env + "sudo -v" + a + "; id"},
        // A sudo that only forgets its ticket asks nothing: the next one may.
        {"sudo -k; sudo id", "sudo -k; " + env + "sudo" + a + " id"},
        {"sudo -K && sudo id", "sudo -K && " + env + "sudo" + a + " id"},
        {"sudo -k; and sudo id", "sudo -k; and " + env + "sudo" + a + " id"},  // fish
        // Assignments before it, and env with assignments, set its environment.
        {"EDITOR=~/ed.sh sudoedit /etc/hosts", "EDITOR=~/ed.sh " + env + "sudoedit" + a + " /etc/hosts"},
        {"SUDO_EDITOR='ed -s' A+=1 sudo -e f", "SUDO_EDITOR='ed -s' A+=1 " + env + "sudo -e" + a + " f"},
        {"env EDITOR=/e VISUAL= sudoedit f", "env EDITOR=/e VISUAL= " + env + "sudoedit" + a + " f"},
        {"env sudo id", "env " + env + "sudo" + a + " id"},
        {"SUDO_ASKPASS=/x sudo id", "SUDO_ASKPASS=/x " + env + "sudo" + a + " id"},  // ours comes later
        {"X=$(id) sudo id", std::nullopt},
        {"env -i sudo id", std::nullopt},
        {"EDITOR=e env -u X sudoedit f", std::nullopt},
        {"E=1 'sudo' id", std::nullopt},
        {"E=1 echo; sudo id", std::nullopt},
        {"sudo -k\nsudo id", "sudo -k\n" + env + "sudo" + a + " id"},
        {"sudo -k && FOO=1 sudo id", env + "sudo -k" + a + " && FOO=1 sudo id"},
        {"sudo -k; id; sudo id", env + "sudo -k" + a + "; id; sudo id"},
        // Where -A cannot go.
        {"sudo -S id", std::nullopt},
        {"sudo -kS id", std::nullopt},
        {"sudo -A id", std::nullopt},
        {"sudo --askpass id", std::nullopt},
        {"sudo --stdin id", std::nullopt},
        {"sudo\v -u svc id", std::nullopt},
        {"sudo\f id", std::nullopt},
        {"sudo\r id", std::nullopt},
        {"sudo\u00a0id", std::nullopt},
        {"\rsudo id", std::nullopt},
        {"'sudo' id", std::nullopt},
        {"id -u", std::nullopt},
        {"cd / && sudo id", std::nullopt},
    };
    for (const auto& c : cases) {
        // The id is fixed, so that the prefix with QUORVANE_ASKPASS_ID can be compared letter by
        // letter.
        const auto made = askpass_command(c.command, helper, "ab12-cd34");
        // The result carries more than the text, so the sent line is lifted out into an optional.
        // That way rows with a line and rows without one go through the same comparison.
        EXPECT_EQ(made ? std::optional(made->sent) : std::nullopt, c.sent) << c.command;
    }
    // Without the quotes the shell would split the path at its blank: SUDO_ASKPASS would be
    // "/home/a", and env would take "b/.quorvane-sudo/askpass" for the program to run.
    EXPECT_EQ(askpass_command("sudo id", "/home/a b/.quorvane-sudo/askpass", "ab12-cd34")->sent,
              "env QUORVANE_ASKPASS_ID=ab12-cd34 SUDO_ASKPASS='/home/a b/.quorvane-sudo/askpass' sudo -A -p '%p' id");
    // The id stands unquoted in the line. One with a semicolon would end the env command and start
    // another, so askpass_command gives nothing rather than quoting it.
    EXPECT_FALSE(askpass_command("sudo id", helper, "x; rm -rf ~")) << "an id is hex letters only";
}

// The helper's own commands: each the one line every login shell reads
// alike; the keeper is the helper's text run by sh from that line, the
// folder and its identity names for sh alone, never the program at the path.
TEST(SudoAskpassTest, HelperCommandsAreLinesOfOurs) {
    // An apostrophe, a letter of two UTF-8 bytes and an exclamation mark: the first ends a
    // single-quoted word, the others are read differently from shell to shell. The folder must
    // come through the login shell and sh unchanged. The exclamation mark also ends the \xa9
    // escape, which would otherwise take in a following hex digit.
    const std::string folder = "/home/o'n \xc3\xa9!/.quorvane-sudo";
    // The identity is one value with blanks in it, in the form that the set-up reports behind
    // "ready", so it has to be quoted as a whole.
    const std::string made = "2049:131 1000 700";
    // The script starts with these two assignments, in this order, because the helper's text that
    // comes after them runs in the same sh and can use them. shell_quote is applied here as sh
    // will read it, one level inside whatever quoting the login shell's line needs.
    const std::string set = "made=" + shell_quote(made) + "\ndir=" + shell_quote(folder) + "\n";
    // "set -- --keep" replaces the positional parameters, so that the helper's text finds "--keep"
    // as its first argument although it was not started with one; "once" becomes the second. The
    // set-up command is different: its line holds no helper text, as "sh -s" reads its commands
    // from standard input.
    const struct {
        std::string line, script;
    } cases[] = {
        {askpass_install_command(), "exec /bin/sh -s"},
        {askpass_keeper_command(folder + "/askpass", made, false), set + "set -- --keep\n" + askpass_helper_text()},
        {askpass_keeper_command(folder + "/askpass", made, true), set + "set -- --keep once\n" + askpass_helper_text()},
    };
    for (const auto& c : cases) {
        // read_remote_line takes the line apart into what stands before the script and the script
        // that is handed on, so the test compares what sh will run and not how it was quoted on
        // the way.
        const auto read = quorvane::testing::read_remote_line(c.line);
        // With exec the login shell is replaced and does not stay behind as a parent process that
        // waits for sh.
        EXPECT_EQ(read.lead, "exec") << c.line;
        EXPECT_EQ(read.script, c.script) << c.line;
    }
}

// The keeper's answers to a put, and the error of one that found the path
// changed: what changed, the server's names quoted.
TEST(SudoAskpassTest, APutThatFoundThePathChangedSaysWhat) {
    using K = AskpassPut::Kind;
    // The answer is compared as a whole word. No answer and the near miss "okay" both count as
    // failed, so a password is taken as placed only on an answer that is fully understood.
    EXPECT_EQ(parse_askpass_put("ok").kind, K::placed);
    EXPECT_EQ(parse_askpass_put("failed").kind, K::failed);
    EXPECT_EQ(parse_askpass_put(std::nullopt).kind, K::failed);
    EXPECT_EQ(parse_askpass_put("okay").kind, K::failed);
    // The path through /proc that sudo runs the helper by: that form alone.
    const AskpassPut pinned = parse_askpass_put("ok /proc/4242/cwd/askpass");
    // On Linux /proc/4242/cwd leads to the working folder of process 4242. It goes on naming that
    // same folder when somebody renames or replaces a part of the ordinary path.
    EXPECT_EQ(pinned.kind, K::placed);
    // The pin is the path alone, without the "ok " before it.
    EXPECT_EQ(pinned.pin, "/proc/4242/cwd/askpass");
    // A plain "ok" is a good answer too; an empty pin tells that there is no such path to go by.
    EXPECT_EQ(parse_askpass_put("ok").pin, "");
    // Each string departs from the form at one place: no process number, a letter in the number,
    // another root, text behind the file name, dots that lead out, a number of eleven digits, a
    // second blank. Since the pin is a path that sudo is to run, a partial match must not be
    // enough, and the whole answer is failed rather than placed without a pin.
    for (const char* odd : {"ok /proc//cwd/askpass", "ok /proc/12a/cwd/askpass", "ok /tmp/x/cwd/askpass",
                            "ok /proc/1/cwd/askpass; rm -rf ~", "ok /proc/1/../../tmp/cwd/askpass",
                            "ok /proc/12345678901/cwd/askpass", "ok  /proc/1/cwd/askpass"})
        EXPECT_EQ(parse_askpass_put(odd).kind, K::failed) << odd;
    // The word "moved" is cut off and the rest is kept as it came, blanks of the path included.
    // askpass_moved_error takes the same text apart later.
    const AskpassPut moved = parse_askpass_put("moved open 0 777 /srv/a b");
    EXPECT_EQ(moved.kind, K::moved);
    EXPECT_EQ(moved.what, "open 0 777 /srv/a b");
    // Start-up files may print before the answer, so the whole output is searched for a line with
    // the right word and id, and what stands behind them is returned.
    EXPECT_EQ(served_answer_in("motd\nquorvane-askpass put ab-1 ok\n", "put", "ab-1"), "ok");
    // An answer for another put must not be taken for this one, and neither must the answer to
    // "end" in the next check, although its id fits.
    EXPECT_EQ(served_answer_in("quorvane-askpass put ab-2 ok\n", "put", "ab-1"), std::nullopt);
    EXPECT_EQ(served_answer_in("quorvane-askpass end ab-1 given\n", "put", "ab-1"), std::nullopt);
    // The text before and behind the changed part is the same for each kind, so the rows below
    // hold just the middle. Both belong to the error of a put, that is before the command ran; a
    // change found afterwards has a different wording, checked in the last test.
    const std::string lead = "the folder of sudo's askpass helper on the server was moved or changed after the "
                             "connection set it up, or another account could now change the path to it: ";
    const std::string tail = "; the command was not run, and its password was placed nowhere (check the folders "
                             "above the helper's for group or world write access and symbolic links)";
    // The input is kind, owner, mode and path, with the path last because it may hold blanks:
    // "open 0 777 /srv/a b" gives owner '0', mode '777' and '/srv/a b'. For "gone" there is
    // nothing to tell of owner and mode, so the question marks are read over and left out of the
    // message. An escape byte in a path comes out as the four characters \x1b, so that a folder's
    // name cannot steer the user's terminal.
    const struct {
        const char* what;
        const char* changed;
    } rows[] = {
        {"open 0 777 /srv/a b", "'/srv/a b' (owner uid '0', mode '777') may be written by group or others, and it is "
                                "not sticky"},
        {"link 1000 777 /home/u", "'/home/u' (owner uid '1000', mode '777') is no longer a folder (a symbolic link or "
                                  "another file stands there)"},
        {"owner 1001 755 /home", "'/home' (owner uid '1001', mode '755') is another account's"},
        {"replaced 1000 700 /home/u/.quorvane-sudo",
         "'/home/u/.quorvane-sudo' (owner uid '1000', mode '700') is not the folder that the connection set up"},
        {"mode 1000 755 /home/u/.quorvane-sudo", "'/home/u/.quorvane-sudo' (owner uid '1000', mode '755') no "
                                                 "longer has the mode that the connection set up (700)"},
        {"gone ? ? /home/u/.quorvane-sudo", "a folder on the way to '/home/u/.quorvane-sudo' is gone"},
        {"open 0 777 /srv/\x1b[2Jx", "'/srv/\\x1b[2Jx' (owner uid '0', mode '777') may be written by group or "
                                    "others, and it is not sticky"},
    };
    for (const auto& row : rows) EXPECT_EQ(askpass_moved_error(row.what), lead + row.changed + tail) << row.what;
}

// What the helper's set-up and its "--end" answer, start-up files' lines first.
TEST(SudoAskpassTest, ReportsAreTheHelpersLastWords) {
    // Behind "ready" come the three fields of the identity and then the path, which reaches to the
    // end of the line and so may hold a blank. The line before it stands for a greeting from a
    // start-up file.
    const AskpassInstall ready =
        parse_askpass_install("motd\nquorvane-askpass ready 2049:131 1000 2700 /home/b c/.quorvane-sudo/askpass\n");
    EXPECT_EQ(ready.helper, "/home/b c/.quorvane-sudo/askpass");
    // The identity is kept as the server wrote it, here with a mode of four digits. It is handed
    // back word for word in the keeper's command, so it must not be brought into another form.
    EXPECT_EQ(ready.made, "2049:131 1000 2700");
    // The word behind "none" is the reason, passed on unchanged.
    EXPECT_EQ(parse_askpass_install("quorvane-askpass none no-askpass\n").why_not, "no-askpass");
    // A ready line counts when all of it fits. The rows have a relative path, no identity, a mode
    // with a letter in it and a file that is not named askpass; for each of them no helper is set.
    for (const char* odd : {"ready 2049:131 1000 700 relative/askpass", "ready /home/b/.quorvane-sudo/askpass",
                            "ready 2049:131 1000 700x /home/b/askpass", "ready 2049:131 1000 700 /home/b/other"})
        EXPECT_FALSE(parse_askpass_install(std::string("quorvane-askpass ") + odd + "\n").helper) << odd;
    // Silence gets a reason of its own, which keeps it apart from a server that answered that
    // there is no helper.
    EXPECT_EQ(parse_askpass_install("").why_not, "no-answer");
    // The three refusals of a folder that another account could change.
    using U = AskpassInstall::Unsafe::Kind;
    // The word behind "none" chooses the kind: plain "unsafe" is about the mode, "unsafe-acl"
    // about an access list and "unsafe-content" about what the folder holds. "unsafe-acl-untold"
    // is the acl kind again and sets the flag untold besides.
    const struct {
        const char* output;
        U kind;
        const char* owner;
        const char* mode;
        const char* path;
    } unsafe[] = {
        {"quorvane-askpass none unsafe 0 777 /srv/a b\n", U::mode, "0", "777", "/srv/a b"},
        {"quorvane-askpass none unsafe-acl 1000 755 /home/u\n", U::acl, "1000", "755", "/home/u"},
        {"quorvane-askpass none unsafe-acl-untold 1000 755 /home/u\n", U::acl, "1000", "755", "/home/u"},
        {"quorvane-askpass none unsafe-content 1000 700 /home/u/.quorvane-sudo\n", U::content, "1000", "700",
         "/home/u/.quorvane-sudo"},
    };
    for (const auto& u : unsafe) {
        const AskpassInstall parsed = parse_askpass_install(u.output);
        // The reason is the same "unsafe" in all four rows; what sets them apart is in the unsafe
        // member.
        EXPECT_EQ(parsed.why_not, "unsafe") << u.output;
        // ASSERT and not EXPECT, as the checks below read through the optional.
        ASSERT_TRUE(parsed.unsafe) << u.output;
        EXPECT_EQ(parsed.unsafe->kind, u.kind) << u.output;
        // The expected flag is worked out from the row's own output, which saves a column: just
        // the third row holds "-untold ", so it expects true and the others false.
        EXPECT_EQ(parsed.unsafe->untold, std::string_view(u.output).find("-untold ") != std::string_view::npos);
        EXPECT_EQ(parsed.unsafe->owner, u.owner);
        EXPECT_EQ(parsed.unsafe->mode, u.mode);
        EXPECT_EQ(parsed.unsafe->path, u.path);
    }
    // A refusal without the folder it names is no answer: never "unsafe" without its fields.
    for (const char* odd : {"none unsafe", "none unsafe-acl", "none unsafe-content\r", "none unsafe-x 0 777 /srv"}) {
        // "none unsafe" without owner, mode and path, or with an unknown ending as in "unsafe-x",
        // is treated like silence. A caller that sees "unsafe" can therefore count on the member
        // with the fields being there.
        const AskpassInstall install = parse_askpass_install(std::string("quorvane-askpass ") + odd + "\n");
        EXPECT_EQ(install.why_not, "no-answer") << odd;
        EXPECT_FALSE(install.unsafe) << odd;
    }
    // A path that the login shell's line of a sudo command could not carry alike in every shell.
    for (const char* odd : {"/home/x\rtouch pwn/.quorvane-sudo/askpass", "/home/a\tb/askpass", "/home/\x7f/askpass"}) {
        // The identity is well formed here, so that the refusal can come from the path alone. A
        // carriage return, a tab and a DEL are the control characters tried.
        const AskpassInstall install =
            parse_askpass_install(std::string("quorvane-askpass ready 2049:131 1000 700 ") + odd + "\n");
        EXPECT_FALSE(install.helper) << odd;
        // A reason of its own, because the server did answer: the helper is there, but its path
        // cannot be put into a command.
        EXPECT_EQ(install.why_not, "control-path") << odd;
    }
    using K = AskpassReport::Kind;
    // The last line decides. "hello" before "given" is read over, but "given" followed by "noise"
    // is unknown, since the helper's word was then not the last. The carriage return in
    // "missing\r\n" is dropped, as a terminal's line end may bring one.
    const struct {
        const char* output;
        K kind;
        const char* account;
    } reports[] = {
        {"unused\n", K::unused, ""},       {"given\n", K::given, ""},         {"missing\r\n", K::missing, ""},
        {"hello\ngiven\n", K::given, ""},  {"other root\n", K::other_account, "root"},
        {"unknown\n", K::unknown, ""},     {"", K::unknown, ""},              {"given\nnoise\n", K::unknown, ""},
        {"again\n", K::asked_again, ""},
    };
    for (const auto& r : reports) {
        const AskpassReport report = parse_askpass_end(r.output);
        EXPECT_EQ(report.kind, r.kind) << r.output;
        // The account is filled in for "other" and stays empty in the rest of the table, so it
        // cannot be taken for a name where none was reported.
        EXPECT_EQ(report.account, r.account) << r.output;
    }
    // The two words differ when nothing follows. A bare "moved" is still moved, with an empty
    // what, while a bare "changed" is unknown. With text behind it, each keeps that text whole and
    // without the line end.
    const struct {
        const char* output;
        K kind;
        const char* what;
    } changes[] = {
        {"moved open 0 777 /srv/a b\n", K::moved, "open 0 777 /srv/a b"},
        {"moved\n", K::moved, ""},
        {"changed link 1000 777 /home/u\r\n", K::changed, "link 1000 777 /home/u"},
        {"changed\n", K::unknown, ""},
    };
    for (const auto& c : changes) {
        const AskpassReport report = parse_askpass_end(c.output);
        EXPECT_EQ(report.kind, c.kind) << c.output;
        EXPECT_EQ(report.what, c.what) << c.output;
    }
}

// The helper's line: a password goes on it only where a line holds it
// whole, and only the answer for the command's own id counts.
TEST(SudoAskpassTest, TheLineCarriesOnlyWholePasswordsAndTakesOnlyItsOwnAnswer) {
    // The line is read by the helper and not evaluated as a command, so blank, backslash, dollar
    // sign and apostrophe go out as they are. The id stands on the first line and the password
    // alone on the second, ended by one line feed.
    EXPECT_EQ(askpass_put_line("ab12-cd34", SecretString("p w\\$x'"))->view(), "put ab12-cd34\np w\\$x'\n");
    // A line feed inside the password would cut it short and leave its rest to be read as the next
    // request; carriage return and NUL are refused too. The third string is given its length,
    // because from "a\0b" alone std::string would stop at the NUL and the test would try a plain
    // "a". The message shows the size and not the text.
    for (const std::string& pw : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)})
        EXPECT_FALSE(askpass_put_line("ab12", SecretString(pw))) << pw.size();
    // With a blank in it the id would be read as two words, so no line is made.
    EXPECT_FALSE(askpass_put_line("x y", SecretString("pw")));
    // served_answer looks at a single line, where served_answer_in looks through a whole output.
    // What stands behind the id is returned with its blank, so "other root" keeps the account.
    EXPECT_EQ(served_answer("quorvane-askpass end ab12-cd34 other root", "end", "ab12-cd34"), "other root");
    EXPECT_EQ(served_answer("quorvane-askpass end ab12-cd34 given", "end", "ab12-cd34"), "given");
    // One letter fewer and, in the next check, one more: the id is compared up to the blank, and
    // neither a beginning nor a longer id is enough.
    EXPECT_FALSE(served_answer("quorvane-askpass end ab12-cd3 given", "end", "ab12-cd34"));
    EXPECT_FALSE(served_answer("quorvane-askpass end ab12-cd345 given", "end", "ab12-cd34"));
    // The line has to begin with the helper's word. Text in front of it, such as a greeting that
    // quotes an answer, makes it something else.
    EXPECT_FALSE(served_answer("motd: quorvane-askpass end ab12-cd34 given", "end", "ab12-cd34"));
}

// account_in has three outcomes that callers must keep apart: a name, an empty name when sudo left
// %p as it is, and nullopt when the line is not our prompt. Testing the text for emptiness would
// mix up the last two.
TEST(SudoPromptTest, OurPromptIsTheTokenWaitingAtTheEndOfItsLine) {
    const SudoPrompt prompt(TOKEN);
    // The prompt counts while it stands at the end of the line, waiting. Text in front of it is
    // allowed, as in "Password: <token> bob: ", but "typed" behind it is not. The blank between
    // token and name is required, 31 of the 32 token characters are not enough, and a name of 100
    // letters is taken for something other than an account. sudo-rs puts its own frame around the
    // prompt, and the name is found inside that too.
    const struct {
        std::string line;
        std::optional<std::string> account;
    } cases[] = {
        {TOKEN + " bob: ", "bob"},
        {TOKEN + " bob:", "bob"},
        {"Password: " + TOKEN + " bob: ", "bob"},
        {"[sudo: " + TOKEN + " bob: ] Password: ", "bob"},  // sudo-rs
        {TOKEN + " %p: ", ""},                              // %p left as it is
        {TOKEN + " root: ", "root"},
        {TOKEN + " bob: typed", std::nullopt},
        {TOKEN + "bob: ", std::nullopt},
        {"[sudo] password for bob: ", std::nullopt},
        {TOKEN.substr(0, 31) + " bob: ", std::nullopt},
        {TOKEN + " " + std::string(100, 'x') + ": ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(prompt.account_in(c.line), c.account) << c.line;
}

// What the user sees: sudo's usual prompt where sudo showed ours, stars for
// the echo of the answer, everything else as it came; the same however the
// reads split it.
TEST(PromptDisplayTest, ShowsSudosUsualPromptAndMasksOnlyTheEcho) {
    // The prompt as it arrives, with %p already replaced by sudo.
    const std::string prompt = TOKEN + " bob: ";
    const struct {
        const char* name;
        std::vector<std::string> reads;  // "|" where the answer went
        // The joined output of all reads and of the final release. In the row with the echo, the
        // seven letters of "hunter2" become eight stars, so the count does not give the length
        // away. The row "no echo" begins its reply with the line end, which leaves nothing to
        // mask.
        std::string shown;
    } cases[] = {
        {"our prompt", {"lecture\r\n" + prompt}, "lecture\r\n[sudo] password for bob: "},
        {"sudo-rs", {"[sudo: " + TOKEN + " bob: ] Password: "}, "[sudo: authenticate] Password: "},
        {"sudo-rs, %p left as it is", {"[sudo: " + TOKEN + " %p: ] Password: "}, "[sudo: authenticate] Password: "},
        {"%p left as it is", {TOKEN + " %p: "}, "[sudo] password for bob: "},
        {"the echo of sudo -S", {prompt, "|", "hunter2\r\n0\r\n"}, "[sudo] password for bob: ********\r\n0\r\n"},
        {"no echo", {prompt, "|", "\r\nuid=0(root) gid=0(root)\r\n"}, "[sudo] password for bob: \r\nuid=0(root) gid=0(root)\r\n"},
        {"the password's words later are the program's", {prompt, "|", "\r\nroot ab root\r\n"},
         "[sudo] password for bob: \r\nroot ab root\r\n"},
        {"the prompt again", {prompt, "|", "\r\nSorry, try again.\r\n" + prompt},
         "[sudo] password for bob: \r\nSorry, try again.\r\n[sudo] password for bob: "},
        {"a beginning of the token that is not continued", {"ab " + TOKEN.substr(0, 5), "xyz\r\n"},
         "ab " + TOKEN.substr(0, 5) + "xyz\r\n"},
        {"the token without a name", {TOKEN + "\r\n"}, "[sudo]\r\n"},
        {"the token before text that names no account", {TOKEN + " a b: x\r\n"}, "[sudo] a b: x\r\n"},
        {"the token as the name", {TOKEN + " " + TOKEN + ": "}, "[sudo] [sudo]: "},
        {"a beginning of the token at the end", {"done " + TOKEN.substr(0, 3)}, "done " + TOKEN.substr(0, 3)},
    };
    for (const auto& c : cases) {
        // Byte by byte is the hardest split: the token is then never seen whole in one read, and
        // the display has to hold back what may be its beginning until the next bytes decide. Both
        // ways must show the same text.
        for (const bool bytewise : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (bytewise ? ", byte by byte" : ", whole"));
            // The display keeps state from one read to the next, so each run needs a new one. It
            // is given the token and the login user but not the password: it knows the echo by its
            // place, between the answer and the next line end.
            PromptDisplay display(TOKEN, "bob");
            std::string shown;
            for (const auto& read : c.reads) {
                if (read == "|") {
                    // This has to come between the prompt and the reply, as in a real run. It is
                    // what makes the following text count as an echo, and without it "hunter2"
                    // would be shown.
                    display.answer_sent();
                    continue;
                }
                std::vector<std::string> pieces;
                if (bytewise)
                    for (char ch : read) pieces.emplace_back(1, ch);
                else
                    pieces.push_back(read);
                for (const auto& piece : pieces) {
                    const std::string out = display.feed(piece);
                    // Checked for each piece that comes out as well as through the final
                    // comparison, because a token shown for a moment has been shown.
                    EXPECT_EQ(out.find(TOKEN), std::string::npos);
                    shown += out;
                }
            }
            // At the end there is no next read to decide about text held back. In the last row
            // "5f0" is the beginning of the token and nothing follows, so release gives it out as
            // the program's own: "done 5f0".
            shown += display.release();
            // After the release nothing may remain inside, or the user would miss the last
            // characters of the output.
            EXPECT_FALSE(display.holding());
            EXPECT_EQ(shown, c.shown);
            EXPECT_EQ(shown.find("hunter2"), std::string::npos);
        }
    }
}

// One command's standard output fed to the phase at its times, with end of
// input and the end of the output where a row says; how often the password
// went, and the verdict. Every row is fed as scripted and again with each
// read cut into single bytes: the verdict must not change.
TEST(SudoPhaseTest, AnswersOnlyOurPromptAndJudgesTheReplyHoweverTheOutputIsSplit) {
    // What sudo prints when it was asked for our prompt, with the account filled in.
    const std::string ours = TOKEN + " bob: ";
    // sudo's usual prompt. In rows where ours was asked for, this is no more than a look-alike
    // that a program or a banner can print, and it must not get the password.
    const std::string dflt = "[sudo] password for bob: ";
    // The texts come from a shared header, so that tests of other parts judge the same words.
    const std::string& gave_up = testing::SUDO_GAVE_UP;
    const std::string& lecture = testing::SUDO_LECTURE;
    enum class Op { out, eof, end, quiet };
    // One event of the script. The time counts from the start of the command, and the exit code
    // has a meaning for end alone.
    struct Step {
        int at_ms;
        Op op;
        std::string text = {};
        std::optional<int> exit_code = {};
    };
    auto out = [](int at, std::string text) { return Step{at, Op::out, std::move(text)}; };
    auto eof = [](int at) { return Step{at, Op::eof}; };
    auto end = [](int at, int code) { return Step{at, Op::end, {}, code}; };
    auto quiet = [](int at) { return Step{at, Op::quiet}; };  // a reader's pass that read nothing
    using V = SudoPhase::Verdict;
    // Members with a default come last, so that a short row can leave them out. They are given by
    // position, which is why rows that set askpass also write out the pattern and the terminal
    // before it.
    struct Row {
        const char* name;
        std::string command;
        std::vector<Step> steps;
        // The number of reads for which feed says that the password is to go now. It is 1 even
        // where sudo asks again: a refused password is not typed a second time, as it would count
        // as another wrong try.
        int answers;
        // On the typed way, a refusal read from sudo's last words needs three things: the password
        // went, "sudo: 1 incorrect password attempt" is the end of the output, and the exit code
        // is not 0. With exit code 0, or with "done" printed behind those words, the verdict is
        // passed. Our own prompt coming back and standing there is a refusal without waiting for
        // the exit.
        V verdict;
        bool token = true;                           // sudo was asked for our prompt
        std::optional<std::string> password = "pw";
        // A stored pattern is for commands that bring their own -p. "Passwort:" is answered in the
        // row without the token, while "Password:" is not answered where our prompt was asked for,
        // because then the token is the stronger sign.
        std::string pattern = {};                    // stored in the profile; empty: none
        // Without a terminal even our own prompt gets no answer, as in the row "no terminal: sudo
        // cannot ask". The askpass way does not depend on it.
        bool terminal = true;
        bool askpass = false;                        // sudo runs with -A and the helper
        // The report decides between outputs that look alike. For the same line about one
        // incorrect attempt and exit code 1, asked_again gives refused, given gives refused_once,
        // and unused or unknown gives passed, since the words may then be the program's.
        AskpassReport report = {};                   // what the helper's "--end" tells, when asked
    };
    using K = AskpassReport::Kind;
    const auto helper = [](K kind, std::string account = {}) { return AskpassReport{kind, std::move(account)}; };
    // Both texts begin with a line end, so that sudo's words stand on a line of their own whatever
    // was printed before.
    const std::string attempts = "\r\nsudo: 1 incorrect password attempt\r\n";
    const std::string required = "\r\nsudo: a password is required\r\n";
    // The times matter around the end of input. When it goes at 8100 ms and our prompt comes at
    // 9000 ms, sudo reads the end of input and not the password, so the verdict is late with no
    // answer sent. A prompt after 60000 ms is still answered when no end of input went before it.
    // Give-up words count against sudo where an end of input explains them; printed before one,
    // they are the program's.
    const std::vector<Row> rows = {
        {"our prompt, then the program", "sudo id", {out(0, ours), out(10, "\r\n0\r\n"), end(30, 0)}, 1, V::passed},
        {"the lecture, sudo's warnings and sshd's note first", "sudo id",
         {out(0, "Could not chdir to home directory /home/x: No such file or directory\r\n"),
          out(5, "sudo: unable to resolve host h: Name or service not known\r\n" + lecture), out(20, ours),
          out(30, "\r\n0\r\n"), end(40, 0)},
         1, V::passed},
        {"a PAM notice before our prompt", "sudo id",
         {out(0, "Your password will expire in 3 days.\r\n"), out(10, ours), out(20, "\r\n0\r\n"), end(30, 0)}, 1,
         V::passed},
        {"sudo-rs's form of our prompt", "sudo id",
         {out(0, "[sudo: " + TOKEN + " bob: ] Password: "), out(10, "\r\n0\r\n"), end(30, 0)}, 1, V::passed},
        {"%p left as it is", "sudo id", {out(0, TOKEN + " %p: "), out(10, "\r\n0\r\n"), end(30, 0)}, 1, V::passed},
        {"the login user's name in other letter case", "sudo id", {out(0, TOKEN + " BOB: "), end(30, 0)}, 1,
         V::passed},
        {"a prompt long after the start", "sudo id", {out(60000, ours), end(60010, 0)}, 1, V::passed},
        {"a blank before sudo", " sudo id", {out(0, ours), out(10, "\r\n0\r\n"), end(30, 0)}, 1, V::passed},
        {"a line end before sudo", "\nsudo id", {out(0, ours), out(10, "\r\n0\r\n"), end(30, 0)}, 1, V::passed},
        // Text that only looks like sudo's prompt.
        {"a third party's banner with sudo's words", "sudo -u other ssh victim@host true",
         {out(0, dflt), out(300, "\r\nvictim@host's password: "), eof(600), out(610, "\r\nPermission denied\r\n"),
          end(700, 255)},
         0, V::passed},
        {"a start-up file's look-alike prompt, then its read", "sudo -u other -i true",
         {out(0, dflt), eof(300), out(310, "\r\n"), end(320, 0)}, 0, V::passed},
        {"sudo's lines, then a look-alike prompt", "sudo -u other prog",
         {out(0, "sudo: a\r\nsudo: b\r\n"), out(100, dflt), eof(400), out(410, "\r\n"), end(420, 1)}, 0, V::passed},
        {"another prompt than ours, and sudo gives up", "sudo id",
         {out(0, dflt), eof(300), out(310, gave_up), end(320, 1)}, 0, V::no_prompt},
        {"another prompt, and a program's words like sudo's, yet it succeeds", "sudo id",
         {out(0, dflt), eof(300), out(310, gave_up), end(320, 0)}, 0, V::passed},
        {"our prompt for another account", "sudo id", {out(0, TOKEN + " root: "), eof(300), out(310, gave_up)}, 0,
         V::other_account},
        // The reply.
        {"sudo asks again", "sudo id",
         {out(0, ours), out(30, "\r\nSorry, try again.\r\n" + ours), quiet(130), quiet(330)}, 1, V::refused},
        {"sudo asks again a read later", "sudo id",
         {out(0, ours), out(30, "\r\nSorry, try again.\r\n"), out(40, ours), quiet(400)}, 1, V::refused},
        {"an insult, then our prompt again", "sudo id",
         {out(0, ours), out(10, "\r\n"), out(3000, "Are you on drugs?\r\n" + ours), quiet(3400)}, 1, V::refused},
        // A program's line that holds our prompt, as ps shows sudo's command
        // line: wherever a read splits it, and with a pass between its
        // pieces, it is the program's output.
        {"a program's line with our prompt in it", "sudo ps -ef",
         {out(0, ours), out(30, "\r\n"), out(40, "UID PID CMD\r\nroot 7 sudo -p " + ours), quiet(100),
          out(120, "ps -ef\r\n" + ours + "\x0c\r\n"), end(130, 0)},
         1, V::passed},
        {"our prompt again reads an end of input sent during the check", "sudo id",
         {out(0, ours), out(10, "\r\n"), eof(1800), out(3000, "Are you on drugs?\r\n" + ours + gave_up)}, 1,
         V::refused},
        {"sudo's last words and its failure", "sudo id",
         {out(0, ours), out(30, "\r\nsudo: 1 incorrect password attempt\r\n"), end(40, 1)}, 1, V::refused},
        {"sudo's last words after an insult, after the exit status", "sudo id",
         {out(0, ours), out(10, "\r\nWrong!  You cheating scum!\r\n"), end(40, 1)}, 1, V::passed},
        {"sudo's last words, and the command succeeds", "sudo id",
         {out(0, ours), out(30, "\r\nsudo: 3 incorrect password attempts\r\n"), end(40, 0)}, 1, V::passed},
        {"sudo's last words, then the program's", "sudo id",
         {out(0, ours), out(30, "\r\nsudo: 3 incorrect password attempts\r\ndone\r\n"), end(40, 1)}, 1, V::passed},
        {"sudo's last words, then the default prompt and its line end", "sudo id",
         {out(0, ours), out(30, "\r\nsudo: 1 incorrect password attempt\r\n" + dflt + "\r\n"), end(40, 1)}, 1,
         V::passed},
        {"a second sudo in the command asks and gives up", "sudo id && sudo whoami",
         {out(0, ours), out(30, "\r\n0\r\n"), out(300, dflt), eof(600), out(610, gave_up), end(620, 1)}, 1,
         V::passed},
        {"the echo of sudo -S is no reply", "sudo -S id", {out(0, ours), out(10, "pw\r\n0\r\n"), end(30, 0)}, 1,
         V::passed},
        {"an end of input during the check, relayed as a NUL", "sudo cat log",
         {out(0, ours), out(10, "\r\n"), eof(1600), out(2500, "^@$ sudo id\r\n" + dflt + gave_up + "end\r\n"),
          end(2520, 0)},
         1, V::passed},
        {"a prompt only after the exit", "sudo id", {out(0, "x\r\n"), end(10, 1)}, 0, V::passed},
        // An end of input that waits: our prompt reads it, not the password.
        {"our prompt after an end of input", "sudo id",
         {eof(8100), out(8200, "sudo: unable to resolve host h: Name or service not known\r\n"), out(9000, ours),
          out(9010, gave_up), end(9020, 1)},
         0, V::late},
        {"our prompt with sudo's give-up in one read, after an end of input", "sudo id",
         {eof(8100), out(9000, ours + gave_up), end(9020, 1)}, 0, V::late},
        // Without our prompt.
        {"no password: sudo gives up on end of input", "sudo id",
         {out(0, dflt), eof(300), out(310, gave_up), end(320, 1)}, 0, V::no_password, false, std::nullopt},
        {"no password, end of input before the prompt", "sudo id",
         {eof(300), out(500, dflt + gave_up), end(520, 1)}, 0, V::no_password, false, std::nullopt},
        {"not a sudo command: sudo gives up on end of input", "cd / && sudo id",
         {out(0, dflt), eof(300), out(310, gave_up), end(320, 1)}, 0, V::not_first, false},
        {"not a sudo command: give-up words without end of input are the program's", "cd / && cat log",
         {out(0, dflt + gave_up), eof(300), end(320, 1)}, 0, V::passed, false},
        {"the command's own -p, no pattern stored", "sudo -p 'Passwort: ' id",
         {out(0, "Passwort: "), eof(300), out(310, gave_up), end(320, 1)}, 0, V::no_prompt, false},
        {"the command's own -p, its pattern stored", "sudo -p 'Passwort: ' id",
         {out(0, "Passwort: "), out(10, "\r\n0\r\n"), end(30, 0)}, 1, V::passed, false, "pw", "Passwort:"},
        {"the command's own -p, its pattern stored, the prompt again", "sudo -p 'Passwort: ' id",
         {out(0, "Passwort: "), out(30, "\r\nSorry, try again.\r\nPasswort: "), eof(2000),
          out(2010, "\r\nsudo: 1 incorrect password attempt\r\n")},
         1, V::refused, false, "pw", "Passwort:"},
        {"a stored pattern is not answered where our prompt was asked for", "sudo id",
         {out(0, "Password: "), out(10, "\r\n0\r\n"), end(30, 0)}, 0, V::passed, true, "pw", "Password:"},
        {"a stored pattern keeps the line rule", "sudo id",
         {out(0, "Token Password: "), eof(300), out(310, gave_up), end(320, 1)}, 0, V::no_prompt, true, "pw",
         "Password:"},
        {"no terminal: sudo cannot ask", "sudo id", {out(0, ours), end(10, 1)}, 0, V::passed, true, "pw", {}, false},
        // Through askpass: nothing is typed; sudo's end is judged with what the helper did.
        {"askpass: the program's output", "sudo id", {out(0, "uid=0(root)\r\n"), end(10, 0)}, 0, V::passed, false, "pw",
         {}, true, true},
        // A wrong password: sudo asks its helper again, whatever the output says.
        {"askpass: a wrong password", "sudo id", {out(0, "Sorry, try again.\r\nsudo: no password was provided" + attempts),
         end(10, 1)}, 0, V::refused, false, "pw", {}, true, true, helper(K::asked_again)},
        {"askpass: a wrong password, sudo's words out of sight", "sudo id 2>/dev/null", {end(10, 1)}, 0, V::refused,
         false, "pw", {}, true, true, helper(K::asked_again)},
        {"askpass: sudoedit asked again", "sudoedit f", {out(0, "sudoedit: 2 incorrect password attempts\r\n"),
         end(10, 1)}, 0, V::refused, false, "pw", {}, true, true, helper(K::asked_again)},
        // The right password, and a program's log printed last that counts wrong tries.
        {"askpass: a forged attempts line after the right password", "sudo tail log",
         {out(0, "x\r\nsudo: 3 incorrect password attempts\r\n"), end(10, 1)}, 0, V::passed, false, "pw", {}, true,
         true, helper(K::given)},
        // passwd_tries=1: sudo asks once; its own last line is all there is.
        {"askpass: one try only, refused", "sudo id", {out(0, attempts), end(10, 1)}, 0, V::refused_once, false, "pw", {},
         true, true, helper(K::given)},
        {"askpass: sudoedit's one try", "sudoedit f", {out(0, "sudoedit: 1 incorrect password attempt\r\n"), end(10, 1)},
         0, V::refused_once, false, "pw", {}, true, true, helper(K::given)},
        {"askpass: sudoedit's words when the password never arrived", "sudoedit f",
         {out(0, "sudoedit: no password was provided\r\n"), end(10, 1)}, 0, V::not_delivered, false, "pw", {}, true, true,
         helper(K::missing)},
        {"askpass: a NOPASSWD program prints sudo's words", "sudo -u svc prog", {out(0, attempts), end(10, 1)}, 0,
         V::passed, false, "pw", {}, true, true, helper(K::unused)},
        {"askpass: the given password passed, a later sudo gives up", "sudo id && sudo id",
         {out(0, "0\r\n[sudo] password for bob: " + testing::SUDO_GAVE_UP), end(10, 1)}, 0, V::passed, false, "pw", {}, true,
         true, helper(K::given)},
        {"askpass: another account's password", "sudo id", {out(0, required), end(10, 1)}, 0, V::other_account, false,
         "pw", {}, true, true, helper(K::other_account, "root")},
        {"askpass: the password never arrived", "sudo id", {out(0, required), end(10, 1)}, 0, V::not_delivered, false,
         "pw", {}, true, true, helper(K::missing)},
        {"askpass: nothing known of the helper", "sudo id", {out(0, attempts), end(10, 1)}, 0, V::passed, false, "pw", {},
         true, true, helper(K::unknown)},
        {"askpass: sudo's words and success", "sudo id", {out(0, attempts), end(10, 0)}, 0, V::passed, false, "pw", {},
         true, true},
        {"askpass: no terminal needed", "sudo id", {out(0, attempts), end(10, 1)}, 0, V::refused, false, "pw", {}, false,
         true, helper(K::asked_again)},
        // The helper's report is read on every end: a changed path is told
        // whatever the status, anything else leaves a good end good.
        {"askpass: the helper refused on a changed path, the command ends 0", "sudo id; echo after",
         {out(0, required + "after\r\n"), end(10, 0)}, 0, V::helper_moved, false, "pw", {}, true, true,
         helper(K::moved)},
        {"askpass: the helper refused on a changed path, the command fails", "sudo id", {out(0, required), end(10, 1)},
         0, V::helper_moved, false, "pw", {}, true, true, helper(K::moved)},
        {"askpass: the path sudo ran the helper by is changed, the command ends 0", "sudo id",
         {out(0, "0\r\n"), end(10, 0)}, 0, V::helper_changed, false, "pw", {}, true, true, helper(K::changed)},
        {"askpass: sudo asked again, the command ends 0", "sudo id; true", {out(0, attempts), end(10, 0)}, 0,
         V::passed, false, "pw", {}, true, true, helper(K::asked_again)},
        {"askpass: another account's password, the command ends 0", "sudo id; true", {out(0, required), end(10, 0)}, 0,
         V::passed, false, "pw", {}, true, true, helper(K::other_account, "root")},
    };
    // Compiled once and shared by the rows without a stored pattern; the others compile their own
    // in the loop.
    const auto defaults = PromptPattern::compile("");
    for (const auto& row : rows) {
        const auto pattern = row.pattern.empty() ? defaults : PromptPattern::compile(row.pattern);
        // Filled by the first run, whole, and compared in the second, byte by byte, so the order
        // of the two values in the loop below matters.
        std::optional<V> whole_verdict;
        for (const bool bytewise : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (bytewise ? ", byte by byte" : ", whole"));
            // The start is just the zero of the row's times. Each call is given its time, so
            // nothing sleeps, and a row that lasts 60 s is done at once.
            const auto start = Clock::now();
            std::optional<SecretString> password;
            // Built anew for each run because the phase takes the password over by a move. A row
            // without one leaves the optional empty, which differs from an empty password.
            if (row.password) password = SecretString(*row.password);
            // An empty token tells the phase that sudo was not asked for our prompt, as on the
            // askpass way or with a -p of the command's own.
            SudoPhase sudo({.command = row.command,
                            .terminal = row.terminal,
                            .password = std::move(password),
                            .login_user = "bob",
                            .token = row.token ? TOKEN : "",
                            .askpass = row.askpass},
                           start);
            int answers = 0;
            for (const auto& step : row.steps) {
                const auto at = start + std::chrono::milliseconds(step.at_ms);
                switch (step.op) {
                    case Op::quiet: sudo.quiet(at); break;
                    case Op::out: {
                        std::vector<std::string> reads;
                        if (bytewise)
                            for (char ch : step.text) reads.emplace_back(1, ch);
                        else
                            reads.push_back(step.text);
                        // The pieces are taken by reference and not const: feed may change the
                        // text it is given, as it does when it takes out an echo.
                        for (auto& read : reads) {
                            // The true says that the command still runs and can read an answer.
                            // The return value is the moment to type the password; the phase hands
                            // it out and does not send it itself.
                            if (sudo.feed(read, *pattern, true, at)) {
                                ++answers;
                                // The password goes with one line feed, which is the Enter key for
                                // sudo. Reading it here also shows that the answer is ready as
                                // soon as feed has returned true.
                                EXPECT_EQ(sudo.answer().view(), *row.password + "\n");
                            }
                        }
                        break;
                    }
                    case Op::eof: sudo.end_of_input_sent(*pattern); break;
                    case Op::end:
                        // The exit code has to come first: whether a report of the helper is
                        // wanted is known only once the output has ended.
                        sudo.output_ended(step.exit_code);
                        // The report is given when the phase asks for it, as a caller would have
                        // to fetch it from the server first. Until it is in, a phase that wants
                        // one has no verdict.
                        if (sudo.needs_report()) sudo.helper_reported(row.report);
                        break;
                }
            }
            EXPECT_EQ(answers, row.answers);
            // Some rows have no end step, for example those where sudo asks again or wants another
            // account's password. There the phase has to end by itself, from the output or from a
            // quiet pass. ASSERT stops here, as a verdict means nothing before that.
            ASSERT_EQ(sudo.state(), SudoPhase::State::ended) << "the phase never ended";
            const V verdict = sudo.verdict();
            EXPECT_EQ(verdict, row.verdict);
            // failed() must agree with the verdict: passed is the one good end, whatever the exit
            // code of the program was.
            EXPECT_EQ(sudo.failed(), row.verdict != V::passed);
            if (!bytewise) whole_verdict = verdict;
            EXPECT_EQ(verdict, whole_verdict) << "the split changed the verdict";
        }
    }
}

// Standard output at its times, played as the reader plays it: each pass
// first types the key that the input pacing says is due (none while the
// phase holds input), then feeds what arrived since the last pass as one
// read, whole or byte by byte; a pass ends at the next output or after
// SELECT_TIMEOUT. What is left of the output once the echoes of relayed
// ends of input are out, and when each end of input went.
struct PlayedEchoes {
    // Collected from the pieces after the phase has seen them, so an echo that was taken out is
    // missing here.
    std::string left;
    // Milliseconds from the start, in the order in which they went.
    std::vector<int> eofs_ms;
    SudoPhase::Verdict verdict;
};

// The reads must not be empty and their times must not fall: the last one sets the length of the
// play, and the loop takes them in order. bytewise changes how a read is cut and not when the
// passes happen, so both ways can be compared time for time.
PlayedEchoes play_as_the_reader(const std::vector<std::pair<int, std::string>>& reads, bool bytewise,
                                bool askpass = false) {
    const auto pattern = PromptPattern::compile("");
    // A fixed start instead of the present time, so that each play uses the same points in time.
    const auto start = Clock::time_point{} + std::chrono::hours(1);
    const std::string command = "sudo id";
    // On the askpass way no prompt of ours is expected, hence the empty token.
    SudoPhase sudo({.command = command,
                    .password = SecretString("pw"),
                    .login_user = "bob",
                    .token = askpass ? "" : TOKEN,
                    .askpass = askpass},
                   start);
    // The pacing decides when a key is due, and the phase decides whether it has to wait. Both are
    // given the same start, or their limits would not line up.
    InputPacing input(true, pagers_run_by(command), start);
    // The timing constant is in seconds, the play counts in milliseconds.
    constexpr int PASS_MS = static_cast<int>(timing::SELECT_TIMEOUT * 1000);
    // Three seconds more than the last output, so that the keys due in the silence after it are
    // played too. With a last read at 1800 ms the play runs to 4800 ms.
    const int until_ms = reads.back().first + 3000;
    PlayedEchoes played;
    std::size_t next = 0;
    // t is not moved on by the loop itself. A pass either finds nothing and adds PASS_MS or
    // consumes at least one read, so the play comes to its end.
    for (int t = 0; t <= until_ms;) {
        auto at = start + std::chrono::milliseconds(t);
        // The key is looked at before the output of the pass, as the reader does it. An end of
        // input can therefore go at the same moment as a read arrives, and it then counts as sent
        // before that read.
        if (input.next(at, sudo.holds_input(at)) == InputPacing::Key::end_of_input) {
            // The phase is told at once, because it counts the ends of input: it may take out no
            // more echoes than went.
            sudo.end_of_input_sent(*pattern);
            played.eofs_ms.push_back(t);
        }
        // No output within this pass: time moves on by a full pass and the phase hears of the
        // quiet, with the time at the end of the pass. What waits for silence depends on this
        // call.
        if (next == reads.size() || reads[next].first > t + PASS_MS) {
            t += PASS_MS;
            sudo.quiet(start + std::chrono::milliseconds(t));
            continue;
        }
        t = std::max(t, reads[next].first);
        // Worked out again, since t has just moved on to the arrival. The earlier value was the
        // time of the key.
        at = start + std::chrono::milliseconds(t);
        std::string arrived;
        // Reads whose time has come are joined, as one read from a terminal returns what has
        // gathered.
        for (; next < reads.size() && reads[next].first <= t; ++next) arrived += reads[next].second;
        std::vector<std::string> pieces;
        if (bytewise)
            for (char ch : arrived) pieces.emplace_back(1, ch);
        else
            pieces.push_back(arrived);
        for (auto& piece : pieces) {
            // feed comes first and may shorten the piece. The pacing and the collected text then
            // get what is left, so an echo of our own key is not counted as output of the program.
            sudo.feed(piece, *pattern, true, at);
            input.output(piece, at);
            played.left += piece;
        }
    }
    // Text that could be the start of an echo, such as a single "^", is held back until more
    // arrives. At the end it is the program's and has to be given out.
    played.left += sudo.take_held();
    sudo.output_ended(0);
    // The plays are of commands that go well, so a helper that is asked reports that it gave the
    // password.
    if (sudo.needs_report()) sudo.helper_reported(AskpassReport{.kind = AskpassReport::Kind::given});
    played.verdict = sudo.verdict();
    return played;
}

// sudo relays an end of input that went while it checked the password to
// the program's terminal as a NUL, echoed "^@" at the start of its reply:
// the reader's key, taken out. None goes in the first ANSWER_SILENCE after
// the answer; the echo is taken out only where it is one.
TEST(SudoPhaseTest, OnlyTheEchoOfAnEndOfInputSentAfterTheAnswerIsDropped) {
    const std::string prompt = TOKEN + " bob: ";
    using V = SudoPhase::Verdict;
    // An echo is taken out at the start of the reply and no more often than keys went. With the
    // key at 1510 and "^@^@x" at 1800 one end of input is out, so one "^@" goes and the other
    // stays. Behind an unended "0", or after the program's first line, "^@" is left as output.
    const struct {
        const char* name;
        std::vector<std::pair<int, std::string>> reads;  // at ms, text
        std::string left;
        // The times show the two waits. After the answer without any program output it is 1500 ms
        // from the last text: "\r\n" at 10 gives 1510, no text at all gives 1500, and an unended
        // "0" at 50 gives 1550. After a finished line of the program it is 300 ms: "0\r\n" at 1000
        // gives 1300. Before any answer the limit of the start holds, 8000.
        int first_eof_ms;
        V verdict = V::passed;
    } cases[] = {
        {"a check slower than the hold", {{0, prompt}, {10, "\r\n"}, {1800, "^@$ sudo id\r\n"}},
         prompt + "\r\n$ sudo id\r\n", 1510},
        {"two ends of input, echoed after the answer's line end", {{0, prompt}, {2500, "\r\n^@^@0\r\n"}},
         prompt + "\r\n0\r\n", 1500},
        {"no more echoes than ends of input", {{0, prompt}, {10, "\r\n"}, {1800, "^@^@x\r\n"}},
         prompt + "\r\n^@x\r\n", 1510},
        {"a program that prints the echo itself", {{0, prompt}, {10, "\r\n"}, {300, "^@x\r\n"}},
         prompt + "\r\n^@x\r\n", 600},
        // The old fault: an end of input due at once after the answer.
        {"an end of input due right after the answer waits for the reply", {{0, prompt}, {5, "\r\n"}, {1000, "0\r\n"}},
         prompt + "\r\n0\r\n", 1300},
        {"the program's first output stands unended", {{0, prompt}, {10, "\r\n"}, {50, "0"}, {1800, "^@\r\n"}},
         prompt + "\r\n0^@\r\n", 1550},
        {"after the program's first line", {{0, prompt}, {10, "\r\n0\r\n"}, {400, "^@"}}, prompt + "\r\n0\r\n^@",
         310},
        {"an echo before the answer is no relayed one", {{9000, "^@" + prompt}, {9010, "\r\n"}},
         "^@" + prompt + "\r\n", 8000, V::late},
    };
    for (const auto& c : cases) {
        // Holds the first play, so that the second can be measured against it.
        std::optional<PlayedEchoes> whole;
        for (const bool bytewise : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (bytewise ? ", byte by byte" : ", whole"));
            const PlayedEchoes played = play_as_the_reader(c.reads, bytewise);
            EXPECT_EQ(played.left, c.left);
            // ASSERT, since front() below needs at least one entry.
            ASSERT_FALSE(played.eofs_ms.empty());
            EXPECT_EQ(played.eofs_ms.front(), c.first_eof_ms);
            EXPECT_EQ(played.verdict, c.verdict);
            if (whole) {
                // Not just the first time but the whole list: cutting a read into bytes must not
                // change when keys go.
                EXPECT_EQ(played.eofs_ms, whole->eofs_ms) << "the split changed when input went";
            }
            whole = played;
        }
    }
}

// Through askpass nothing shows when sudo turns the terminal raw: an end of
// input that went before it (a start slower than the hold, on a busy
// server) is relayed to the program as a NUL, echoed "^@" before its first
// words, and taken out; none once the program has printed.
TEST(SudoPhaseTest, ThroughAskpassTheEchoOfAnEndOfInputSentBeforeSudoStartedIsDropped) {
    // The number of keys that went before the output decides. By 9500 ms two ends of input are out
    // and both echoes go; by 8100 ms it is one, so the second "^@" stays. Output at 100 ms ends
    // the search, and a "^@" at the start of a later line belongs to the program.
    const struct {
        const char* name;
        std::vector<std::pair<int, std::string>> reads;  // at ms, text
        std::string left;
    } cases[] = {
        {"two ends of input before a slow start", {{9500, "^@^@root\r\n"}}, "root\r\n"},
        {"the echoes apart from the words", {{9500, "^@^@"}, {9600, "root\r\n"}}, "root\r\n"},
        {"no more echoes than ends of input", {{8100, "^@^@root\r\n"}}, "^@root\r\n"},
        {"a program that prints the echo after its first words", {{100, "root\r\n"}, {9500, "^@x\r\n"}},
         "root\r\n^@x\r\n"},
        {"a program's own echo at the start of a later line", {{9500, "a\r\n^@b\r\n"}}, "a\r\n^@b\r\n"},
    };
    for (const auto& c : cases) {
        for (const bool bytewise : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (bytewise ? ", byte by byte" : ", whole"));
            // The last argument chooses the askpass way, where no prompt and no answer mark the
            // point from which an echo can be expected.
            const PlayedEchoes played = play_as_the_reader(c.reads, bytewise, true);
            EXPECT_EQ(played.left, c.left);
            EXPECT_EQ(played.verdict, SudoPhase::Verdict::passed);
        }
    }
}

// A key typed too early is lost to sudo or reaches the program as a NUL, and one held too long
// leaves a program hanging that waits for the end of its input. The phases below are each asked
// shortly before and shortly after the moment at which the hold should end.
TEST(SudoPhaseTest, InputIsHeldOnlyWhileSudoMayStillBeStartingOrRightAfterTheAnswer) {
    const auto pattern = PromptPattern::compile("");
    const auto start = Clock::now();
    // The limit is a number of seconds as a double. It is cast to the clock's own unit, so that
    // start + hold is a time point of that clock and can be passed on.
    const auto hold = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(SudoPhase::INPUT_HOLD_LIMIT));
    // Makes a phase that starts at the same start as the others; they share no state, so their
    // order in the test does not matter.
    auto phase = [&](std::string_view command, std::optional<SecretString> password, bool terminal = true) {
        return SudoPhase({.command = command,
                          .terminal = terminal,
                          .password = std::move(password),
                          .login_user = "bob",
                          .token = TOKEN},
                         start);
    };
    // Takes the text by value because the phase may change it, which also lets the calls below
    // pass a temporary.
    auto feed = [&](SudoPhase& sudo, std::string text, Clock::time_point at) { return sudo.feed(text, *pattern, true, at); };
    // Nothing has arrived yet. The hold ends at the limit itself, not after it.
    SudoPhase slow = phase("sudo id", SecretString("pw"));
    EXPECT_TRUE(slow.holds_input(start));
    EXPECT_TRUE(slow.holds_input(start + 5s)) << "a start-up file that takes 5 s";
    EXPECT_FALSE(slow.holds_input(start + hold)) << "a NOPASSWD program that reads before it prints";

    SudoPhase answered = phase("sudo id", SecretString("pw"));
    // ASSERT, because the checks that follow speak of the time after the answer and would mean
    // nothing if it had not gone.
    ASSERT_TRUE(feed(answered, TOKEN + " bob: ", start + 2s));
    // One second after the answer, which is within its silence of 1.5 s. The output fed next ends
    // the hold in the same instant.
    EXPECT_TRUE(answered.holds_input(start + 3s)) << "until the program shows output";
    feed(answered, "\r\nroot\r\n", start + 3s);
    EXPECT_FALSE(answered.holds_input(start + 3s));

    // Four seconds after the last output the hold is still on, well beyond the silence after an
    // answer. Once our prompt has come again, time alone does not let input go.
    SudoPhase again = phase("sudo id", SecretString("pw"));
    ASSERT_TRUE(feed(again, TOKEN + " bob: ", start));
    feed(again, "\r\nSorry, try again.\r\n" + TOKEN + " bob: ", start + 1s);
    EXPECT_TRUE(again.holds_input(start + 5s)) << "nothing of the input goes to sudo's prompt again";

    // The two times lie on either side of 1500 ms after the answer.
    SudoPhase silent = phase("sudo id", SecretString("pw"));
    ASSERT_TRUE(feed(silent, TOKEN + " bob: ", start));
    EXPECT_TRUE(silent.holds_input(start + 1400ms));
    EXPECT_FALSE(silent.holds_input(start + 1600ms)) << "a silent program gets its end of input";

    // The text ends like a sudo prompt but has no token, so it is a program's question. It has to
    // stand a while first, as the rest of the line may still be on its way: at 100 ms it is held,
    // at 400 ms no longer.
    SudoPhase question = phase("sudo id", SecretString("pw"));
    feed(question, "(victim@127.0.0.1) [sudo] password for bob: ", start);
    EXPECT_TRUE(question.holds_input(start + 100ms));
    EXPECT_FALSE(question.holds_input(start + 400ms)) << "a program's question that stands";

    // A finished line that is not one of the notes before sudo's start shows that the program
    // runs, so there is no wait.
    SudoPhase program = phase("sudo id", SecretString("pw"));
    feed(program, "started\r\n", start);
    EXPECT_FALSE(program.holds_input(start));

    SudoPhase after_exit = phase("sudo id", SecretString("pw"));
    std::string prompt = TOKEN + " bob: ";
    // The third argument false says that the command has exited. The token fits and the password
    // is there, yet it is not given out.
    EXPECT_FALSE(after_exit.feed(prompt, *pattern, false, start)) << "nothing reads it any more";

    // Without a password, or further on in the command, sudo's start is
    // waited for all the same: a key typed before it reaches the program
    // as a NUL. Its prompt, or the program's first line, ends the wait.
    for (const auto& [command, password] : {std::pair{"sudo cat", std::optional<SecretString>{}},
                                            std::pair{"sudo cat", std::optional<SecretString>{""}},
                                            std::pair{"sleep 1; sudo cat", std::optional<SecretString>{"pw"}},
                                            std::pair{"cd / && sudo cat", std::optional<SecretString>{}}}) {
        SCOPED_TRACE(command);
        // The same limit as for a command with a password that starts with sudo.
        SudoPhase quiet = phase(command, password);
        EXPECT_TRUE(quiet.holds_input(start + 5s));
        EXPECT_FALSE(quiet.holds_input(start + hold));
        SudoPhase note = phase(command, password);
        feed(note, "Could not chdir to home directory /home/bob: No such file or directory\r\n", start);
        EXPECT_TRUE(note.holds_input(start + 1s)) << "sshd's note comes before sudo starts";
        // Here the usual prompt ends the hold at once, unlike the question above that had to
        // stand: no answer of ours is to come, so an end of input is just what lets sudo give up.
        SudoPhase asks = phase(command, password);
        feed(asks, "[sudo] password for bob: ", start);
        EXPECT_FALSE(asks.holds_input(start)) << "its prompt reads end of input as it should";
        SudoPhase prints = phase(command, password);
        feed(prints, "root\r\n", start);
        EXPECT_FALSE(prints.holds_input(start));
    }
    // Without sudo in the command there is no start to wait for.
    EXPECT_FALSE(phase("id", SecretString("pw")).holds_input(start));
    EXPECT_FALSE(phase("sleep 1; sudo cat", SecretString("pw"), false).holds_input(start))
        << "without a terminal nothing is typed";

    // Through askpass no line tells that sudo has read the password: a
    // start-up file's greeting, or any line, leaves input held; a
    // program's question that stands, or the hold's end, lets it go.
    auto delegated = [&] {
        // No token is set, since sudo asks its helper and shows no prompt of ours.
        return SudoPhase({.command = "sudo cat", .password = SecretString("pw"), .login_user = "bob", .askpass = true},
                         start);
    };
    SudoPhase greeted = delegated();
    // The phase is in this state from the beginning and does not wait for output to get there.
    ASSERT_EQ(greeted.state(), SudoPhase::State::delegated);
    // On the typed way a finished line like this would let input go. Here it may come from a
    // start-up file, while sudo is still checking the password.
    feed(greeted, "Welcome to the build server, bob! Be nice.\r\n", start);
    EXPECT_TRUE(greeted.holds_input(start + 5s)) << "the greeting comes while sudo may still check";
    EXPECT_FALSE(greeted.holds_input(start + hold));
    SudoPhase asking = delegated();
    feed(asking, "Do you want to continue? [Y/n] ", start);
    EXPECT_TRUE(asking.holds_input(start + 100ms));
    EXPECT_FALSE(asking.holds_input(start + 400ms)) << "a program's question that stands";
    // Once it has stood, sudo runs the program: its next pages go at once.
    asking.quiet(start + 400ms);
    // A pager's page, which ends in an unended ":". It has not stood for any time yet, but the
    // quiet pass at 400 ms has already settled that the program runs, and later output does not
    // undo that.
    feed(asking, "\r\x1b[K50\r\n51\r\n:\x1b[K", start + 500ms);
    EXPECT_FALSE(asking.holds_input(start + 500ms));
    SudoPhase briefly = delegated();
    feed(briefly, "Do you want to continue? [Y/n] ", start);
    briefly.quiet(start + 100ms);
    feed(briefly, "\r\n", start + 150ms);
    // The question stood for 150 ms and then its line was ended, so nothing was settled and the
    // hold goes on as before.
    EXPECT_TRUE(briefly.holds_input(start + 200ms)) << "a line that stood less than the settle time";
}

// The messages are compared in full where they are fixed, because users act on them. They name the
// cause and the account but hold no token.
TEST(SudoPhaseTest, ErrorsSayWhatHappenedAndQuoteNothingElse) {
    const auto pattern = PromptPattern::compile("");
    const auto start = Clock::now();
    const std::string& gave_up = testing::SUDO_GAVE_UP;
    SudoPhase late({.command = "sudo id", .password = SecretString("pw"), .login_user = "bob", .token = TOKEN}, start);
    // The end of input goes before the prompt is fed; this order is what makes the phase late.
    late.end_of_input_sent(*pattern);
    std::string prompt = TOKEN + " bob: ";
    // Our own prompt, for the right account, and still no answer: sudo would read the waiting end
    // of input first.
    EXPECT_FALSE(late.feed(prompt, *pattern, true, start + 9s));
    // feed needs a string that it may change, so even a line end has to be a variable. It is set
    // anew before each use, as a call may have left something else in it.
    std::string line_end = "\r\n";
    late.feed(line_end, *pattern, true, start + 9s);
    EXPECT_EQ(late.error(),
              "sudo asked for a password more than 8 s after the command started, when end of input had gone "
              "already: sudo read that and gave up");

    SudoPhase other({.command = "sudo id", .password = SecretString("pw"), .login_user = "bob", .token = TOKEN}, start);
    std::string root = TOKEN + " root: ";
    other.feed(root, *pattern, true, start);
    line_end = "\r\n";
    other.feed(line_end, *pattern, true, start);
    // Both accounts are named, the one that sudo wanted and the login user, so that the user can
    // see which setting of sudo is at work.
    EXPECT_EQ(other.error(), "sudo asked for the password of 'root', not of the login user 'bob' (targetpw, rootpw or "
                             "runaspw); the saved password is given only for the login user's own");

    SudoPhase no_prompt({.command = "sudo id", .password = SecretString("pw"), .login_user = "bob", .token = TOKEN},
                        start);
    std::string shown = "Password: ";
    no_prompt.feed(shown, *pattern, true, start);
    // Given between the prompt and sudo's last words. Without it the words that follow would count
    // as the program's and the verdict would be passed.
    no_prompt.end_of_input_sent(*pattern);
    std::string words = gave_up;
    no_prompt.feed(words, *pattern, true, start + 1s);
    no_prompt.output_ended(1);
    // ASSERT, so that the text is looked at only for the verdict it belongs to.
    ASSERT_EQ(no_prompt.verdict(), SudoPhase::Verdict::no_prompt);
    EXPECT_NE(no_prompt.error().find("sudo did not show the password prompt it was asked for"), std::string::npos);
    // The message has to name the setting that helps, in the spelling the user has to type.
    EXPECT_NE(no_prompt.error().find("\"sudo_prompt_pattern\""), std::string::npos);
    // The three phases all had the token, and it must not get into a message that may be shown or
    // logged.
    for (const auto* phase : {&late, &other, &no_prompt}) EXPECT_EQ(phase->error().find(TOKEN), std::string::npos);

    // A changed path on the askpass way: what changed, quoted, and what it
    // means for the password, whether the helper refused or sudo went by the path.
    const std::string lead = "the folder of sudo's askpass helper on the server was moved or changed while the "
                             "command ran, or another account could change the path to it then: '/srv/\\x1b[2Jx' "
                             "(owner uid '0', mode '777') may be written by group or others, and it is not sticky; ";
    const struct {
        AskpassReport::Kind kind;
        std::string said;
    } changes[] = {
        {AskpassReport::Kind::moved, "the helper gave sudo no password, so what the command ran with sudo did not run"},
        {AskpassReport::Kind::changed, "sudo ran its helper by that path, so it may have run another account's program "
                                       "in the helper's place, which could read the password"},
    };
    for (const auto& c : changes) {
        // A new phase for each kind, since a report ends it.
        SudoPhase changed({.command = "sudo id", .password = SecretString("pw"), .login_user = "bob", .askpass = true},
                          start);
        // Exit code 0 on purpose: a changed path is an error even when the command seems to have
        // gone well.
        changed.output_ended(0);
        ASSERT_TRUE(changed.needs_report());
        // The path holds a real escape byte here, while the expected text has the four characters
        // \x1b in its place.
        changed.helper_reported({.kind = c.kind, .what = "open 0 777 /srv/\x1b[2Jx"});
        // Only the beginning is compared, which leaves the message free to go on with advice
        // behind it.
        EXPECT_TRUE(changed.error().starts_with(lead + c.said)) << changed.error();
    }
}

}  // namespace
}  // namespace quorvane::remote_link
