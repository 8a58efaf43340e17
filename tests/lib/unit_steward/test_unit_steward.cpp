// Host-service operations: the command lines they send through the exec
// callable, the names they refuse, and how they read systemctl and
// journalctl output. The end-to-end run through the daemon and sshd is in
// the quorvadm tests.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "quorvane/base/process.hpp"
#include "quorvane/unit_steward/unit_steward.hpp"

namespace quorvane::unit_steward {
namespace {

// Checks the service operations without a host. The fake keeps each command line it is handed and
// returns a canned outcome, so a test passes its callable to an operation and then looks at the
// recorded commands, the OperationResult or both. The callable holds a pointer to the fake, which
// must therefore outlive it, and it reads the answer at call time, so a test can swap the answer
// between operations on one fake. The last test goes further and runs the recorded lines through
// the real shells installed on the machine.
struct FakeRemote {
    std::vector<std::string> commands;
    ExecOutcome answer;
    ExecFn fn() {
        return [this](const std::string& cmd, const std::string&, const std::string&) {
            commands.push_back(cmd);
            return answer;
        };
    }
};

using Op = std::function<OperationResult(const ExecFn&, bool sudo)>;

// Runs each operation twice, and the sudo line must be the plain one with "sudo " in front and
// nothing else changed. An operand is quoted only when it needs it: nginx stays bare, a name with
// a space gets single quotes.
TEST(UnitSteward, CommandLinesQuoteEveryOperandAndStartWithSudoWhenAsked) {
    struct Case {
        std::string name;
        Op op;
        std::string plain;
    };
    // A single quote inside a name closes the quoted word, stands alone in double quotes, and
    // opens the word again. So a'b;id becomes 'a'"'"'b;id', which the shell joins into one word,
    // and the semicolon does not end the command.
    const std::vector<Case> cases{
        {"status", [](const ExecFn& e, bool s) { return service_status(e, "s", "c", "nginx", s); },
         "systemctl show --no-pager "
         "--property=Id,Description,LoadState,ActiveState,SubState,UnitFileState,MainPID,ActiveEnterTimestamp nginx"},
        {"enable", [](const ExecFn& e, bool s) { return service_action(e, "s", "c", "my app@1.service", "enable", s); },
         "systemctl --no-pager enable 'my app@1.service'"},
        {"restart with a quote",
         [](const ExecFn& e, bool s) { return service_action(e, "s", "c", "a'b;id", "restart", s); },
         "systemctl --no-pager restart 'a'\"'\"'b;id'"},
        {"list", [](const ExecFn& e, bool s) { return service_list(e, "s", "c", s); },
         "systemctl list-units --type=service --all --no-pager --no-legend --plain --output=json"},
        {"logs", [](const ExecFn& e, bool s) { return service_logs(e, "s", "c", "nginx", 200, "", s); },
         "journalctl --no-pager --output=json --unit=nginx --lines=200"},
        {"logs since", [](const ExecFn& e, bool s) { return service_logs(e, "s", "c", "nginx", 5, "1h ago; id", s); },
         "journalctl --no-pager --output=json --unit=nginx --lines=5 --since='1h ago; id'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool sudo : {false, true}) {
            // A fresh fake for each pass, so the count of one below covers this call alone.
            FakeRemote remote;
            c.op(remote.fn(), sudo);
            ASSERT_EQ(remote.commands.size(), 1u);
            EXPECT_EQ(remote.commands[0], (sudo ? "sudo " : "") + c.plain);
        }
    }
    // These calls leave out the last argument, which shows that sudo is off by default. They also
    // show that a default ExecOutcome reads as success.
    for (const std::string action : {"start", "stop", "restart", "enable", "disable"}) {
        FakeRemote remote;
        EXPECT_TRUE(service_action(remote.fn(), "s", "c", "x", action).success);
        EXPECT_EQ(remote.commands.at(0), "systemctl --no-pager " + action + " x");
    }
}

// A refusal needs three things at once: no success, the exact error text, and no command sent. The
// last one matters most, since an operation that ran first and complained later would still pass
// the other two.
TEST(UnitSteward, RefusalsRunNothing) {
    struct Case {
        std::string name;
        std::function<OperationResult(const ExecFn&)> op;
        std::string error;
    };
    // A name with a leading dash would reach systemctl as an option. Errors about a name repeat it
    // as given, line ends included, while the --since error leaves the value out.
    const std::vector<Case> cases{
        {"leading dash", [](const ExecFn& e) { return service_status(e, "s", "c", "--now"); },
         "Invalid service name: --now"},
        {"empty", [](const ExecFn& e) { return service_action(e, "s", "c", "", "stop"); }, "Invalid service name: "},
        {"new line", [](const ExecFn& e) { return service_logs(e, "s", "c", "a\nb"); }, "Invalid service name: a\nb"},
        {"unknown action", [](const ExecFn& e) { return service_action(e, "s", "c", "x", "mask"); },
         "Unknown service action: mask"},
        {"negative count", [](const ExecFn& e) { return service_logs(e, "s", "c", "x", -5); },
         "Invalid line count: -5"},
        {"a line end in --since", [](const ExecFn& e) { return service_logs(e, "s", "c", "x", 5, "1h\ntouch pwn"); },
         "Invalid --since: it holds a control character"},
        {"a carriage return in a name", [](const ExecFn& e) { return service_action(e, "s", "c", "a\rb", "stop"); },
         "Invalid service name: a\rb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRemote remote;
        OperationResult result = c.op(remote.fn());
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.to_dict()["error"], c.error);
        EXPECT_TRUE(remote.commands.empty());
    }
}

TEST(UnitSteward, OutputIsReadIntoTheResult) {
    FakeRemote remote;
    // "Noise line" has no equals sign and must not upset the parsing. X=1 is well formed but is
    // not among the properties asked for, so it is dropped. MainPID stays the text "42" and is not
    // turned into a number.
    remote.answer = {0,
                     "Id=nginx.service\nDescription=A high performance web server\nLoadState=loaded\n"
                     "ActiveState=active\nSubState=running\nUnitFileState=enabled\nMainPID=42\nNoise line\nX=1\n",
                     ""};
    OperationResult status = service_status(remote.fn(), "s", "c", "nginx");
    EXPECT_TRUE(status.success);
    EXPECT_EQ(status.to_dict()["active"], true);
    EXPECT_EQ(status.to_dict()["status"]["MainPID"], "42");
    EXPECT_FALSE(status.to_dict()["status"].contains("X"));

    // The exit code is 0 even though the unit does not exist, so the failure has to come from
    // LoadState=not-found. The error uses the name the caller gave, nope, not the Id nope.service.
    remote.answer = {0, "Id=nope.service\nLoadState=not-found\nActiveState=inactive\n", ""};
    status = service_status(remote.fn(), "s", "c", "nope");
    EXPECT_FALSE(status.success);
    EXPECT_EQ(status.to_dict()["error"], "Unit nope not found");

    // The second unit has only its name, yet it still counts: the total is 2.
    remote.answer = {0,
                     "[{\"unit\":\"a.service\",\"load\":\"loaded\",\"active\":\"active\",\"sub\":\"running\"},"
                     "{\"unit\":\"b.service\"}]\n",
                     ""};
    OperationResult list = service_list(remote.fn(), "s", "c");
    EXPECT_EQ(list.to_dict()["count"], 2);
    EXPECT_EQ(list.to_dict()["services"][0]["sub"], "running");

    // The prompt line is not JSON and is skipped, so entry 0 is the first object. journalctl gives
    // a message that is not plain text as an array of bytes: 104 and 105 are "hi", and 255 is not
    // valid UTF-8, so it becomes U+FFFD, the bytes ef bf bd.
    remote.answer = {
        0,
        "Password: \n"
        "{\"__REALTIME_TIMESTAMP\":\"1700000000000000\",\"PRIORITY\":\"6\",\"_PID\":\"7\",\"MESSAGE\":\"up\"}\n"
        "{\"MESSAGE\":[104,105,255]}\n",
        ""};
    OperationResult logs = service_logs(remote.fn(), "s", "c", "nginx", 2, "today");
    ASSERT_TRUE(logs.success);
    // Comparing the dumped text also pins the order of the keys and that the numbers stay strings.
    EXPECT_EQ(logs.to_dict()["entries"][0].dump(),
              R"({"timestamp":"1700000000000000","priority":"6","pid":"7","message":"up"})");
    EXPECT_EQ(logs.to_dict()["entries"][1]["message"], "hi\xef\xbf\xbd");
    EXPECT_EQ(logs.to_dict()["since"], "today");

    // On failure the standard error text becomes the error, without its final line end, and the
    // remote exit code is kept.
    remote.answer = {4, "", "Failed to start x.service: Access denied\n"};
    OperationResult failed = service_action(remote.fn(), "s", "c", "x", "start");
    EXPECT_EQ(failed.to_dict().dump(), R"({"success":false,"action":"start","server":"s","service":"x","exit_code":4,)"
                                       R"("error":"Failed to start x.service: Access denied"})");
}

// Under --sudo the session answers sudo's prompt and its echo leads the output.
TEST(UnitSteward, AnActionUnderSudoReportsNoPromptEcho) {
    // The key names the field to compare: "output" when the action succeeded, "error" when it
    // failed.
    struct Case {
        ExecOutcome outcome;
        const char* key;
        std::string shown;
    };
    // The prompt is recognised in another language too. When nothing but the prompt was on
    // standard output, the text of standard error is what shows, here "w".
    const std::vector<Case> cases{
        {{0, "[sudo] password for u: \r\nCreated symlink x.service.\r\n", ""}, "output", "Created symlink x.service."},
        {{0, "[sudo] Passwort f\u00fcr u: \r\n", ""}, "output", ""},
        {{0, "Password: \r\n", "w\n"}, "output", "w"},
        {{5, "[sudo] password for u: \r\nFailed to stop x.service: not loaded.\r\n", ""}, "error",
         "Failed to stop x.service: not loaded."},
        // Only a leading prompt is the echo; the same words later are output.
        {{0, "up\r\n[sudo] password for u:\r\n", ""}, "output", "up\r\n[sudo] password for u:"},
    };
    for (const Case& c : cases) {
        FakeRemote remote;
        remote.answer = c.outcome;
        OperationResult result = service_action(remote.fn(), "s", "c", "x", "enable", true);
        EXPECT_EQ(result.to_dict()[c.key], c.shown) << c.outcome.out;
    }
    // Without --sudo nothing was answered, so nothing is taken off.
    FakeRemote plain;
    // The same kind of line as above, but it stays; only the final line end goes.
    plain.answer = {0, "Password:\nx\n", ""};
    EXPECT_EQ(service_action(plain.fn(), "s", "c", "x", "enable", false).to_dict()["output"], "Password:\nx");
}

}  // namespace
}  // namespace quorvane::unit_steward

namespace quorvane::unit_steward {
namespace {

// The lines keep their form ("sudo systemctl ...", which sudoers may allow
// alone), so each name that passes the check must read back as itself in
// every login shell: a systemctl and a journalctl of the test's own print
// the words they were given.
TEST(UnitSteward, EveryNameThatPassesReadsBackUnderEveryLoginShell) {
    // The process id keeps runs that go on at the same time out of each other's directory.
    const std::string dir = ::testing::TempDir() + "unit-steward-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    for (const char* tool : {"systemctl", "journalctl"}) {
        // Each argument is printed with a NUL after it, the one byte an argument cannot hold, so
        // the words can be split again whatever they contain. The temporary stream closes at the
        // end of this statement, before the script is run.
        std::ofstream(dir + "/" + tool) << "#!/bin/sh\nprintf '%s\\0' \"$@\"\n";
        std::filesystem::permissions(dir + "/" + tool, std::filesystem::perms::owner_all);
    }
    // Each name holds something that some shell treats specially: history marks, command
    // substitution, globs, braces, a tilde, a comment sign, zsh's =ls, a trailing backslash, or
    // bytes that are not UTF-8.
    const std::vector<std::string> names = {"a'b", "x!y", "!!", "$(touch pwn)", "`touch pwn`", "a\\b",
                                            "\"dq\"", "*", " lead", "=ls", "%self", "~x",
                                            "caf\xc3\xa9", "bad\xff\xfe", "a;b|c&d", "{a,b}", "#x", "a\\"};
    int shells = 0;
    for (const char* shell : {"/bin/sh", "/bin/dash", "/bin/bash", "/usr/bin/zsh", "/usr/bin/fish", "/usr/bin/tcsh",
                              "/bin/bsd-csh", "/bin/busybox"}) {
        // A shell that is not installed is skipped; the count checked after the loop keeps the
        // test from passing with almost none.
        if (::access(shell, X_OK) != 0) continue;
        ++shells;
        for (const std::string& name : names) {
            SCOPED_TRACE(std::string(shell) + ": " + name);
            FakeRemote remote;
            service_action(remote.fn(), "s", "c", name, "restart");
            // The name is also the --since value, so both operands that are joined to an option
            // are tried.
            service_logs(remote.fn(), "s", "c", name, 3, name);
            ASSERT_EQ(remote.commands.size(), 2u);
            // What each tool should print: its arguments without the program name, in the order
            // the two commands were recorded.
            const std::vector<std::vector<std::string>> words = {
                {"--no-pager", "restart", name},
                {"--no-pager", "--output=json", "--unit=" + name, "--lines=3", "--since=" + name}};
            for (std::size_t i = 0; i < 2; ++i) {
                std::vector<std::string> argv{shell};
                // busybox picks its tool by the first argument, so it needs "ash" before -c.
                if (std::string(shell) == "/bin/busybox") argv.push_back("ash");
                argv.insert(argv.end(), {"-c", remote.commands[i]});
                // The test's directory comes first in PATH so that its two scripts are found
                // before the real tools. It is also the working directory, so a substitution that
                // ran would leave its pwn file where the check after the loops looks.
                const auto r = run_process(argv, {.env = std::vector<std::string>{"PATH=" + dir + ":/usr/bin:/bin"},
                                                  .cwd = dir});
                std::vector<std::string> back;
                // Takes one word up to each NUL; anything after the last NUL is dropped.
                for (std::size_t at = 0, end; (end = r.out.find('\0', at)) != std::string::npos; at = end + 1)
                    back.push_back(r.out.substr(at, end - at));
                EXPECT_EQ(back, words[i]) << r.err;
            }
        }
    }
    EXPECT_GT(shells, 2);
    EXPECT_FALSE(std::filesystem::exists(dir + "/pwn"));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorvane::unit_steward
