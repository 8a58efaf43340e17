/*
 * These tests write SSH client configuration text to a file, parse it into host entries and import
 * those entries as server profiles. The parsing cases compare whole lists of entries, so number,
 * order and every field count, while captured logs show what was reported for bad ports and
 * unreadable files. The import cases hand entries straight to the import and read the profiles
 * back from the state directory. That directory is emptied before each case, but it is shared by
 * all steps within one, so the order of dry run, import and update matters there.
 */
#include <gtest/gtest.h>

#include "inventory_fixture.hpp"
#include "quorvane/base/log.hpp"
#include "quorvane/inventory/peer_profile_reader.hpp"
#include "quorvane/inventory/servers.hpp"
#include "unprivileged.hpp"

using namespace quorvane;
using namespace quorvane::inventory;
using namespace quorvane::testing;

namespace {

class Importer : public StateDirTest {
protected:
    // Uses one fixed path, so each call replaces the previous text. A test that needs two
    // configurations at once has to write the second one elsewhere.
    fs::path write_config(const std::string& text) {
        const fs::path path = test_home() / "ssh_config";
        write_text(path, text);
        return path;
    }
    std::vector<SSHHostEntry> parse(const std::string& text) { return parse_ssh_config(write_config(text)); }
};

// The defaults mirror what the parser leaves for keywords that are not given: empty texts, port 22
// and no forwarding. A table row therefore spells out only what its configuration sets.
SSHHostEntry entry(std::string alias, std::string hostname = "", std::string user = "", int port = 22,
                   std::string identity = "", bool forward = false) {
    return SSHHostEntry{std::move(alias), std::move(hostname), std::move(user), port, std::move(identity), forward};
}

TEST_F(Importer, ParsesATableOfConfigurations) {
    // A leading "~/" is expected to expand to the test home, so "~/.ssh/id_work" becomes this path
    // plus "/.ssh/id_work".
    const std::string home = test_home().string();
    struct Case {
        const char* name;
        std::string text;
        std::vector<SSHHostEntry> want;
    };
    // A pattern block is dropped with its settings: "User all" under "Host *" does not reach host
    // c, although ssh itself would apply it. Ports are taken as plain integers, so 0, 70000 and -5
    // all come through. The row on other line breaks uses a lone carriage return, a vertical tab,
    // U+0085 and U+2028, each of which ends a line.
    const std::vector<Case> cases = {
        {"empty", "", {}},
        {"only globals and comments", "# c\nUser x\nPort 2\n\n", {}},
        {"full block",
         "Host web\n  HostName web.example.org\n  User deploy\n  Port 2222\n  IdentityFile ~/.ssh/id_work\n"
         "  ForwardAgent yes\n",
         {entry("web", "web.example.org", "deploy", 2222, home + "/.ssh/id_work", true)}},
        {"keywords in any case", "HOST a\nhostNAME h\nuSeR u\nPORT 7\nidentityfile k\nFORWARDAGENT Yes\n",
         {entry("a", "h", "u", 7, "k", true)}},
        {"inline comment after a space", "Host a\nHostName example.org # prod\n", {entry("a", "example.org")}},
        {"number sign after a tab stays", "Host a\nHostName example.org\t# prod\n",
         {entry("a", "example.org\t# prod")}},
        {"quoted values lose their quotes", "Host \"a b\"\nUser \"\"\nIdentityFile \"/k s\"\n",
         {entry("a b", "", "", 22, "/k s")}},
        {"a line starting with a quote keeps its number sign", "Host a\n\"User\" x #y\n", {entry("a")}},
        {"patterns drop the whole block", "Host *\nUser all\nHost a?\nUser q\nHost !b\nUser n\nHost c\n",
         {entry("c")}},
        {"alias with spaces is one alias", "Host web db\n", {entry("web db")}},
        {"equals sign without blanks is ignored", "Host a\nHostName=x\nPort = 22\n", {entry("a")}},
        {"last value wins", "Host a\nForwardAgent yes\nForwardAgent no\nUser x\nUser y\n",
         {entry("a", "", "y", 22, "", false)}},
        {"match and include are ignored", "Host a\nInclude other\nMatch host x\nUser u\n", {entry("a", "", "u")}},
        {"ports are not range-checked", "Host a\nPort 0\nHost b\nPort 70000\nHost c\nPort -5\n",
         {entry("a", "", "", 0), entry("b", "", "", 70000), entry("c", "", "", -5)}},
        {"relative identity stays relative", "Host a\nIdentityFile keys/id\n", {entry("a", "", "", 22, "keys/id")}},
        {"other line breaks", "Host a\r\nUser u\rHost b\x0bUser v\xc2\x85Host c\xe2\x80\xa8User w\n",
         {entry("a", "", "u"), entry("b", "", "v"), entry("c", "", "w")}},
        {"same alias twice", "Host a\nHostName one\nHost a\nHostName two\n", {entry("a", "one"), entry("a", "two")}},
        {"forward agent spellings", "Host a\nForwardAgent TRUE\nHost b\nForwardAgent 1\nHost c\nForwardAgent on\n",
         {entry("a", "", "", 22, "", true), entry("b", "", "", 22, "", true), entry("c")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse(c.text), c.want);
    }
}

TEST_F(Importer, HomeExpansionOfIdentityFiles) {
    const std::string home = test_home().string();
    // Four forms of identity path: the bare tilde, a known user, an unknown user, and text that
    // only ssh or a shell would expand.
    const auto got = parse("Host a\nIdentityFile ~\nHost b\nIdentityFile ~root/.ssh/k\nHost c\n"
                           "IdentityFile ~nosuchuser-q/k\nHost d\nIdentityFile %d/$HOME/k\n");
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].identity_file, home);
    // Resolved through the named user's account and not the test home, so this needs a system
    // where root lives in /root.
    EXPECT_EQ(got[1].identity_file, "/root/.ssh/k");
    // An unknown user is no error; the text is kept as written.
    EXPECT_EQ(got[2].identity_file, "~nosuchuser-q/k");
    // Neither the percent token nor the variable is replaced; only a leading tilde has a meaning
    // here.
    EXPECT_EQ(got[3].identity_file, "%d/$HOME/k");
}

TEST_F(Importer, LogsWhatItDid) {
    LogCapture logs;
    const fs::path path = write_config("Host a\nPort 2222\nPort x\nHost b\n");
    const auto got = parse_ssh_config(path);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].port, 2222);
    EXPECT_EQ(logs.messages(LogLevel::warning, "quorvane.peer_profile_reader"),
              std::vector<std::string>{"Invalid port 'x' in SSH config line 3"});
    EXPECT_EQ(logs.messages(LogLevel::info, "quorvane.peer_profile_reader"),
              std::vector<std::string>{"Parsed 2 host entries from " + path.string()});
}

TEST_F(Importer, MissingOrUnreadableFileGivesNothing) {
    LogCapture logs;
    EXPECT_TRUE(parse_ssh_config(test_home() / "nope").empty());
    EXPECT_TRUE(parse_ssh_config(test_home()).empty());  // a directory
    EXPECT_TRUE(parse_ssh_config().empty());            // ~/.ssh/config does not exist here
    // The directory gets the same warning as a missing path, and the call without an argument
    // names the default path it tried.
    EXPECT_EQ(logs.messages(LogLevel::warning),
              (std::vector<std::string>{"SSH config file not found: " + (test_home() / "nope").string(),
                                        "SSH config file not found: " + test_home().string(),
                                        "SSH config file not found: " + (test_home() / ".ssh/config").string()}));

    // Has to follow the check above, which relies on the default file being absent.
    write_text(test_home() / ".ssh" / "config", "Host dflt\n");
    EXPECT_EQ(parse_ssh_config(), std::vector<SSHHostEntry>{entry("dflt")});

    const fs::path path = write_config("Host a\n");
    // The file is readable by its owner alone, while mode 0711 lets other users pass through the
    // home directory. The child can thus reach the file but not open it, which separates "Cannot
    // read" from "not found".
    fs::permissions(path, fs::perms(0600));
    fs::permissions(test_home(), fs::perms(0711));
    // The outcome comes back as a number: 10 means entries were returned, 11 means the warning was
    // wrong, 0 means both were right. Only the start of the warning is compared, as the rest is
    // the system's own error text.
    const int rc = run_unprivileged([&] {
        LogCapture child_logs;
        if (!parse_ssh_config(path).empty()) return 10;
        const auto w = child_logs.messages(LogLevel::warning);
        return w.size() == 1 && w[0].rfind("Cannot read SSH config " + path.string() + ": ", 0) == 0 ? 0 : 11;
    });
    // A result of -1 means the switch of user was not possible. The checks above have already run
    // by then, so only this last part is skipped.
    if (rc == -1) GTEST_SKIP() << "needs root to switch to an unprivileged uid";
    EXPECT_EQ(rc, 0);
}

TEST_F(Importer, InvalidUtf8BecomesReplacementCharacters) {
    // The byte e9 announces a longer sequence, but a line break follows. Only the bad byte may be
    // replaced; if the break were swallowed too, the User line would be lost.
    EXPECT_EQ(parse("Host caf\xe9\nUser \xff\n"), std::vector<SSHHostEntry>{entry("caf\uFFFD", "", "\uFFFD")});
}

TEST_F(Importer, ImportCreatesSkipsAndUpdates) {
    const std::vector<SSHHostEntry> entries = {
        entry("a", "one.example", "u", 2222, "/k", true),
        entry("a", "two.example"),
        entry("bare"),
        entry(""),
    };
    // A dry run saves nothing, so the second "a" finds no profile in its way and is also reported
    // as created. The entry "bare" has no host name and falls back to its alias; the empty alias
    // leaves nothing to fall back to.
    const std::vector<ImportRecord> dry = import_to_profiles(entries, true);
    EXPECT_EQ(dry, (std::vector<ImportRecord>{{"a", "created", "one.example:2222 as u"},
                                              {"a", "created", "two.example:22 as (no user)"},
                                              {"bare", "created", "bare:22 as (no user)"},
                                              {"", "skipped", "No hostname could be determined"}}));
    EXPECT_FALSE(fs::exists(config::SERVERS_FILE()));

    LogCapture logs;
    // Now the first "a" is saved before the second is looked at, so the second is skipped. Its
    // record shows the address of the existing profile, not the one it brought.
    const auto done = import_to_profiles(entries);
    EXPECT_EQ(done, (std::vector<ImportRecord>{{"a", "created", "one.example:2222 as u"},
                                               {"a", "skipped", "Profile already exists (one.example:2222)"},
                                               {"bare", "created", "bare:22 as (no user)"},
                                               {"", "skipped", "No hostname could be determined"}}));
    // Two messages for four entries: skipped entries must not be saved.
    EXPECT_EQ(logs.messages(LogLevel::info, "quorvane.servers"),
              (std::vector<std::string>{"Server profile 'a' saved (keyring=False).",
                                        "Server profile 'bare' saved (keyring=False)."}));
    auto a = get_server("a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->host, "one.example");
    EXPECT_EQ(a->port, 2222);
    EXPECT_EQ(a->username, "u");
    EXPECT_EQ(a->identity_file, "/k");
    EXPECT_TRUE(a->agent_forwarding);
    EXPECT_FALSE(a->credentials_in_keyring);

    // Stores something that no SSH configuration carries, to see whether an update keeps it.
    save_sudo_pattern("a", "learned");
    // The flags mean no dry run, and existing profiles are updated instead of skipped.
    const auto again = import_to_profiles({entry("a", "three.example")}, false, true);
    EXPECT_EQ(again, (std::vector<ImportRecord>{{"a", "updated", "three.example:22 as (no user)"}}));
    a = get_server("a");
    EXPECT_EQ(a->host, "three.example");
    // An update changes the profile in place; rebuilding it from the entry alone would lose this
    // pattern.
    EXPECT_EQ(a->sudo_prompt_pattern, "learned");
    EXPECT_TRUE(a->agent_forwarding);  // kept, as add_server keeps it
    // Still just "a" and "bare", so the update added no second profile.
    EXPECT_EQ(list_servers().size(), 2u);
}

// An alias `server add` would refuse is skipped with its reason, in a dry run
// as in an import, and the aliases around it are imported.
TEST_F(Importer, AliasesThatAreNoProfileNameAreSkippedWithTheRule) {
    const std::string refused = "invalid name \u2014 profile name must match [A-Za-z0-9_.-]{1,64}";
    // Covers a blank, slashes, control characters, a letter outside ASCII and a name one character
    // over the limit of 64.
    const std::vector<std::string> bad{"web db", "a/b", "../x", "tab\tname", "esc\x1b[2J", "caf\u00e9",
                                       std::string(65, 'x')};
    std::vector<SSHHostEntry> entries{entry("first", "h1")};
    for (const auto& alias : bad) entries.push_back(entry(alias, "h"));
    // Exactly 64 characters is the longest name allowed, the counterpart to the 65 above.
    entries.push_back(entry(std::string(64, 'x'), "h2"));
    entries.push_back(entry("last", "h3"));
    // The dry run has to come first. After a real import the good aliases would exist already and
    // be skipped, not created.
    for (bool dry_run : {true, false}) {
        SCOPED_TRACE(dry_run ? "dry run" : "import");
        const std::vector<ImportRecord> records = import_to_profiles(entries, dry_run);
        // There is one record per entry in the same order, skipped ones included; the loop below
        // indexes both lists together.
        ASSERT_EQ(records.size(), entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            // Index 0 is "first", 1 to 7 are the seven bad aliases, and 8 and 9 are the good ones
            // after them.
            const bool is_bad = i >= 1 && i <= bad.size();
            EXPECT_EQ(records[i].action, is_bad ? "skipped" : "created") << entries[i].host_alias;
            // Checks both directions: bad aliases carry exactly this text, and good ones must not.
            EXPECT_EQ(records[i].details == refused, is_bad) << entries[i].host_alias << ": " << records[i].details;
        }
    }
    // The three good aliases, all saved by the second pass.
    EXPECT_EQ(list_servers().size(), 3u);
    for (const auto& alias : bad) EXPECT_FALSE(get_server(alias)) << alias;
}

}  // namespace

