// Container operations: the command lines they send through the exec
// callable, the names they refuse, and how they read docker's output. The
// remote docker is the boundary here; the end-to-end run through the daemon
// and sshd is in the quorvadm tests.

#include <gtest/gtest.h>

#include <functional>

#include "quorvane/base/shell.hpp"
#include "quorvane/container_steward/container_steward.hpp"

namespace quorvane::container_steward {
namespace {

// The three arguments of one call through the exec callable, kept for comparison.
struct Call {
    std::string cmd, server, cid;
};

// Records every call and answers with one outcome.
struct FakeRemote {
    std::vector<Call> calls;
    ExecOutcome answer;
    // The callable holds a pointer to this object, so the object must stay alive and in place
    // while the callable is used. The answer is read at the time of the call, which lets a test
    // change it between operations.
    ExecFn fn() {
        return [this](const std::string& cmd, const std::string& server, const std::string& cid) {
            calls.push_back({cmd, server, cid});
            return answer;
        };
    }
};

using Op = std::function<OperationResult(const ExecFn&, bool sudo)>;

TEST(ContainerSteward, CommandLinesQuoteEveryOperandAndStartWithSudoWhenAsked) {
    // The quotes keep the braces and the space of the template together as one argument in the
    // remote shell.
    const std::string fmt = "--format '{{json .}}'";
    // One operation with the full command expected without and with sudo. Whole strings are
    // compared, so any change in options, their order or the quoting fails here.
    struct Case {
        std::string name;
        Op op;
        std::string plain;
        std::string with_sudo;
    };
    // Has both a space and a single quote. Inside single quotes a quote cannot be escaped, so the
    // expected text closes them, adds the quote in double quotes and opens them again: it's
    // becomes 'it'"'"'s'.
    const std::string odd_path = "my dir/it's";
    // The paths below also hold a leading dash, a semicolon and a line end. The -- keeps cd from
    // reading -x as an option, and the quoting keeps the rest from starting a second command.
    const std::vector<Case> cases{
        {"ps", [](const ExecFn& e, bool s) { return docker_ps(e, "web", "c1", false, s); },
         "docker ps --no-trunc " + fmt, "sudo docker ps --no-trunc " + fmt},
        {"ps all", [](const ExecFn& e, bool s) { return docker_ps(e, "web", "c1", true, s); },
         "docker ps --all --no-trunc " + fmt, "sudo docker ps --all --no-trunc " + fmt},
        {"inspect", [](const ExecFn& e, bool s) { return docker_inspect(e, "web", "c1", "app.1_x-y", s); },
         "docker inspect --type container " + fmt + " app.1_x-y",
         "sudo docker inspect --type container " + fmt + " app.1_x-y"},
        {"restart", [](const ExecFn& e, bool s) { return docker_restart(e, "web", "c1", "db", s); },
         "docker restart db", "sudo docker restart db"},
        {"stop", [](const ExecFn& e, bool s) { return docker_stop(e, "web", "c1", "db", s); }, "docker stop db",
         "sudo docker stop db"},
        {"start", [](const ExecFn& e, bool s) { return docker_start(e, "web", "c1", "db", s); }, "docker start db",
         "sudo docker start db"},
        {"stats", [](const ExecFn& e, bool s) { return docker_stats(e, "web", "c1", s); },
         "docker stats --no-stream --no-trunc " + fmt, "sudo docker stats --no-stream --no-trunc " + fmt},
        {"compose-ps here", [](const ExecFn& e, bool s) { return compose_ps(e, "web", "c1", "", s); },
         "docker compose --ansi never ps --all --format json",
         "sudo docker compose --ansi never ps --all --format json"},
        // A path goes to sh alone, inside the one line every login shell reads alike.
        {"compose-up in a path", [&](const ExecFn& e, bool s) { return compose_up(e, "web", "c1", odd_path, s); },
         remote_sh_line("cd -- 'my dir/it'\"'\"'s' && exec docker compose --ansi never up --detach"),
         remote_sh_line("cd -- 'my dir/it'\"'\"'s' && exec docker compose --ansi never up --detach", "sudo")},
        {"compose-down with an option-like path",
         [](const ExecFn& e, bool s) { return compose_down(e, "web", "c1", "-x; rm -rf /", s); },
         remote_sh_line("cd -- '-x; rm -rf /' && exec docker compose --ansi never down"),
         remote_sh_line("cd -- '-x; rm -rf /' && exec docker compose --ansi never down", "sudo")},
        {"compose-down with a line end in the path",
         [](const ExecFn& e, bool s) { return compose_down(e, "web", "c1", "x\ntouch pwn;", s); },
         remote_sh_line("cd -- 'x\ntouch pwn;' && exec docker compose --ansi never down"),
         remote_sh_line("cd -- 'x\ntouch pwn;' && exec docker compose --ansi never down", "sudo")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool sudo : {false, true}) {
            // A new recorder for each run, so exactly one call is expected and none carries over
            // from the run without sudo.
            FakeRemote remote;
            // An empty object is the least output that satisfies every operation here; inspect,
            // for one, fails when nothing is printed.
            remote.answer = {0, "{}\n", ""};
            OperationResult result = c.op(remote.fn(), sudo);
            EXPECT_TRUE(result.success);
            // Must be an ASSERT, because the lines below index the first call.
            ASSERT_EQ(remote.calls.size(), 1u);
            EXPECT_EQ(remote.calls[0].cmd, sudo ? c.with_sudo : c.plain);
            EXPECT_EQ(remote.calls[0].server, "web");
            EXPECT_EQ(remote.calls[0].cid, "c1");
            EXPECT_EQ(result.to_dict()["success"], true);
        }
    }
}

TEST(ContainerSteward, NamesOutsideTheContainerRuleAreRefusedBeforeAnythingRuns) {
    // The empty name, then names starting with a character that is allowed only further on (a
    // leading dash would also read as an option), then spaces, shell characters, a slash and a
    // letter outside ASCII.
    for (const std::string name : {"", "-rf", "_x", ".x", "a b", "a;reboot", "a$(id)", "a'b", "x/y", "n\xc3\xa9"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(is_valid_container_name(name));
        // Shared by the four operations, so a single command sent by any of them leaves a trace
        // for the check after the loop.
        FakeRemote remote;
        for (const auto& result :
             {docker_inspect(remote.fn(), "s", "", name), docker_restart(remote.fn(), "s", "", name),
              docker_stop(remote.fn(), "s", "", name), docker_start(remote.fn(), "s", "", name)}) {
            EXPECT_FALSE(result.success);
            EXPECT_EQ(result.to_dict()["error"], "Invalid container name: " + name);
        }
        EXPECT_TRUE(remote.calls.empty());
    }
    // The shortest name, one starting with a digit, one with each permitted punctuation mark, and
    // 64 characters, the length of a full container ID.
    for (const std::string& name :
         {std::string("a"), std::string("0abc"), std::string("web_1.x-y"), std::string(64, 'f')})
        EXPECT_TRUE(is_valid_container_name(name));
}

TEST(ContainerSteward, OutputIsReadAsJsonLinesSkippingNoise) {
    FakeRemote remote;
    // Two good lines among three kinds of noise: the echoed sudo prompt, a warning, and a line
    // that starts like an object but does not parse. Each is skipped without failing the rest,
    // hence the count of 2.
    remote.answer = {0,
                     "[sudo] password for u: \r\n"
                     "{\"ID\":\"a1\",\"Names\":\"web\"}\n"
                     "WARNING: something\n"
                     "{\"ID\":\"b2\",\"Names\":\"d\\u00e9\"}\n"
                     "{broken\n",
                     ""};
    OperationResult ps = docker_ps(remote.fn(), "s", "c", true, true);
    ASSERT_TRUE(ps.success);
    const Json& d = ps.to_dict();
    EXPECT_EQ(d.dump(), R"({"success":true,"action":"ps","server":"s","all":true,"count":2,)"
                        R"("containers":[{"ID":"a1","Names":"web"},{"ID":"b2","Names":"dé"}]})");

    // An older compose prints one JSON array.
    remote.answer = {0, "[{\"Service\":\"web\"},{\"Service\":\"db\"}]\n", ""};
    // Both shapes of output must end in the same result, a count and a flat list of services.
    OperationResult services = compose_ps(remote.fn(), "s", "c", "/srv/app");
    EXPECT_EQ(services.to_dict()["count"], 2);
    EXPECT_EQ(services.to_dict()["services"][1]["Service"], "db");

    remote.answer = {0, "{\"Id\":\"abc\",\"State\":{\"Running\":true}}\n", ""};
    OperationResult inspected = docker_inspect(remote.fn(), "s", "c", "web");
    EXPECT_EQ(inspected.to_dict()["details"]["State"]["Running"], true);
    remote.answer = {0, "", ""};
    // Exit code 0 is not enough for inspect: without an object there are no details to return, so
    // the result is a failure.
    EXPECT_FALSE(docker_inspect(remote.fn(), "s", "c", "web").success);
}

TEST(ContainerSteward, AFailingCommandIsAFailedResultWithItsReason) {
    // The reason is sought in order: stderr first, then stdout if stderr is empty, and the exit
    // code if both are. Line ends are trimmed from the text.
    struct Case {
        ExecOutcome outcome;
        std::string error;
    };
    for (const auto& c :
         std::vector<Case>{{{1, "", "Error: No such container: web\n"}, "Error: No such container: web"},
                           {{125, "only stdout\n", ""}, "only stdout"},
                           {{3, "", ""}, "exit code 3"}}) {
        FakeRemote remote;
        remote.answer = c.outcome;
        OperationResult result = docker_restart(remote.fn(), "s", "c", "web");
        EXPECT_FALSE(result.success);
        // A failed result still names the action, server and container, and carries the exit code
        // beside the reason.
        EXPECT_EQ(result.to_dict().dump(), Json({{"success", false},
                                                 {"action", "restart"},
                                                 {"server", "s"},
                                                 {"container", "web"},
                                                 {"exit_code", c.outcome.exit_code},
                                                 {"error", c.error}})
                                               .dump());
    }
}

// Under --sudo the session answers sudo's prompt and its echo leads the output.
TEST(ContainerSteward, ActionsUnderSudoReportNoPromptEcho) {
    // Ends in a carriage return and line feed, as terminal output does, so both must go along with
    // the prompt.
    const std::string echo = "[sudo] password for u: \r\n";
    FakeRemote remote;
    remote.answer = {0, echo + "web\r\n", ""};
    EXPECT_EQ(docker_restart(remote.fn(), "s", "c", "web", true).to_dict()["output"], "web");
    // The leading space is trimmed, while the two spaces inside the line must stay.
    remote.answer = {0, echo + " Container app-web-1  Started\r\n", ""};
    EXPECT_EQ(compose_up(remote.fn(), "s", "c", "/srv/app", true).to_dict()["output"], "Container app-web-1  Started");
    // Stderr is empty here, so the reason has to come from stdout, and without the prompt in front
    // of it.
    remote.answer = {1, echo + "Error response from daemon: No such container: db\r\n", ""};
    EXPECT_EQ(docker_stop(remote.fn(), "s", "c", "db", true).to_dict()["error"],
              "Error response from daemon: No such container: db");
}

}  // namespace
}  // namespace quorvane::container_steward
