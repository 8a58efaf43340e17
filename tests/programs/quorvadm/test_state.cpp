// quorvadm export-state and import-state as real binary runs on a fresh HOME
// each: the summaries, their warnings and notes, and the refusals.

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "home_run.hpp"
#include "quorvane/base/json.hpp"

namespace quorvane::quorvadm {
namespace {

namespace fs = std::filesystem;

// Starts with a line feed, which makes the blank line between the summary, or its warnings, and
// the note. The tests append it last because they compare the whole output.
const std::string EXPORT_NOTE =
    "\nNote: Credentials are NOT included in the export (Rule 3).\n"
    "After importing, re-enter credentials with: quorvadm server add --store\n";
// Expected only after a real import that added something: the dry run and the import with 0
// imported are both checked to end without it.
const std::string IMPORT_NOTE =
    "\nNote: Credentials were NOT imported. Re-enter them with:\n  quorvadm server add --name NAME -P PASSWORD "
    "--store\n";

class StateRun : public HomeRun {
protected:
    // The host is derived from the name (web gives h-web), so a listing row shows which profile it
    // came from. The ASSERT leaves only this helper on failure; the calling test goes on.
    void add_server(const std::string& name) {
        ASSERT_EQ(run({"server", "add", "--name", name, "-H", "h-" + name, "-u", "u"}).exit_code, 0);
    }
};

TEST_F(StateRun, ExportPrintsItsSummaryWarningsAndNote) {
    add_server("web");
    add_server("db");
    ASSERT_EQ(run({"server", "group", "add", "all", "web", "db"}).exit_code, 0);
    expect(
        run({"export-state", "--output", "backup.json"}), 0,
        "State exported to: backup.json\n  Servers:  2\n  Groups:   1\n  Policies: 0\n  CA key:   no\n" + EXPORT_NOTE);
    EXPECT_EQ(read("backup.json").find("\"password\""), std::string::npos) << "no credentials in the file";

    // Without --output the file is named after the local time in the state directory.
    ProcessResult r = run({"export-state"});
    EXPECT_EQ(r.exit_code, 0);
    std::smatch m;
    // Group 1 captures the path, with eight digits for the date and six for the time, so the
    // existence check below uses the very name that was printed. The match points into r.out, so r
    // may be reassigned only after the last use of m.
    const std::regex first("^State exported to: (.*/\\.quorvane/state_backup_\\d{8}_\\d{6}\\.json)\n");
    ASSERT_TRUE(std::regex_search(r.out, m, first)) << r.out;
    EXPECT_TRUE(fs::exists(m[1].str()));

    // Two policies that do not travel: a warning each, between the CA line and the note.
    write(".quorvane/policies/a.policy.enc", "x");
    // Valid JSON of 70009 bytes (7 before the x's, 70000 of them, 2 after), so its size alone is
    // the reason it is skipped.
    write(".quorvane/policies/big.json", "{\"k\": \"" + std::string(70000, 'x') + "\"}");
    write(".quorvane/policies/ok.json", R"({"rules": []})");
    r = run({"export-state", "--output", "b2.json"});
    EXPECT_EQ(r.exit_code, 0);
    // Policies is 1 because only ok.json counts; the two files left behind appear as warnings
    // instead.
    EXPECT_EQ(r.out,
              "State exported to: b2.json\n  Servers:  2\n  Groups:   1\n  Policies: 1\n  CA key:   no\n"
              "\nWarnings:\n  - Policy big.json exceeds size limit, skipped\n"
              "  - 1 encrypted policy file(s) (*.policy.enc) not exported\n" +
                  EXPORT_NOTE);
}

TEST_F(StateRun, ImportPrintsWhatItMergedAndTheNoteOnlyAfterARealImport) {
    add_server("web");
    add_server("db");
    add_server("app");
    add_server("old");
    ASSERT_EQ(run({"export-state", "--output", "backup.json"}).exit_code, 0);
    // With three of the four removed, the backup meets one existing profile: 3 imported, 1
    // skipped.
    for (const char* name : {"web", "db", "app"}) ASSERT_EQ(run({"server", "remove", name}).exit_code, 0);

    const std::string skipped_warning = "\nWarnings:\n  - Server 'old' already exists (use --overwrite to replace)\n";
    expect(run({"import-state", "backup.json", "--dry-run"}), 0,
           "DRY RUN \u2014 would import:\n  Servers:  3 imported, 1 skipped\n  Groups:   0\n  Policies: 0\n"
           "  CA key:   no\n" +
               skipped_warning);
    EXPECT_EQ(run({"server", "list"}).out, "  old: h-old:22 as u\n") << "a dry run writes nothing";

    // The same counts as the dry run, which holds only if that run left the three servers absent.
    expect(run({"import-state", "backup.json"}), 0,
           "Imported:\n  Servers:  3 imported, 1 skipped\n  Groups:   0\n  Policies: 0\n  CA key:   no\n" +
               skipped_warning + IMPORT_NOTE);
    // Rows come sorted by name, not in the order web, db, app, old in which they were first added.
    EXPECT_EQ(run({"server", "list"}).out,
              "  app: h-app:22 as u\n  db: h-db:22 as u\n  old: h-old:22 as u\n  web: h-web:22 as u\n");

    // Nothing new: no note.
    ProcessResult r = run({"import-state", "backup.json"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.out.starts_with("Imported:\n  Servers:  0 imported, 4 skipped\n")) << r.out;
    EXPECT_EQ(r.out.find("Note:"), std::string::npos);
}

// A backup is outside text: names the commands refuse are not imported, and
// what is imported (a host, a user) shows escaped in every listing.
TEST_F(StateRun, ImportRefusesNamesTheCommandsRefuseAndListingsShowStoredTextEscaped) {
    Json doc = Json::parse(R"({"__format": "quorvane_state", "__version": 2})");
    doc["servers"] = Json::object();
    // An escape sequence and a line feed in a key: the warning has to stay on one line and show
    // both as visible text.
    doc["servers"]["a \x1b[2J \n b"] = Json{{"host", "h"}};
    doc["servers"]["../../evil"] = Json{{"host", "h"}};
    // Printed raw, the line feed in the username would forge a second row in the server list. The
    // hex escape \x07 ends before the h, since h is no hex digit.
    doc["servers"]["ok"] = Json{{"host", "\x1b]0;owned\x07h"}, {"username", "u\n  fake: forged:22 as root"},
                                {"identity_file", "/k\x1b[2J"}};
    doc["groups"] = Json::object();
    doc["groups"]["nl\nname"] = Json::array({"x"});
    // The empty name fails the pattern because {1,64} asks for at least one character.
    doc["groups"][""] = Json::array({"z"});
    // Only the group's own name decides here: the second member breaks the name pattern, yet the
    // group is imported with it, and the group list below must escape it.
    doc["groups"]["g"] = Json::array({"ok", "m\x1b[31m"});
    write("backup.json", to_pretty_json(doc));

    // Of three servers two are skipped, and of three groups one is imported; the Groups line gives
    // no skipped count, so only the warnings tell of the other two.
    expect(run({"import-state", "backup.json"}), 0,
           "Imported:\n  Servers:  1 imported, 2 skipped\n  Groups:   1\n  Policies: 0\n  CA key:   no\n"
           "\nWarnings:\n"
           "  - Server 'a \\x1b[2J \\n b' skipped: invalid name — profile name must match [A-Za-z0-9_.-]{1,64}\n"
           "  - Server '../../evil' skipped: invalid name — profile name must match [A-Za-z0-9_.-]{1,64}\n"
           "  - Group 'nl\\nname' skipped: invalid name — group name must match [A-Za-z0-9_.-]{1,64}\n"
           "  - Group '' skipped: invalid name — group name must match [A-Za-z0-9_.-]{1,64}\n" +
               IMPORT_NOTE);
    expect(run({"server", "list"}), 0, "  ok: \\x1b]0;owned\\x07h:22 as u\\n  fake: forged:22 as root\n");
    ProcessResult show = run({"server", "show", "ok"});
    EXPECT_EQ(show.exit_code, 0);
    EXPECT_NE(show.out.find("Host:       \\x1b]0;owned\\x07h:22\nUsername:   u\\n  fake: forged:22 as root\n"
                            "Identity:   /k\\x1b[2J\n"),
              std::string::npos)
        << show.out;
    expect(run({"server", "group", "list"}), 0, "  g: ok, m\\x1b[31m\n");
}

TEST_F(StateRun, RefusalsAreOneErrorLine) {
    write("bad.json", "{not json");
    // The version is the same as in the accepted backup above, so the format name alone causes the
    // refusal.
    write("other.json", R"({"__format": "something-else", "__version": 2})");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The first two texts stop before the part that varies and are matched as prefixes; the third
    // is the whole line.
    const std::vector<Case> cases{
        {{"import-state", "missing.json"}, "Error: Cannot access state file: "},
        {{"import-state", "bad.json"}, "Error: Cannot read state file: "},
        {{"import-state", "other.json"}, "Error: Not a valid Quorvane state backup file\n"},
    };
    for (const auto& c : cases) {
        ProcessResult r = run(c.args);
        EXPECT_EQ(r.exit_code, 1) << c.args[1];
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
        // Exactly one line feed proves that nothing follows the error line, which the prefix check
        // alone would not notice.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }

    // A running daemon (here: this test process in the PID file) stops every
    // import, a dry run too, unless forced.
    add_server("web");
    ASSERT_EQ(run({"export-state", "--output", "backup.json"}).exit_code, 0);
    // This process outlives each run below, so the PID names a live process throughout. The export
    // comes first, while no PID file exists.
    write(".quorvane/daemon.pid", std::to_string(::getpid()));
    const std::string refusal =
        "Error: Stop the daemon before importing state: quorvadm stop-daemon. Use --force-while-daemon-running to "
        "override (not recommended).\n";
    expect(run({"import-state", "backup.json"}), 1, "", refusal);
    expect(run({"import-state", "backup.json", "--dry-run"}), 1, "", refusal);
    // Forcing lifts the refusal, and the dry run keeps the check from writing any state.
    ProcessResult r = run({"import-state", "backup.json", "--dry-run", "--force-while-daemon-running"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.out.starts_with("DRY RUN \u2014 would import:\n")) << r.out;
}

}  // namespace
}  // namespace quorvane::quorvadm
