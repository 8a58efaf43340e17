// Where programs stand in a command line, read once for every rule: which
// sudo gets the password, whether any sudo runs, and which pagers run.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "terminal/pager_command.hpp"
#include "terminal/shell_words.hpp"
#include "terminal/sudo_askpass.hpp"
#include "terminal/sudo_prompt.hpp"

// A namespace of its own: its names meet those of other files of the
// executable in one unit.
namespace quorvane::remote_link::command_positions {
namespace {

// What the sudo rule concludes: no sudo runs; a sudo runs, and the
// terminal's input waits for it, but it gets no password (the clear error
// tells to begin the command with sudo); the password goes to this sudo.
enum class Sudo { none, runs, first };

constexpr PagerUse NONE{};
constexpr PagerUse LESS{true, false};
constexpr PagerUse MORE{false, true};
constexpr PagerUse EITHER{true, true};

// What the pager rule concludes: the pagers the line may run, and whether
// it is sure that a pager prompt on the terminal is theirs (else the
// server is asked which program holds the terminal).
enum class Guess { ask, sure };

struct Row {
    const char* command;
    Sudo sudo;
    PagerUse pagers;
    Guess guess;
};

TEST(CommandPositionsTest, EachRuleReadsTheProgramsThatRunnersRun) {
    constexpr auto none = Sudo::none, runs = Sudo::runs, first = Sudo::first;
    constexpr auto ask = Guess::ask, sure = Guess::sure;
    const Row rows[] = {
        // The command word itself.
        {"sudo id", first, NONE, ask},
        {"less f", none, LESS, sure},
        {"sudo -u bob less /var/log/x", first, LESS, ask},
        {"cd / && sudo id", runs, NONE, ask},
        {"cd / && less f", none, LESS, sure},
        {"echo sudo less; grep -c more f", none, NONE, ask},
        // Runners that run the command once, in the foreground, with their
        // terminal and environment: what reaches them reaches it.
        {"nohup sudo id", first, NONE, ask},
        {"nohup less f", none, LESS, sure},
        {"nice -n 5 sudo id", first, NONE, ask},
        {"nice -5 sudo id", first, NONE, ask},
        {"nice -n 5 less f", none, LESS, sure},
        {"time sudo id", first, NONE, ask},
        {"time -p less f", none, LESS, sure},
        {"exec sudo id", first, NONE, ask},
        {"command sudo id", first, NONE, ask},
        {"nohup nice sudo id", first, NONE, ask},
        {"env LESS=-R less f", none, LESS, sure},
        {"X=1 env env sudo id", first, NONE, ask},
        // ... not with options that change that, or after assignments.
        {"nice --adjustment=5 sudo id", runs, NONE, ask},
        {"exec -c sudo id", runs, NONE, ask},
        {"command -v sudo", runs, NONE, ask},
        {"env -i sudo id", runs, NONE, ask},
        {"env -i less f", none, LESS, ask},
        {"nohup X=1 sudo id", runs, NONE, ask},
        // Runners that move it off the terminal's foreground, run it many
        // times, beside the shell, or as another account: it may run, and
        // the pager rule asks the server.
        {"timeout 5 sudo id", runs, NONE, ask},
        {"timeout -s KILL 5 less f", none, LESS, ask},
        {"timeout --signal KILL 5 less f", none, LESS, ask},  // a long option's value apart
        {"sudo --user bob less f", first, LESS, ask},
        {"nohup timeout 5 sudo id", runs, NONE, ask},
        {"timeout 5 nohup sudo id", runs, NONE, ask},
        {"coproc sudo id", runs, NONE, ask},
        {"coproc less F", none, LESS, ask},
        {"xargs sudo rm < list", runs, NONE, ask},
        {"ls | xargs -n 1 less", none, LESS, ask},
        {"find . -name x -exec sudo rm {} \\;", runs, NONE, ask},
        {"find . -name '*.log' -exec less {} \\;", none, LESS, ask},
        {"find . -name less", none, NONE, ask},
        {"setsid sudo id", runs, NONE, ask},
        {"stdbuf -o L less f", none, LESS, ask},
        {"chrt -f 10 sudo id", runs, NONE, ask},
        {"taskset -c 0 more f", none, MORE, ask},
        {"ionice -c 3 less f", none, LESS, ask},
        {"strace -o log less f", none, LESS, ask},
        {"doas less f", none, LESS, ask},
        // Runners of shell code.
        {"sg adm 'sudo id'", runs, NONE, ask},
        {"sg adm 'less f'", none, LESS, ask},
        {"sg adm -c 'more f'", none, MORE, ask},
        {"su -c 'sudo id' bob", runs, NONE, ask},
        {"su -c 'less f' bob", none, LESS, ask},
        {"sh -c 'less f'", none, LESS, ask},
        {"bash -c 'sudo id -u'", runs, NONE, ask},
        {"env sh -c 'sudo id'", runs, NONE, ask},
        {"eval 'sudo id'", runs, NONE, ask},
        {"watch 'sudo ls /root'", runs, NONE, ask},
        {"ssh -t host sudo reboot", runs, NONE, ask},
        {"ssh host more f", none, MORE, ask},
        // Reserved words and groups.
        {"if sudo -n true; then less f; fi", runs, LESS, ask},
        {"! sudo id", runs, NONE, ask},
        {"{ sudo id; }", runs, NONE, ask},
        {"{ less f; }", none, LESS, sure},
        {"2>/dev/null sudo id", runs, NONE, ask},
        {">f\nsudo id", runs, NONE, ask},
        {"$SUDO id", runs, NONE, ask},
        {"$PAGER f", none, EITHER, ask},
        // The first word, and what may stand before it.
        {"sudo", first, NONE, ask},
        {"sudo id -u", first, NONE, ask},
        {"sudo\tid", first, NONE, ask},
        {"sudo\nid", first, NONE, ask},
        {"sudo\u00a0id", none, NONE, ask},  // one word for the shell: no sudo runs
        {"sudo\v id", none, NONE, ask},
        {" sudo id", first, NONE, ask},
        {"\nsudo id -u", first, NONE, ask},
        {"\t \n  sudo id -u", first, NONE, ask},
        {"\t \r\n  sudo id -u", runs, NONE, ask},  // "\r" is the first word
        {"sudoedit /etc/hosts", first, NONE, ask},  // sudo -e
        {"SUDO id", none, NONE, ask},
        {"cd /tmp && sudo whoami", runs, NONE, ask},
        {"FOO=1 sudo env", first, NONE, ask},  // assignments set its environment
        {"env FOO=1 sudoedit f", first, NONE, ask},
        {"X=$(id) sudo id", runs, NONE, ask},
        {"x=$(sudo cat /etc/shadow)", runs, NONE, ask},
        {"sleep 1;/usr/bin/sudo id", runs, NONE, ask},
        {"true|sudo tee /etc/motd", runs, NONE, ask},
        {"'sudo' id", runs, NONE, ask},
        {"pseudo id; visudo -c; ls /etc/sudoers.d", none, NONE, ask},
        {"", none, NONE, ask},
        {"  ", none, NONE, ask},
    };
    const std::string helper = "/home/bob/.quorvane-sudo/askpass";
    const SudoPrompt prompt("5f0c2a9e4b7d1368a0e9c4f21b6d7a38");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command);
        const bool first_sudo = row.sudo == Sudo::first;
        EXPECT_EQ(runs_sudo(row.command), row.sudo != Sudo::none);
        EXPECT_EQ(sudo_word_at(row.command).has_value(), first_sudo);
        // The password has a way only to the sudo that gets it.
        EXPECT_EQ(askpass_command(row.command, helper, "ab12").has_value(), first_sudo);
        EXPECT_EQ(prompt.sent_command(row.command).has_value(), first_sudo);
        EXPECT_EQ(pagers_run_by(row.command), row.pagers);
        EXPECT_EQ(runs_only_pagers(row.command), row.guess == Guess::sure);
    }
}

// The way to the password goes right before the sudo that gets it, behind
// the runners that run it.
TEST(CommandPositionsTest, TheHelperIsNamedRightBeforeThatSudo) {
    const std::string helper = "/h/askpass";
    const std::string env = "env QUORVANE_ASKPASS_ID=ab12 SUDO_ASKPASS=" + helper + " ";
    EXPECT_EQ(askpass_command("nohup nice -n 5 sudo -u svc id", helper, "ab12")->sent,
              "nohup nice -n 5 " + env + "sudo -u svc -A -p '%p' id");
    EXPECT_EQ(askpass_command("time sudo -k; sudo id", helper, "ab12")->sent, "time sudo -k; " + env + "sudo -A -p '%p' id");
    EXPECT_EQ(askpass_command("exec sudoedit f", helper, "ab12")->sent, "exec " + env + "sudoedit -A -p '%p' f");
}

// Code given to runners of code, inside runners of commands: read once per
// level, down to the bound, and past it any sudo and either pager may run.
TEST(CommandPositionsTest, RunnersOfCodeAreReadToTheBound) {
    const auto nest = [](std::string code, int levels) {
        for (int i = 0; i < levels; ++i) {
            std::string quoted;
            for (const char c : code) quoted += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
            code = "env nice sh -c '" + quoted + "'";
        }
        return code;
    };
    EXPECT_FALSE(runs_sudo(nest("echo sudo", 6)));
    EXPECT_TRUE(runs_sudo(nest("timeout 5 sudo id", 6)));
    EXPECT_EQ(pagers_run_by(nest("echo less", 6)), NONE);
    EXPECT_EQ(pagers_run_by(nest("xargs less", 6)), LESS);
    EXPECT_TRUE(runs_sudo(nest("true", 12)));
    EXPECT_EQ(pagers_run_by(nest("true", 12)), EITHER);
    EXPECT_FALSE(leading_sudo(nest("sudo id", 1)));
}

}  // namespace
}  // namespace quorvane::remote_link::command_positions
