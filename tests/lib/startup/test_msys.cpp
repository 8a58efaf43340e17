/*
 * Checks the repair of command-line paths that an MSYS shell has rewritten to Windows form, and
 * the switch that turns this rewriting off for child processes. Prefixes are derived from EXEPATH
 * and TEMP, unmangle_arg applies them to one argument, unmangle_msys_argv to a whole argument
 * list, and init_cli does the repair and sets the switch. Most tests first put the MSYS variables
 * into a known state with msys_env, because the functions read the real process environment.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "quorvane/base/log.hpp"
#include "quorvane/startup/startup.hpp"

using namespace quorvane;
using namespace quorvane::startup;

namespace {

// Cleared by msys_env before each setup. A variable that the code under test begins to read
// belongs here too, or its real value would leak into the cases.
const char* const MSYS_VARS[] = {"MSYSTEM", "MINGW_PREFIX", "MSYS", "MSYS_NO_PATHCONV", "EXEPATH", "TEMP"};

// Sets exactly the given MSYS-related variables (others unset) for one test.
void msys_env(const std::map<std::string, std::string>& vars) {
    // Unsetting first removes what an earlier case or the code under test has set. Nothing is
    // restored afterwards, so a test must not count on the real TEMP once this has run.
    for (const char* name : MSYS_VARS) ::unsetenv(name);
    for (const auto& [name, value] : vars) ::setenv(name.c_str(), value.c_str(), 1);
}

// Returns nullopt for unset and an empty text for set but empty, which the expected results below
// tell apart.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

// Written as the prefix functions return them: forward slashes and no slash at the end.
const std::string GIT = "C:/Program Files/Git";
const std::string TMP = "C:/Windows/Temp";

}  // namespace

TEST(UnmangleArg, RulesInOrder) {
    // The git prefix is removed only when the next component is a known root directory: opt and
    // usr qualify, data does not, and the bare prefix stays as it is. Matching respects case,
    // needs forward slashes and starts at the first character, so --dest= arguments are left
    // alone. The temporary directory must end at a component boundary, or C:/Windows/Temporary
    // would become /tmporary.
    const std::pair<std::string, std::string> cases[] = {
        {GIT + "/opt/app/file.txt", "/opt/app/file.txt"},
        {GIT + "/usr", "/usr"},
        {GIT + "/tmp/x", "/tmp/x"},
        {GIT + "/data/x", GIT + "/data/x"},
        {GIT + "/", GIT + "/"},
        {GIT, GIT},
        {"c:/program files/git/usr/bin", "c:/program files/git/usr/bin"},
        {"C:\\Program Files\\Git\\opt\\x", "C:\\Program Files\\Git\\opt\\x"},
        {TMP, "/tmp"},
        {TMP + "/build/a.log", "/tmp/build/a.log"},
        {"C:/Windows/Temporary", "C:/Windows/Temporary"},
        {"--dest=" + GIT + "/opt/x", "--dest=" + GIT + "/opt/x"},
        {"nul", "nul"},
    };
    for (const auto& [arg, result] : cases) EXPECT_EQ(unmangle_arg(arg, GIT, TMP), result) << arg;

    // A path under both: the git rule decides when its first component is a
    // root directory name, the temporary-directory rules otherwise.
    const std::string both = "C:/Git";
    // After the git prefix the first component is Temp, which is no root directory name, so the
    // temporary-directory rule applies. In the next call it is var, so the git rule wins and gives
    // /var/x where the other rule would give /tmp/x.
    EXPECT_EQ(unmangle_arg("C:/Git/Temp/etc/x", both, "C:/Git/Temp"), "/tmp/etc/x");
    EXPECT_EQ(unmangle_arg("C:/Git/var/x", both, "C:/Git/var"), "/var/x");
    // None or empty disables a rule.
    EXPECT_EQ(unmangle_arg(GIT + "/opt/x", "", std::nullopt), GIT + "/opt/x");
    // An empty text is a prefix of every string, so if it did not disable the rule, /x would turn
    // into /tmp/x.
    EXPECT_EQ(unmangle_arg("/x", std::nullopt, ""), "/x");
}

TEST(MsysPrefixes, DerivedFromTheEnvironment) {
    // One trailing bin is removed, in lower case only, so D:\x\bin\bin keeps its first bin and BIN
    // stays. Three characters are too short to give a prefix while the four of /bin are enough,
    // and the length counts characters instead of bytes. An empty prefix is a different result
    // from none.
    const std::pair<std::optional<std::string>, std::optional<std::string>> git_cases[] = {
        {"C:\\Program Files\\Git\\bin", GIT},
        {"C:\\Program Files\\Git\\bin\\", GIT},
        {"C:\\Program Files\\Git", GIT},
        {"C:\\Program Files\\Git\\BIN", GIT + "/BIN"},
        {"D:\\x\\bin\\bin", "D:/x/bin"},
        {"/bin", ""},
        {"C:\\", std::nullopt},
        {"C:\xc3\xa9", std::nullopt},  // 3 characters, 4 bytes
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [exepath, prefix] : git_cases) {
        // An unset variable is expressed by an empty map, since msys_env would otherwise set it to
        // an empty text, which is a separate case.
        msys_env(exepath ? std::map<std::string, std::string>{{"EXEPATH", *exepath}}
                         : std::map<std::string, std::string>{});
        EXPECT_EQ(get_msys_git_prefix(), prefix) << exepath.value_or("(unset)");
    }
    // Removing the final slash from / leaves an empty text, whereas an empty or unset TEMP gives
    // no directory.
    const std::pair<std::optional<std::string>, std::optional<std::string>> temp_cases[] = {
        {"C:\\Windows\\Temp\\", TMP}, {"C:\\Windows\\Temp", TMP}, {"/", ""},
        {"", std::nullopt},           {std::nullopt, std::nullopt},
    };
    for (const auto& [temp, dir] : temp_cases) {
        msys_env(temp ? std::map<std::string, std::string>{{"TEMP", *temp}}
                      : std::map<std::string, std::string>{});
        EXPECT_EQ(get_msys_temp_dir(), dir) << temp.value_or("(unset)");
    }
}

TEST(UnmangleMsysArgv, RewritesOnlyUnderMsystem) {
    // The first element is the program name. It would match the git rule through /usr, yet it has
    // to come back unchanged in each case.
    const std::vector<std::string> mangled = {GIT + "/usr/bin/prog", GIT + "/opt/x", TMP + "/y",
                                              "plain"};
    struct Case {
        std::map<std::string, std::string> vars;
        std::vector<std::string> result;
        std::string logged;  // the debug line, "" for none
    };
    const Case cases[] = {
        {{{"EXEPATH", "C:\\Program Files\\Git\\bin"}, {"TEMP", "C:\\Windows\\Temp"}}, mangled, ""},
        {{{"MSYSTEM", ""}, {"EXEPATH", "C:\\Program Files\\Git\\bin"}}, mangled, ""},
        {{{"MSYSTEM", "MINGW64"}, {"EXEPATH", "C:\\"}}, mangled, ""},
        {{{"MSYSTEM", "MINGW64"}, {"EXEPATH", "C:\\Program Files\\Git\\bin"}, {"TEMP", "C:\\Windows\\Temp\\"}},
         {GIT + "/usr/bin/prog", "/opt/x", "/tmp/y", "plain"},
         "MSYS2 argv unmangling applied (git_prefix='C:/Program Files/Git', temp_dir='C:/Windows/Temp')"},
        {{{"MSYSTEM", "MSYS"}, {"TEMP", "C:\\Windows\\Temp"}},
         {GIT + "/usr/bin/prog", GIT + "/opt/x", "/tmp/y", "plain"},
         "MSYS2 argv unmangling applied (git_prefix=None, temp_dir='C:/Windows/Temp')"},
    };
    for (const auto& c : cases) {
        msys_env(c.vars);
        // A fresh copy for each case, because the list is changed in place.
        std::vector<std::string> args = mangled;
        LogCapture capture;
        unmangle_msys_argv(args);
        EXPECT_EQ(args, c.result) << c.logged;
        const auto lines = capture.messages(LogLevel::debug, "quorvane.startup");
        EXPECT_EQ(lines, c.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logged});
    }

    // Logged even when only the program name is there.
    msys_env({{"MSYSTEM", "MINGW64"}, {"TEMP", "C:\\T"}});
    // The temporary-directory rule would make this /tmp/prog, so it also shows that the program
    // name is left out even when it stands alone.
    std::vector<std::string> only_name = {"C:/T/prog"};
    LogCapture capture;
    unmangle_msys_argv(only_name);
    EXPECT_EQ(only_name, std::vector<std::string>{"C:/T/prog"});
    EXPECT_EQ(capture.messages(LogLevel::debug, "quorvane.startup").size(), 1u);
}

TEST(FixMsys2Env, SetsThePathConversionSwitch) {
    struct Case {
        std::map<std::string, std::string> vars;
        std::optional<std::string> result;
    };
    // One non-empty variable among MSYSTEM, MINGW_PREFIX and MSYS is enough for detection. A
    // switch that already has a value, even 0, is kept. An empty one is replaced by 1, but only
    // after detection, so in the last case it stays empty.
    const Case cases[] = {
        {{}, std::nullopt},
        {{{"MSYSTEM", "MINGW64"}}, "1"},
        {{{"MINGW_PREFIX", "/mingw64"}}, "1"},
        {{{"MSYS", "winsymlinks"}}, "1"},
        {{{"MSYSTEM", ""}, {"MINGW_PREFIX", ""}, {"MSYS", ""}}, std::nullopt},
        {{{"MSYSTEM", ""}, {"MSYS", "x"}}, "1"},
        {{{"MSYSTEM", "MINGW64"}, {"MSYS_NO_PATHCONV", "0"}}, "0"},
        {{{"MSYSTEM", "MINGW64"}, {"MSYS_NO_PATHCONV", ""}}, "1"},
        {{{"MSYS_NO_PATHCONV", ""}}, ""},
    };
    for (const auto& c : cases) {
        msys_env(c.vars);
        LogCapture capture;
        fix_msys2_env();
        EXPECT_EQ(env("MSYS_NO_PATHCONV"), c.result);
        // The debug line is expected exactly when the result is 1. This holds because no case
        // starts with the switch at 1; such a case would need its own expectation.
        if (c.result == std::optional<std::string>("1")) {
            EXPECT_TRUE(capture.contains(LogLevel::debug, "MSYS2 detected \xe2\x80\x94 set MSYS_NO_PATHCONV=1"));
        } else {
            EXPECT_TRUE(capture.messages(LogLevel::debug, "quorvane.startup").empty());
        }
    }
}

TEST(InitCli, RepairsThenSwitches) {
    msys_env({{"MSYSTEM", "MINGW64"}, {"EXEPATH", "C:\\Program Files\\Git\\bin"}});
    std::vector<std::string> args = {GIT + "/bin/quorvrun", GIT + "/etc/hosts"};
    // One call does both steps: the argument after the program name loses its git prefix and the
    // switch is set.
    init_cli(args);
    EXPECT_EQ(args, (std::vector<std::string>{GIT + "/bin/quorvrun", "/etc/hosts"}));
    EXPECT_EQ(env("MSYS_NO_PATHCONV"), "1");

    // Also clears the switch that the first init_cli call has set. Without this the last check
    // would still find 1.
    msys_env({});
    std::vector<std::string> untouched = {"prog", GIT + "/etc/hosts"};
    init_cli(untouched);
    EXPECT_EQ(untouched[1], GIT + "/etc/hosts");
    EXPECT_EQ(env("MSYS_NO_PATHCONV"), std::nullopt);
}
