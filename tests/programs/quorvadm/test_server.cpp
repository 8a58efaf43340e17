// quorvadm server: profile edits, listing, display, the OpenSSH configuration
// import and the group actions, as real binary runs on a fresh HOME each; the
// credential store in-process with the file-backed store.

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "handlers.hpp"
#include "home_run.hpp"
#include "quorvane/base/text.hpp"
#include "quorvadm.hpp"
#include "quorvane/base/exit.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/credentials/credentials.hpp"
#include "quorvane/inventory/servers.hpp"
#include "stderr_capture.hpp"

namespace quorvane::quorvadm {
namespace {

namespace fs = std::filesystem;

// The whole output of a list with no profiles, shared by the tests that begin or end with an empty
// store.
const std::string NO_PROFILES =
    "No server profiles configured.\nAdd one with: quorvadm server add --name NAME -H HOST -u USER -P PASS\n";

// Reads the stores straight from the files under the test's HOME, so what a command saved is
// checked apart from what it printed.
class ServerRun : public HomeRun {
protected:
    // Parsed anew at each call, so a check sees the file as the last run left it.
    Json servers() { return parse_json(read(".quorvane/servers.json")); }
    Json config() { return parse_json(read(".quorvane/config.json")); }
};

TEST_F(ServerRun, MissingActionsAreRefusedWithoutTouchingAnyStore) {
    expect(run({"server"}), 1, "",
           "Error: server subcommand required (add, list, remove, set-default, show, import-ssh-config, group).\n");
    expect(run({"server", "group"}), 1, "", "Error: server group subcommand required (add, remove, list).\n");
    // Not even the state directory may appear, so the refusal has to come before anything opens or
    // creates a store.
    EXPECT_FALSE(fs::exists(state()));
}

TEST_F(ServerRun, AddListAndShowPrintTheirLines) {
    expect(run({"server", "list"}), 0, NO_PROFILES);
    // Without -p the port is 22.
    expect(run({"server", "add", "--name", "b", "-H", "host-b", "-u", "ub"}), 0,
           "Server profile 'b' saved: host-b:22 as ub\n");
    // An empty user name is accepted and leaves the line ending in a space. The IPv6 address is
    // printed without brackets, so its last colon is the one before the port.
    expect(run({"server", "add", "--name", "a", "-H", "::1", "-u", "", "-p", "5"}), 0,
           "Server profile 'a' saved: ::1:5 as \n");
    // --store without a usable credential store keeps the passwords in the file;
    // the store says so.
    expect(run({"server", "add", "--name", "A", "-H", "h", "-u", "root", "-p", "65000", "-P", "pw", "-s", "spw", "-k",
                "SHA256:abc", "-i", "/k/id", "--store"}),
           0, "Server profile 'A' saved: h:65000 as root\n",
           "OS credential store not available: the passwords of 'A' are saved in " +
               (state() / "servers.json").string() + " in plain text.\n");
    // The profile must not claim to be in the keyring when the fallback was used, or a later read
    // would look for the passwords in the wrong place.
    EXPECT_EQ(servers()["A"]["password"], "pw");
    EXPECT_EQ(servers()["A"]["credentials_in_keyring"], false);

    // Refused by the argument rule of every port, before anything is stored.
    ProcessResult big = run({"server", "add", "--name", "big", "-H", "h", "-u", "u", "-p", "4294967318"});
    // 4294967318 is 2^32 + 22, so a port cut to 32 bits would pass as 22; the range has to be
    // checked on the full number. Exit code 2 marks a refused argument, where a failed action
    // gives 1.
    EXPECT_EQ(big.exit_code, 2);
    EXPECT_EQ(big.out, "");
    EXPECT_NE(big.err.find("argument -p/--port: must be 1..65535 (got: 4294967318)\n"), std::string::npos) << big.err;
    // Sorted by byte value, so A comes before a, and the two are separate profiles. The refused
    // profile big is absent.
    expect(run({"server", "list"}), 0, "  A: h:65000 as root\n  a: ::1:5 as \n  b: host-b:22 as ub\n");
    expect(run({"server", "show", "b"}), 0,
           "Name:       b\nHost:       host-b:22\nUsername:   ub\nIdentity:   (none)\nHost key:   (TOFU)\n"
           "Keyring:    no (plaintext)\nPassword:   (not set)\nSudo pass:  (not set)\nAuth mode:  (auto)\n");
    // For the passwords, show tells just whether each is set and does not print the value.
    expect(run({"server", "show", "A"}), 0,
           "Name:       A\nHost:       h:65000\nUsername:   root\nIdentity:   /k/id\nHost key:   SHA256:abc\n"
           "Keyring:    no (plaintext)\nPassword:   (set)\nSudo pass:  (set)\nAuth mode:  (auto)\n");
    // Names are matched with their case: b exists, B does not.
    expect(run({"server", "show", "B"}), 1, "",
           "Error: Server profile 'B' not found. List the saved profiles with: quorvadm server list\n");
    EXPECT_FALSE(fs::exists(state() / "config.json")) << "nothing here saves the configuration";
}

// Passwords given as "-" come from standard input, a line each in
// command-line order, and never stand among the program's words.
TEST_F(ServerRun, PasswordsWrittenAsADashAreReadFromStandardInput) {
    // The first line goes to -s and the second to -P because that is their order here. The CR of a
    // CR LF ending is cut off, and a value that itself begins with a dash is taken as a password,
    // not as an option.
    expect(run({"server", "add", "--name", "in", "-H", "h", "-u", "u", "-s", "-", "-P", "-"}, {},
               "-sudo pw\r\n-login pw\n"),
           0, "Server profile 'in' saved: h:22 as u\n");
    EXPECT_EQ(servers()["in"]["sudo_password"], "-sudo pw");
    EXPECT_EQ(servers()["in"]["password"], "-login pw");
    expect(run({"set-sudo-password", "-"}, {}, "from stdin\n"), 0, "sudo password saved to config.\n");
    EXPECT_EQ(config()["connection"]["sudo_password"], "from stdin");
    const ProcessResult none = run({"server", "add", "--name", "x", "-H", "h", "-u", "u", "-P", "-"});
    // With no line to read, the command is refused as a bad argument instead of saving an empty
    // password.
    EXPECT_EQ(none.exit_code, 2);
    EXPECT_NE(none.err.find("argument -P/--password: \"-\" reads the value as one line of standard input"),
              std::string::npos)
        << none.err;
}

TEST_F(ServerRun, MarkersAndStoredFieldsShowAsStored) {
    // Written by hand to cover forms that add does not produce in these tests: a port held as a
    // string, a profile with no port, and certificate fields.
    write(".quorvane/servers.json", R"({
      "web": {"host": "w", "port": "2200", "username": "u", "credentials_in_keyring": true,
              "password": "", "sudo_password": "", "auth_mode": "certificate",
              "cert_key_path": "/c/key", "cert_deployed": true},
      "db": {"host": "d", "username": "u", "password": "secret-never-shown"}
    })");
    write(".quorvane/config.json", R"({"default_server": "web"})");
    // The missing port of db reads as 22 and the string "2200" as a number. The keyring and
    // default markers follow the address in that order.
    expect(run({"server", "list"}), 0, "  db: d:22 as u\n  web: w:2200 as u [keyring] [DEFAULT]\n");
    const ProcessResult shown = run({"server", "show", "web"});
    // A profile held in the keyring has no password lines, and the certificate lines appear
    // because this one has certificate fields.
    expect(shown, 0,
           "Name:       web\nHost:       w:2200\nUsername:   u\nIdentity:   (none)\nHost key:   (TOFU)\n"
           "Keyring:    yes\nAuth mode:  certificate\nCert key:   /c/key\nCA deploy:  deployed\n");
    EXPECT_EQ(run({"server", "show", "db"}).out.find("secret-never-shown"), std::string::npos);

    // A default that names no stored profile marks nothing.
    write(".quorvane/config.json", R"({"default_server": "Web"})");
    expect(run({"server", "list"}), 0, "  db: d:22 as u\n  web: w:2200 as u [keyring]\n");
}

TEST_F(ServerRun, AddingAgainReplacesButKeepsLearnedAndCertificateFields) {
    write(".quorvane/servers.json", R"({"web": {"host": "old", "port": 2, "username": "o", "password": "p",
      "identity_file": "/id", "agent_forwarding": true, "sudo_prompt_pattern": "Pass:",
      "auth_mode": "certificate", "cert_key_path": "/c", "cert_deployed": true}})");
    // The port falls back from 2 to 22: a field that add can set starts from its default, not from
    // the old profile.
    expect(run({"server", "add", "--name", "web", "-H", "new", "-u", "n"}), 0,
           "Server profile 'web' saved: new:22 as n\n");
    const Json web = servers()["web"];
    EXPECT_EQ(web["host"], "new");
    // The old password and identity file must go with the old host. The fields checked below them
    // are carried over, since this command gives no value for them and a replacement would
    // otherwise lose them.
    EXPECT_EQ(web["password"], "");
    EXPECT_EQ(web["identity_file"], "");
    EXPECT_EQ(web["agent_forwarding"], true);
    EXPECT_EQ(web["sudo_prompt_pattern"], "Pass:");
    EXPECT_EQ(web["cert_key_path"], "/c");
    EXPECT_EQ(web["cert_deployed"], true);
}

TEST_F(ServerRun, RemoveAndSetDefaultKeepTheDefaultInStep) {
    expect(run({"server", "add", "--name", "web", "-H", "w", "-u", "u"}), 0, "Server profile 'web' saved: w:22 as u\n");
    expect(run({"server", "add", "--name", "db", "-H", "d", "-u", "u"}), 0, "Server profile 'db' saved: d:22 as u\n");

    // Both actions need an exact match, so Web does not find web, and neither failure may create
    // the configuration file.
    for (const char* action : {"set-default", "remove"})
        expect(run({"server", action, "Web"}), 1, "",
               "Error: Server profile 'Web' not found. List the saved profiles with: quorvadm server list\n");
    EXPECT_FALSE(fs::exists(state() / "config.json"));

    expect(run({"server", "set-default", "web"}), 0, "Default server set to 'web'.\n");
    EXPECT_EQ(config()["default_server"], "web");
    // Setting it again saves again.
    fs::remove(state() / "config.json");
    expect(run({"server", "set-default", "web"}), 0, "Default server set to 'web'.\n");
    EXPECT_EQ(config()["default_server"], "web");

    // Removing another profile leaves the configuration file alone.
    write(".quorvane/config.json", read(".quorvane/config.json"));  // same text, known time
    // The time is compared and not the text, because a rewrite with the same content would go
    // unnoticed otherwise.
    const auto stamp = fs::last_write_time(state() / "config.json");
    expect(run({"server", "remove", "db"}), 0, "Server profile 'db' removed.\n");
    EXPECT_EQ(fs::last_write_time(state() / "config.json"), stamp);

    expect(run({"server", "remove", "web"}), 0, "Server profile 'web' removed.\n");
    // Removing the default profile clears the setting, so no default is left naming a profile that
    // is gone.
    EXPECT_EQ(config()["default_server"], "");
    expect(run({"server", "list"}), 0, NO_PROFILES);
}

TEST_F(ServerRun, ImportSshConfigReportsEachEntryAndItsSummary) {
    const std::string none = "No host entries found in SSH config.\n";
    write("empty", "");
    write("comments", "# only a comment\n\n");
    // The third run names no file and so uses the default path, where nothing has been written
    // yet. An import that finds nothing is a success with exit code 0.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--file", "empty"}, {"--file", "comments", "--dry-run"}, {"--dry-run"}}) {
        std::vector<std::string> words{"server", "import-ssh-config"};
        words.insert(words.end(), args.begin(), args.end());
        ProcessResult r = run(words);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, none);
    }
    // A missing file and an empty path: the importer's warning, then the same line.
    for (const std::string& path : {std::string("~/nothere"), std::string()}) {
        ProcessResult r = run({"server", "import-ssh-config", "--file", path});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, none);
        // The path is repeated as it was given, with the tilde not expanded.
        EXPECT_EQ(r.err, "SSH config file not found: " + path + "\n");
    }

    // The three entries cover a full one, one without HostName or Port, where the alias serves as
    // the host and the port is 22, and one whose name is already a saved profile.
    write(".ssh/config",
          "Host zeta\n  HostName 10.0.0.9\n  User z\n  Port 2222\n"
          "Host alpha\n  User a\n"
          "Host web\n  HostName w.example\n");
    expect(run({"server", "add", "--name", "web", "-H", "old", "-u", "o", "-p", "2"}), 0,
           "Server profile 'web' saved: old:2 as o\n");
    // Kept so the dry run can be shown to leave the store unchanged byte for byte.
    const std::string store_before = read(".quorvane/servers.json");

    // Entries are reported in the order of the file, not sorted. The counts tell what a real run
    // would do: two new names, and web left alone because it exists.
    expect(run({"server", "import-ssh-config", "--dry-run"}), 0,
           "DRY RUN \u2014 no profiles created:\n\n"
           "  + zeta: 10.0.0.9:2222 as z\n  + alpha: alpha:22 as a\n  - web: Profile already exists (old:2)\n"
           "\nSummary: 2 created, 0 updated, 1 skipped\n");
    EXPECT_EQ(read(".quorvane/servers.json"), store_before);

    // With --overwrite, web takes its address from the file: old:2 becomes w.example:22, and since
    // the entry has no User, the old user name goes too.
    expect(run({"server", "import-ssh-config", "--file", ".ssh/config", "--overwrite"}), 0,
           "  + zeta: 10.0.0.9:2222 as z\n  + alpha: alpha:22 as a\n  ~ web: w.example:22 as (no user)\n"
           "\nSummary: 2 created, 1 updated, 0 skipped\n");
    // The same import again changes nothing. All three names now exist, and the line for web shows
    // the address stored by the run before.
    expect(run({"server", "import-ssh-config"}), 0,
           "  - zeta: Profile already exists (10.0.0.9:2222)\n  - alpha: Profile already exists (alpha:22)\n"
           "  - web: Profile already exists (w.example:22)\n\nSummary: 0 created, 0 updated, 3 skipped\n");
}

// An alias `server add` would refuse is never stored: one skipped line each.
TEST_F(ServerRun, ImportSshConfigSkipsAliasesThatAreNoProfileName) {
    // A Host line with two patterns counts as one alias, "web db", and fails on its space; the
    // others fail on a slash and on an escape character. The good entry between them shows that a
    // refused one does not end the import.
    write(".ssh/config", "Host web db\n  HostName w\nHost ok\nHost a/b\nHost e\x1b[2J\n");
    const std::string rule = "invalid name \u2014 profile name must match [A-Za-z0-9_.-]{1,64}";
    const std::string lines = "  - web db: " + rule + "\n  + ok: ok:22 as (no user)\n  - a/b: " + rule +
                              "\n  - e\\x1b[2J: " + rule + "\n\nSummary: 1 created, 0 updated, 3 skipped\n";
    // The dry run applies the name rule as well, so its lines and counts match those of the real
    // run.
    expect(run({"server", "import-ssh-config", "--dry-run"}), 0, "DRY RUN \u2014 no profiles created:\n\n" + lines);
    expect(run({"server", "import-ssh-config"}), 0, lines);
    // Comparing the whole store shows that no refused alias got in, and fixes the default of every
    // field that an import leaves unset.
    EXPECT_EQ(servers(), parse_json(R"({"ok": {"host": "ok", "port": 22, "username": "", "password": "",
        "sudo_password": "", "hostkey_fingerprint": "", "identity_file": "", "credentials_in_keyring": false,
        "sudo_prompt_pattern": "", "auth_mode": "", "cert_key_path": "", "cert_deployed": false,
        "agent_forwarding": false}})"));
}

// A damaged profile store is never read as empty nor written over: readers
// say where it is and what is wrong, a writer keeps it aside and says so.
TEST_F(ServerRun, ADamagedProfileStoreIsReportedAndKeptAside) {
    // The text stops after the 16 characters of its second line, so the parser fails at column 17,
    // the place named in the messages below.
    const std::string damaged = "{\"web\": {\"host\": \"h\"},\n \"db\": {\"host\": ";
    const std::string store = (state() / "servers.json").string();
    const std::string said = "Error: Server profile store " + store +
                             " is damaged (not valid JSON at line 2, column 17). Mend it by hand; the next change "
                             "keeps it as servers.json.corrupt-<UTC time> and starts a new one.\n";
    write(".quorvane/servers.json", damaged);
    // set-default belongs here although it writes the configuration: it must read the profiles
    // first to check the name. All four give the same error and leave the damaged file as it is.
    for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
             {"server", "list"}, {"server", "show", "web"}, {"server", "set-default", "web"}, {"export-state"}})
        expect(run(words), 1, "", said);
    EXPECT_EQ(read(".quorvane/servers.json"), damaged);

    ProcessResult added = run({"server", "add", "--name", "new", "-H", "h2", "-u", "u"});
    EXPECT_EQ(added.exit_code, 0);
    EXPECT_EQ(added.out, "Server profile 'new' saved: h2:22 as u\n");
    std::vector<fs::path> aside;
    // The rest of the name holds the time of the run, so the file is found by its beginning.
    for (const auto& e : fs::directory_iterator(state()))
        if (e.path().filename().string().starts_with("servers.json.corrupt-")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0]), damaged);
    // The add itself succeeds, so this notice goes to standard error and leaves the normal output
    // line as usual.
    EXPECT_EQ(added.err, store + " was damaged (not valid JSON at line 2, column 17): it is kept as " +
                             aside[0].string() + ", and a new one is written in its place.\n");
    // Nothing is salvaged from the damaged text: web could be read in it, but the new store holds
    // just the added profile.
    expect(run({"server", "list"}), 0, "  new: h2:22 as u\n");
}

TEST_F(ServerRun, GroupActionsPrintWhatTheStoreReturns) {
    const std::string no_groups =
        "No server groups configured.\nAdd one with: quorvadm server group add NAME SERVER1 SERVER2 ...\n";
    expect(run({"server", "group", "list"}), 0, no_groups);
    // Members keep the order in which they were given.
    expect(run({"server", "group", "add", "web", "b", "a"}), 0, "Group 'web': b, a\n");
    // Adding to an existing group extends it: b, a plus c, a gives b, a, c, with the repeated a
    // left out.
    expect(run({"server", "group", "add", "web", "c", "a"}), 0, "Group 'web': b, a, c\n");
    // Group names differ by case, and members need not be saved profiles; none exist in this test.
    expect(run({"server", "group", "add", "A", "x"}), 0, "Group 'A': x\n");
    expect(run({"server", "group", "add", "a", "y"}), 0, "Group 'a': y\n");
    // Taking out the last member leaves an empty group, which list still shows.
    expect(run({"server", "group", "remove", "a", "y"}), 0, "Group 'a': (empty)\n");
    expect(run({"server", "group", "list"}), 0, "  A: x\n  a: \n  web: b, a, c\n");

    // A name that is not a member is passed over: b, a, c without a and zz leaves b, c.
    expect(run({"server", "group", "remove", "web", "a", "zz"}), 0, "Group 'web': b, c\n");
    expect(run({"server", "group", "remove", "nope", "a"}), 1, "", "Error: Group 'nope' not found.\n");
    expect(run({"server", "group", "remove", "nope"}), 1, "", "Error: Group 'nope' not found.\n");
    // With no members given, the group itself is removed.
    expect(run({"server", "group", "remove", "web"}), 0, "Group 'web' removed.\n");
    expect(run({"server", "group", "remove", "A"}), 0, "Group 'A' removed.\n");
    expect(run({"server", "group", "remove", "a"}), 0, "Group 'a' removed.\n");
    expect(run({"server", "group", "list"}), 0, no_groups);
}

TEST_F(ServerRun, GroupNamesFollowTheProfileNameRule) {
    // The last name has 65 characters, one over the limit; the others fail on a character outside
    // the set or on being empty.
    for (const std::string& name : std::vector<std::string>{"nl\nname", "", "a b", "../x", std::string(65, 'g')}) {
        ProcessResult r = run({"server", "group", "add", name, "y"});
        EXPECT_EQ(r.exit_code, 2) << quoted_form(name);
        EXPECT_EQ(r.out, "");
        // The name is quoted in the message, so a line break in it cannot split the error over two
        // lines.
        EXPECT_NE(r.err.find("group name must match [A-Za-z0-9_.-]{1,64} (got " + quoted_form(name) + ")"),
                  std::string::npos)
            << r.err;
    }
    EXPECT_FALSE(fs::exists(state() / "groups.json"));
    // 64 characters is the longest name allowed, so the limit is tested on both sides.
    expect(run({"server", "group", "add", std::string(64, 'g'), "y"}), 0, "Group '" + std::string(64, 'g') + "': y\n");
}

// Stores written by another program or an older import can hold any text:
// listings show it escaped, one entry per line, and a bad group can go.
TEST_F(ServerRun, StoredNamesAndFieldsThatCouldDriveTheTerminalShowEscaped) {
    // The JSON escapes turn into real control characters when the store is read, so the name holds
    // an escape and a line feed, and the host an escape and a bell.
    write(".quorvane/servers.json",
          "{\"a \\u001b[2J \\n b\": {\"host\": \"h\\u001b]0;t\\u0007\", \"port\": 22, \"username\": \"u\"}}\n");
    write(".quorvane/groups.json", "{\"nl\\nname\": [\"x\\u001b[2J\"], \"\": [\"z\"]}\n");
    expect(run({"server", "list"}), 0, "  a \\x1b[2J \\n b: h\\x1b]0;t\\x07:22 as u\n");
    // Lookup uses the raw name, not its escaped form; escaping is applied on output.
    ProcessResult show = run({"server", "show", "a \x1b[2J \n b"});
    EXPECT_TRUE(show.out.starts_with("Name:       a \\x1b[2J \\n b\nHost:       h\\x1b]0;t\\x07:22\n")) << show.out;
    // Even the empty name gets its line, sorted before the others.
    expect(run({"server", "group", "list"}), 0, "  : z\n  nl\\nname: x\\x1b[2J\n");
    // Removal must accept names that add refuses, or a bad entry could not be cleared with the
    // program.
    expect(run({"server", "group", "remove", "nl\nname"}), 0, "Group 'nl\\nname' removed.\n");
    // Its confirmation echoes what was given the same way.
    expect(run({"server", "add", "--name", "e", "-H", "h\x1b[2J\nsaved: x", "-u", "u\xe2\x80\xae"}), 0,
           "Server profile 'e' saved: h\\x1b[2J\\nsaved: x:22 as u\\u202e\n");
}

// --- with a usable credential store, in-process ---------------------------

Outcome run_server(const std::vector<std::string>& words) {
    // Runs the command inside the test process, because a credential store set here would not
    // reach a separate quorvadm process. The words still go through the real parser.
    return run_captured([&] { cmd_server(build_parser()->parse(words), "127.0.0.1", 19222); });
}

TEST(ServerKeyring, StoredCredentialsAreMarkedAndRemovedWithTheProfile) {
    // The store keeps its data in a file outside the configuration directory, so the cleanup has
    // to remove it separately.
    auto store = std::make_shared<credentials::FileCredentialStore>(testing::test_home() / "keyring.json");
    credentials::set_credential_store(store);
    Outcome o = run_server({"server", "add", "--name", "k", "-H", "h", "-u", "u", "-P", "pw", "--store"});
    EXPECT_EQ(o.out, "Server profile 'k' saved: h:22 as u (credentials in OS keyring)\n");
    // The password has moved to the store under the profile's name, and the profile keeps an empty
    // one, so the plain file holds no copy.
    EXPECT_EQ(credentials::retrieve_server_password("k"), "pw");
    EXPECT_EQ(inventory::get_server("k")->password, "");
    // No passwords given: still held in the store, so show prints no password lines.
    o = run_server({"server", "add", "--name", "n", "-H", "h", "-u", "u", "--store"});
    // The mark depends on --store and a usable store, not on whether a password was given.
    EXPECT_EQ(o.out, "Server profile 'n' saved: h:22 as u (credentials in OS keyring)\n");
    o = run_server({"server", "show", "n"});
    EXPECT_EQ(o.out.find("Password"), std::string::npos);
    EXPECT_NE(o.out.find("Keyring:    yes\nAuth mode:  (auto)\n"), std::string::npos);

    o = run_server({"server", "remove", "k"});
    EXPECT_EQ(o.out, "Server profile 'k' removed.\n");
    // Removing the profile must take its stored password along, or a later profile of the same
    // name could pick it up.
    EXPECT_FALSE(credentials::retrieve_server_password("k").has_value());
    // The store is set for the whole process, so it is taken out again before its file is deleted.
    // Profile n is still saved at this point, so the configuration directory goes too; the error
    // code keeps a failed cleanup from throwing.
    credentials::set_credential_store(nullptr);
    std::error_code ec;
    fs::remove_all(config::CONFIG_DIR(), ec);
    fs::remove(testing::test_home() / "keyring.json", ec);
}

}  // namespace
}  // namespace quorvane::quorvadm
