/*
 * Exercises the server profile store through its public calls and through the JSON file they leave
 * on disk. Writers load the whole file, change it and save it under a lock, while lookups parse it
 * into profiles and may answer from a copy kept since the last read. The tests pin down what each
 * side does with missing, damaged, unreadable and oddly typed content, and how passwords move
 * between the file and a credential store. The final group checks that the kept copy is dropped as
 * soon as the file changes, using a counter of actual reads.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "inventory_fixture.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/base/log.hpp"
#include "quorvane/credentials/credentials.hpp"
#include "quorvane/config/kept_file.hpp"
#include "quorvane/inventory/servers.hpp"
#include "settled_files.hpp"
#include "unprivileged.hpp"

using namespace quorvane;
using namespace quorvane::inventory;
using namespace quorvane::testing;

namespace {

fs::path servers_file() { return config::SERVERS_FILE(); }

// Builds the exact text of one saved entry. Four values vary and every other member has its
// default, so the helper fits only profiles added without passwords, certificate data or
// forwarding. The member order is part of the expectation, and `last` leaves out the comma that
// separates entries.
std::string entry_text(const std::string& name, const std::string& host, int port, const std::string& user,
                       bool last) {
    return "  \"" + name + "\": {\n    \"host\": \"" + host + "\",\n    \"port\": " + std::to_string(port) +
           ",\n    \"username\": \"" + user +
           "\",\n    \"password\": \"\",\n    \"sudo_password\": \"\",\n    \"hostkey_fingerprint\": \"\",\n"
           "    \"identity_file\": \"\",\n    \"credentials_in_keyring\": false,\n"
           "    \"sudo_prompt_pattern\": \"\",\n    \"auth_mode\": \"\",\n    \"cert_key_path\": \"\",\n"
           "    \"cert_deployed\": false,\n    \"agent_forwarding\": false\n  }" +
           (last ? "\n" : ",\n");
}

class Servers : public StateDirTest {
protected:
    // The credential store is set for the whole process, so a fake installed by one test would
    // otherwise still be in place for the next.
    void TearDown() override { credentials::set_credential_store(nullptr); }
};

TEST_F(Servers, FileLayoutKeepsOrderOnReplaceAndAppendsNewNames) {
    add_server({.name = "b", .host = "10.0.0.2"});
    add_server({.name = "a", .host = "10.0.0.1", .port = 2222, .username = "root"});
    add_server({.name = "c", .host = "10.0.0.3"});
    add_server({.name = "a", .host = "10.0.0.9", .port = 22, .username = "admin"});  // replaced in its place
    EXPECT_EQ(read_text(servers_file()),
              "{\n" + entry_text("b", "10.0.0.2", 22, "", false) + entry_text("a", "10.0.0.9", 22, "admin", false) +
                  entry_text("c", "10.0.0.3", 22, "", true) + "}\n");
    // Iteration follows the order in the file, not the alphabet: "a" was replaced where it stood
    // and stays between "b" and "c".
    std::vector<std::string> names;
    for (const auto& [name, p] : list_servers()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "c"}));

    EXPECT_TRUE(remove_server("a"));
    EXPECT_EQ(read_text(servers_file()),
              "{\n" + entry_text("b", "10.0.0.2", 22, "", false) + entry_text("c", "10.0.0.3", 22, "", true) + "}\n");
    EXPECT_TRUE(remove_server("b"));
    EXPECT_TRUE(remove_server("c"));
    // Removing the last profile leaves an empty object, not a missing file.
    EXPECT_EQ(read_text(servers_file()), "{}\n");
}

TEST_F(Servers, NonAsciiNamesAreWrittenRawAndReadBack) {
    add_server({.name = "büro-服务器", .host = "hôte.example", .port = 22, .username = "jürgen"});
    const std::string text = read_text(servers_file());
    EXPECT_NE(text.find("\"büro-服务器\": {"), std::string::npos);
    EXPECT_NE(text.find("\"hôte.example\""), std::string::npos);
    EXPECT_EQ(text.find("\\u"), std::string::npos);
    auto p = get_server("büro-服务器");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->username, "jürgen");
}

TEST_F(Servers, StoreIsPrivateAndLeavesNoTemporaryFile) {
    add_server({.name = "web", .host = "h", .port = 22, .username = "u", .password = "secret"});
    EXPECT_EQ(mode_of(config::CONFIG_DIR()), 0700u);
    EXPECT_EQ(mode_of(servers_file()), 0600u);
    // The mode is loosened by hand to show that any later save, here of a single member, makes the
    // file private again.
    fs::permissions(servers_file(), fs::perms(0644));
    save_sudo_pattern("web", "x");
    EXPECT_EQ(mode_of(servers_file()), 0600u);
    EXPECT_EQ(state_files(), (std::vector<std::string>{"servers.json", "servers.json.lock"}));
}

TEST_F(Servers, MissingStoreIsEmptyAndNotCreatedByReadersOrMisses) {
    EXPECT_TRUE(list_servers().empty());
    EXPECT_FALSE(get_server("x"));
    EXPECT_FALSE(resolve_server("x"));
    // The three readers, the raw load and the three updates below all treat a missing store as
    // empty. The updates report a miss with false, and none of them may create the directory.
    EXPECT_TRUE(_load_all().empty());
    EXPECT_FALSE(update_server_cert_info("x", "certificate"));
    EXPECT_FALSE(save_sudo_pattern("x", "p"));
    EXPECT_FALSE(remove_server("x"));
    EXPECT_FALSE(fs::exists(config::CONFIG_DIR()));
}

TEST_F(Servers, ReadersTakeEntriesAsStored) {
    // Three entries that were not written by add_server: one with nothing but a host, one with a
    // port given as text and an unknown member, and one whose "name" differs from its key and
    // whose username is null.
    write_text(servers_file(), R"({
  "bare": {"host": "h1"},
  "text-port": {"host": "h2", "port": "2222", "extra": [1, 2]},
  "renamed": {"name": "other", "host": "h3", "username": null, "agent_forwarding": true}
})");
    auto all = list_servers();
    ASSERT_EQ(all.size(), 3u);
    ServerProfile bare("bare", "h1");
    EXPECT_EQ(all.at("bare"), bare);
    EXPECT_EQ(all.at("text-port").port, 2222);
    // The key in the file decides the profile's name; the "name" member inside the entry is
    // overruled.
    EXPECT_EQ(all.at("renamed").name, "renamed");
    EXPECT_EQ(all.at("renamed").username, "");
    EXPECT_TRUE(all.at("renamed").agent_forwarding);
    EXPECT_EQ(get_server("text-port"), all.at("text-port"));

    // Single-member updates keep what they do not know; add_server writes the entry anew.
    EXPECT_TRUE(update_server_cert_info("bare", "certificate", "/k"));
    EXPECT_TRUE(save_sudo_pattern("bare", "Password:"));
    auto raw = _load_all();
    EXPECT_EQ(raw.at("text-port")["extra"], Json::parse("[1, 2]"));
    // Updating "bare" must not tidy up its neighbours: the port of "text-port" is still the text
    // "2222" in the file, although readers turn it into a number.
    EXPECT_EQ(raw.at("text-port")["port"], "2222");
    // New members are appended in the order in which they were set, and defaults for the rest are
    // not filled in.
    EXPECT_EQ(raw.at("bare").dump(),
              R"({"host":"h1","auth_mode":"certificate","cert_key_path":"/k","cert_deployed":false,)"
              R"("sudo_prompt_pattern":"Password:"})");
    add_server({.name = "text-port", .host = "h2"});
    EXPECT_FALSE(_load_all().at("text-port").contains("extra"));
}

// A repeated key counts with its last value in the scanner and the tree alike.
TEST_F(Servers, RepeatedKeysTakeTheirLastValue) {
    // Two repeats at once: inside the first "a" the port "x" is followed by 2200, and then the
    // whole entry is followed by a second "a". The result is host "h2" and port 2201, with nothing
    // carried over from the first entry.
    write_text(servers_file(),
               R"({"a": {"host": "old", "port": "x", "port": 2200, "host": "new"}, "b": {"host": "b"},)"
               R"( "a": {"host": "h2", "port": 2201}})");
    auto all = list_servers();
    ASSERT_EQ(all.size(), 2u);
    // The repeated name keeps the place of its first appearance, so "a" still comes before "b"
    // although its value is taken from the end of the text.
    EXPECT_EQ(all.begin()->first, "a");
    EXPECT_EQ(get_server("a")->host, "h2");
    EXPECT_EQ(get_server("a")->port, 2201);
    EXPECT_EQ(_load_all().at("a")["host"], "h2");
    write_text(servers_file(), R"({"a": {"host": "new", "port": "x", "port": 2200}})");
    EXPECT_EQ(get_server("a")->port, 2200);
    // The last value decides even when it is the bad one: an earlier valid port or entry does not
    // rescue the store.
    for (const char* text : {R"({"a": {"port": 22, "port": "x"}})", R"({"a": {"host": "h"}, "a": [1]})"}) {
        SCOPED_TRACE(text);
        write_text(servers_file(), text);
        EXPECT_THROW(list_servers(), InvalidArgument);
        EXPECT_THROW(get_server("a"), InvalidArgument);
    }
    // The reverse case: a bad entry that a later good one replaces is not an error.
    write_text(servers_file(), R"({"a": [1], "a": {"host": "h"}})");
    EXPECT_EQ(list_servers().size(), 1u);
}

TEST_F(Servers, BadEntriesFailTheListingAsAWhole) {
    // Each text pairs a good entry with one bad in a different way. The port `true` must be
    // refused rather than taken as 1, and "twenty" shows that a port given as text has to be a
    // number.
    const std::vector<std::string> cases = {
        R"({"ok": {"host": "h"}, "bad": [1]})",
        R"({"ok": {"host": "h"}, "bad": {"host": "h", "port": "twenty"}})",
        R"({"ok": {"host": "h"}, "bad": {"host": "h", "port": true}})",
        R"({"ok": {"host": "h"}, "bad": {"host": 5}})",
        R"({"ok": {"host": "h"}, "bad": {"host": "h", "cert_deployed": "yes"}})",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        write_text(servers_file(), text);
        EXPECT_THROW(list_servers(), InvalidArgument);
        // Looking up the good entry fails too, so a caller cannot work on without noticing that
        // the store needs mending.
        EXPECT_THROW(get_server("ok"), InvalidArgument);
        // The raw load checks only that the text is a JSON object, so it returns both entries
        // without looking inside them.
        EXPECT_EQ(_load_all().size(), 2u);  // passed through unchanged
    }
}

// The lookups walk the text with their own scanner, the writers build a tree:
// both must agree on what is a usable store.
TEST_F(Servers, LookupAndWholeStoreReadAgreeOnMalformedText) {
    struct Case {
        std::string text;
        bool usable;
    };
    // Limits are tested on both sides. Two objects enclose the nested arrays, so 510 arrays reach
    // level 512 and pass, while 511 reach 513 and fail. A number too large for a double is
    // refused, whether written as 1e400 or as 400 digits; 300 digits still fit, and 1e-400 is
    // accepted although it is too small to represent. The text with a NUL has an explicit length,
    // as the string constructor would otherwise stop at that byte.
    const std::vector<Case> cases = {
        {R"({"a": {"host": "h"}})", true},
        {"  {\"a\" :{\"host\":\"h\",\"x\":[{},[],-0.5e+3,true,null]}}\n\t", true},
        {R"({"a": {"host": "\ud83d\ude00\u00e9\n"}})", true},
        {R"({"a": {"host": "h"}} x)", false},
        {R"({"a": {"host": "h"},})", false},
        {R"({"a": {"host": "h"})", false},
        {R"({"a": {"host": "h\x"}})", false},
        {R"({"a": {"host": "\ud800"}})", false},
        {R"({"a": {"host": "\udc00"}})", false},
        {R"({"a": {"host": "h", "port": 022}})", false},
        {R"({"a": {"host": "h", "port": 1.}})", false},
        {R"({"a": {"host": "h", "x": tru}})", false},
        {"{\"a\": {\"host\": \"a\tb\"}}", false},
        {"{\"a\": {\"host\": \"\xC3\x28\"}}", false},
        {"{\"a\": {\"host\": \"\xED\xA0\x80\"}}", false},
        {"\xEF\xBB\xBF{\"a\": {\"host\": \"h\"}}", false},
        {"", false},
        {"[{\"a\": 1}]", false},
        {"null", false},
        {R"({"a": {"host": "h", "x": 1e400}, "b": {}})", false},
        {R"({"a": {"host": "h", "port": -1e400}})", false},
        {R"({"a": {"host": "h", "x": [1e308, 1e-400, 1E+2]}})", true},
        {R"({"a": {"host": "h", "x": )" + std::string(400, '1') + "}}", false},
        {R"({"a": {"host": "h", "x": )" + std::string(300, '1') + "}}", true},
        {std::string("{\"a\": {\"host\": \"h\"}}\0junk", 24), false},
        {"{\"a\": {\"host\": \"h\", \"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}}", false},
        {"{\"a\": {\"host\": \"h\", \"port\": " + std::string(100000, '[') + std::string(100000, ']') + "}}", false},
        {"{\"a\": {\"host\": \"h\", \"x\": " + std::string(510, '[') + std::string(510, ']') + "}}", true},
        {"{\"a\": {\"host\": \"h\", \"x\": " + std::string(511, '[') + std::string(511, ']') + "}}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write_text(servers_file(), c.text);
        // The raw load answers malformed text with an empty result instead of throwing. Each
        // usable case holds the entry "a", so "not empty" is the same as "accepted" here.
        EXPECT_EQ(!_load_all().empty(), c.usable);
        if (c.usable) {
            EXPECT_TRUE(get_server("a").has_value());
            EXPECT_EQ(list_servers().size(), 1u);
        } else {
            // Damaged, not empty: no reader takes it for a store without profiles.
            EXPECT_THROW(get_server("a"), DamagedFile);
            EXPECT_THROW(list_servers(), DamagedFile);
        }
    }
    write_text(servers_file(), R"({"a": {"host": "\ud83d\ude00\u00e9\n"}})");
    EXPECT_EQ(get_server("a")->host, "\U0001F600\u00e9\n");
    EXPECT_EQ(_load_all().at("a")["host"], "\U0001F600\u00e9\n");
    // A store both readers refuse is moved aside by the next write, never half kept.
    write_text(servers_file(), R"({"a": {"host": "h", "x": 1e400}, "b": {}})");
    add_server({.name = "c", .host = "h"});
    // Only "c" is left: "b" was well formed in itself but is not rescued from the refused text.
    EXPECT_EQ(list_servers().size(), 1u);
}

TEST_F(Servers, ADamagedStoreIsReportedByReadersAndMovedAsideBeforeAWrite) {
    struct Case {
        std::string text;
        std::string damage;
    };
    // Columns count from 1. The second text is 43 characters long and lacks its closing brace, so
    // the error is at column 44, just past the end. It also holds a password, and the exact
    // message comparison below shows that the password is not quoted.
    const std::vector<Case> cases{
        {"{broken", "not valid JSON at line 1, column 2"},
        {"{\"web\": {\"host\": \"h\", \"password\": \"s3cret\"}", "not valid JSON at line 1, column 44"},
        {"[1, 2]", "its top level is not a JSON object"},
        {"\"text\"", "its top level is not a JSON object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        fs::remove_all(config::CONFIG_DIR());
        write_text(servers_file(), c.text);
        const std::string said = "Server profile store " + servers_file().string() + " is damaged (" + c.damage +
                                 "). Mend it by hand; the next change keeps it as servers.json.corrupt-<UTC time> "
                                 "and starts a new one.";
        // All three ways of reading must give the same message. "x" is in none of these texts, yet
        // the answer has to be an exception, since an empty result would claim that the store had
        // been read.
        for (const auto& read : std::vector<std::function<void()>>{
                 [] { get_server("x"); }, [] { list_servers(); }, [] { resolve_server("x"); }}) {
            try {
                read();
                ADD_FAILURE() << "read a damaged store";
            } catch (const DamagedFile& e) {
                EXPECT_EQ(e.what(), said);
            }
        }
        EXPECT_FALSE(remove_server("x"));  // nothing to write: the file stays
        EXPECT_EQ(read_text(servers_file()), c.text);

        // Capturing starts after the reads, so the single warning expected below belongs to the
        // write that moved the file aside.
        LogCapture logs;
        add_server({.name = "web", .host = "h"});
        auto warnings = logs.messages(LogLevel::warning, "quorvane.servers");
        ASSERT_EQ(warnings.size(), 1u);
        std::vector<fs::path> aside;
        for (const auto& e : fs::directory_iterator(config::CONFIG_DIR()))
            if (e.path().filename().string().rfind("servers.json.corrupt-", 0) == 0) aside.push_back(e.path());
        ASSERT_EQ(aside.size(), 1u);
        // The file set aside must hold the damaged text byte for byte, since mending it by hand
        // starts from there.
        EXPECT_EQ(read_text(aside[0]), c.text);
        EXPECT_EQ(warnings[0], servers_file().string() + " was damaged (" + c.damage + "): it is kept as " +
                                   aside[0].string() + ", and a new one is written in its place.");
        EXPECT_EQ(list_servers().size(), 1u);
    }
}

TEST_F(Servers, ReadErrorIsRaisedByWritersNotTakenAsEmpty) {
    // A directory in the file's place: readers see an empty store, writers refuse.
    fs::create_directories(servers_file());
    EXPECT_TRUE(list_servers().empty());
    EXPECT_THROW(add_server({.name = "web", .host = "h"}), SystemFailure);
    EXPECT_THROW(save_sudo_pattern("web", "p"), SystemFailure);
    EXPECT_TRUE(fs::is_directory(servers_file()));
    // The directory has to go before the second half, which needs a real file in this place.
    fs::remove(servers_file());

    // A store this user may not read (tests run as root: check as "nobody").
    add_server({.name = "web", .host = "h"});
    const std::string before = read_text(servers_file());
    fs::permissions(test_home(), fs::perms(0711));
    fs::permissions(config::CONFIG_DIR(), fs::perms(0777));
    // Each return number names the step that failed, and 0 means that the write was refused with
    // EACCES. Unlike damaged text, a store that may not be opened reads as empty here, so the
    // refusal by the writer is what protects the profiles in it.
    const int rc = run_unprivileged([] {
        if (!list_servers().empty() || get_server("web")) return 10;
        try {
            add_server({.name = "db", .host = "h2"});
            return 11;
        } catch (const SystemFailure& e) {
            return e.error_code() == EACCES ? 0 : 12;
        }
    });
    if (rc == -1) GTEST_SKIP() << "needs root to switch to an unprivileged uid";
    EXPECT_EQ(rc, 0);
    // The refused write must not have replaced the store with one that holds just "db".
    EXPECT_EQ(read_text(servers_file()), before);
}

TEST_F(Servers, AddServerReplacesButKeepsLearnedAndCertificateMembers) {
    add_server({.name = "web", .host = "h1", .port = 22, .username = "u", .password = "pw",
                .hostkey_fingerprint = "SHA256:abc", .identity_file = "/id", .agent_forwarding = true});
    EXPECT_TRUE(save_sudo_pattern("web", "(?i)passwort:"));
    EXPECT_TRUE(update_server_cert_info("web", "certificate", "/cert", true));
    // The second add gives few members on purpose. Those the caller owns, such as the password and
    // the identity file, fall back to their defaults, while the learned sudo pattern, the
    // certificate members and agent forwarding are carried over from the stored entry.
    const ServerProfile r = add_server({.name = "web", .host = "h2", .port = 2200, .username = "v"});
    EXPECT_EQ(r.host, "h2");
    EXPECT_FALSE(r.credentials_in_keyring);

    auto p = get_server("web");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->host, "h2");
    EXPECT_EQ(p->port, 2200);
    EXPECT_EQ(p->password, "");
    EXPECT_EQ(p->hostkey_fingerprint, "");  // omitted: the pin is cleared
    EXPECT_EQ(p->identity_file, "");
    EXPECT_EQ(p->sudo_prompt_pattern, "(?i)passwort:");
    EXPECT_EQ(p->auth_mode, "certificate");
    EXPECT_EQ(p->cert_key_path, "/cert");
    EXPECT_TRUE(p->cert_deployed);
    EXPECT_TRUE(p->agent_forwarding);  // only removing the profile clears it
}

TEST_F(Servers, CertInfoAndSudoPatternUpdates) {
    add_server({.name = "web", .host = "h"});
    LogCapture logs;
    EXPECT_TRUE(update_server_cert_info("web", "certificate", "/k", true));
    // An omitted mode and key path mean "leave as they are", but an omitted deployed flag means
    // false and is written. The log line shows the arguments of the call, so it has an empty
    // auth_mode although "certificate" stays stored.
    EXPECT_TRUE(update_server_cert_info("web"));  // name only: marks it not deployed
    auto p = get_server("web");
    EXPECT_EQ(p->auth_mode, "certificate");
    EXPECT_EQ(p->cert_key_path, "/k");
    EXPECT_FALSE(p->cert_deployed);
    // An empty pattern is a valid value that clears the learned one; true says that the profile
    // was found.
    EXPECT_TRUE(save_sudo_pattern("web", ""));
    EXPECT_EQ(logs.messages(LogLevel::info, "quorvane.servers"),
              (std::vector<std::string>{"Updated cert info for 'web': auth_mode=certificate, cert_deployed=True",
                                        "Updated cert info for 'web': auth_mode=, cert_deployed=False",
                                        "Saved learned sudo prompt pattern for 'web': "}));
}

TEST_F(Servers, ResolveFillsSudoPasswordFromLoginPassword) {
    add_server({.name = "a", .host = "h", .port = 22, .username = "u", .password = "pw"});
    add_server({.name = "b", .host = "h", .port = 22, .username = "u", .password = "pw", .sudo_password = "sudo"});
    add_server({.name = "c", .host = "h"});
    EXPECT_EQ(resolve_server("a")->sudo_password, "pw");
    EXPECT_EQ(resolve_server("b")->sudo_password, "sudo");
    // With neither password set there is nothing to fall back on, and the result stays empty
    // rather than failing.
    EXPECT_EQ(resolve_server("c")->sudo_password, "");
    EXPECT_EQ(get_server("a")->sudo_password, "");  // the file is not changed
    // The same from a map read once.
    const ServerMap loaded = list_servers();
    EXPECT_EQ(resolve_server("a", loaded)->sudo_password, "pw");
    EXPECT_EQ(resolve_server("b", loaded)->sudo_password, "sudo");
    EXPECT_FALSE(resolve_server("x", loaded));
}

// The fake credential store, counting what servers asks of it.
class CountingStore : public credentials::FileCredentialStore {
public:
    using FileCredentialStore::FileCredentialStore;
    // The tests read and reset these counters directly to see how often the library turned to the
    // store.
    int available_calls = 0;
    int deletes = 0;
    // Both overrides count and then pass the call on, so the fake behaves exactly as it would
    // without counting.
    bool is_keyring_available() override {
        ++available_calls;
        return FileCredentialStore::is_keyring_available();
    }
    bool delete_secret(const std::string& key) override {
        ++deletes;
        return FileCredentialStore::delete_secret(key);
    }
};

TEST_F(Servers, CredentialStoreKeepsPasswordsOutOfTheFile) {
    auto store = std::make_shared<CountingStore>(test_home() / "creds.json");
    credentials::set_credential_store(store);
    LogCapture logs;

    const ServerProfile r = add_server({.name = "web", .host = "h", .port = 22, .username = "u", .password = "pw",
                                        .store_in_keyring = true});
    EXPECT_TRUE(r.credentials_in_keyring);
    // The returned profile still carries the password, so the caller can connect at once; the copy
    // in the file, checked next, has it blanked.
    EXPECT_EQ(r.password, "pw");
    // One add asks for availability once. This total is compared again at the end, where an add
    // without the keyring must not raise it.
    EXPECT_EQ(store->available_calls, 1);
    const Json entry = _load_all().at("web");
    EXPECT_EQ(entry["password"], "");
    EXPECT_EQ(entry["sudo_password"], "");
    EXPECT_EQ(entry["credentials_in_keyring"], true);
    // The search covers the whole file and includes the quotes, so the password would be found as
    // the value of any member.
    EXPECT_EQ(read_text(servers_file()).find("\"pw\""), std::string::npos);
    EXPECT_EQ(logs.messages(LogLevel::info, "quorvane.servers"),
              std::vector<std::string>{"Server profile 'web' saved (keyring=True)."});

    auto p = resolve_server("web");
    EXPECT_EQ(p->password, "pw");
    EXPECT_EQ(p->sudo_password, "pw");  // none stored: the login password
    EXPECT_EQ(resolve_server("web", list_servers())->password, "pw") << "a loaded map asks the store too";
    // A plain lookup gives the profile as filed and does not fetch secrets; only resolving does
    // that.
    EXPECT_EQ(get_server("web")->password, "");

    // Reset so that the count covers the removal alone. Two deletes are expected although only a
    // login password was given.
    store->deletes = 0;
    EXPECT_TRUE(remove_server("web"));
    EXPECT_EQ(store->deletes, 2);
    EXPECT_FALSE(credentials::retrieve_server_password("web"));

    // not asked for: the store is not consulted
    add_server({.name = "plain", .host = "h", .port = 22, .username = "u", .password = "pw2"});
    EXPECT_EQ(store->available_calls, 1);
    EXPECT_TRUE(remove_server("plain"));
    // The count stays at 2: the flag in the entry is false, so removing the profile does not touch
    // the credential store.
    EXPECT_EQ(store->deletes, 2);
}

TEST_F(Servers, UnavailableOrRefusingStoreKeepsPasswordsInTheFile) {
    auto store = std::make_shared<CountingStore>(test_home() / "creds.json");
    credentials::set_credential_store(store);
    // The first round has no store available; in the second the store is available but refuses to
    // save. Both must end alike, with the passwords kept in the file, the flag false and one
    // warning, since dropping them silently would lose the login.
    for (const bool refuse : {false, true}) {
        SCOPED_TRACE(refuse);
        store->available = refuse;  // unavailable, or available but refusing
        store->refuse_store = refuse;
        LogCapture logs;
        add_server({.name = "web", .host = "h", .port = 22, .username = "u", .password = "pw-not-logged",
                    .sudo_password = "spw", .store_in_keyring = true});
        const Json entry = _load_all().at("web");
        EXPECT_EQ(entry["password"], "pw-not-logged");
        EXPECT_EQ(entry["sudo_password"], "spw");
        EXPECT_EQ(entry["credentials_in_keyring"], false);
        const auto warnings = logs.messages(LogLevel::warning, "quorvane.servers");
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find("plain text"), std::string::npos);
        EXPECT_EQ(warnings[0].find("pw-not-logged"), std::string::npos);  // never the secret itself
        EXPECT_EQ(resolve_server("web")->password, "pw-not-logged");
    }
}

TEST_F(Servers, ReAddingWithoutTheStoreLeavesItsEntriesAlone) {
    auto store = std::make_shared<CountingStore>(test_home() / "creds.json");
    credentials::set_credential_store(store);
    add_server({.name = "web", .host = "h", .port = 22, .username = "u", .password = "pw", .sudo_password = "spw",
                .store_in_keyring = true});
    // The second add gives no password and does not ask for the keyring, so the entry's flag turns
    // false. From then on resolving and removing go by that flag and leave the credential store
    // alone.
    add_server({.name = "web", .host = "h", .port = 22, .username = "u"});
    EXPECT_EQ(_load_all().at("web")["credentials_in_keyring"], false);
    EXPECT_EQ(resolve_server("web")->password, "");
    EXPECT_TRUE(remove_server("web"));
    EXPECT_EQ(store->deletes, 0);
    // The secret saved by the first add is still there after the removal, because the entry no
    // longer pointed to it.
    EXPECT_EQ(credentials::retrieve_server_password("web"), "pw");
}

TEST_F(Servers, MigratesTheSavedConnectionOnce) {
    config::AppConfig cfg;
    ensure_migrated_profile(cfg);  // no host: nothing
    EXPECT_FALSE(fs::exists(servers_file()));

    cfg.connection.host = "legacy";
    cfg.connection.port = 2022;
    cfg.connection.username = "u";
    cfg.connection.password = "pw";
    cfg.connection.hostkey_fingerprint = "SHA256:x";
    // The migration has to get past a damaged store as well: the new profile is expected even
    // though the file held no JSON.
    write_text(servers_file(), "not json");
    LogCapture logs;
    ensure_migrated_profile(cfg);
    auto p = get_server("default");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->host, "legacy");
    EXPECT_EQ(p->port, 2022);
    EXPECT_EQ(p->password, "pw");
    EXPECT_EQ(p->hostkey_fingerprint, "SHA256:x");
    // Only info messages are compared, so a warning about the damaged file does not enter this
    // list.
    EXPECT_EQ(logs.messages(LogLevel::info, "quorvane.servers"),
              (std::vector<std::string>{"Server profile 'default' saved (keyring=False).",
                                        "Created 'default' server profile from migrated connection config."}));

    // A "default" profile already exists, so the changed connection must not overwrite it. Without
    // this rule each start would undo edits made to the profile.
    cfg.connection.host = "other";
    ensure_migrated_profile(cfg);
    EXPECT_EQ(get_server("default")->host, "legacy");

    fs::remove(servers_file());
    // Port 0 stands for "not set" and must become 22, not be stored as it is.
    cfg.connection.port = 0;  // unset
    ensure_migrated_profile(cfg);
    EXPECT_EQ(get_server("default")->port, 22);
}

TEST_F(Servers, RecordDumpAndValidate) {
    ServerProfile p("web", "h");
    p.port = 2222;
    p.agent_forwarding = true;
    const Json dump = p.model_dump();
    std::vector<std::string> keys;
    for (const auto& [k, v] : dump.items()) keys.push_back(k);
    // The dump lists the members in the order in which they are saved, with "name" in front; in
    // the file the name is the key instead.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "host", "port", "username", "password", "sudo_password",
                                              "hostkey_fingerprint", "identity_file", "credentials_in_keyring",
                                              "sudo_prompt_pattern", "auth_mode", "cert_key_path", "cert_deployed",
                                              "agent_forwarding"}));
    EXPECT_EQ(ServerProfile::model_validate(dump), p);
    // Unknown members are ignored and missing ones take their defaults. Name and host have no
    // default, so leaving out either is an error, as the next two checks show.
    EXPECT_EQ(ServerProfile::model_validate(Json{{"name", "x"}, {"host", "y"}, {"other", 1}}), ServerProfile("x", "y"));
    EXPECT_THROW(ServerProfile::model_validate(Json{{"name", "x"}}), InvalidArgument);
    EXPECT_THROW(ServerProfile::model_validate(Json{{"host", "x"}}), InvalidArgument);
}

TEST_F(Servers, ConcurrentWritersInOneProcessLoseNothing) {
    add_server({.name = "shared", .host = "h"});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 10; ++i) {
                add_server({.name = "t" + std::to_string(t) + "-" + std::to_string(i), .host = "h"});
                // Each thread mixes two kinds of change. Both read the file, alter it and write it
                // back, so without a common lock one would overwrite the other's result.
                save_sudo_pattern("shared", "p" + std::to_string(t));
            }
        });
    for (auto& th : threads) th.join();
    // The shared profile plus 4 threads with 10 profiles each makes 41. Which pattern "shared"
    // ends with depends on timing and is not checked.
    EXPECT_EQ(list_servers().size(), 41u);
}

TEST_F(Servers, TwoProcessesAddingAtOnceLoseNoProfile) {
    add_server({.name = "seed", .host = "h"});  // the state directory exists before the race
    // Being constexpr, the count can be used inside the lambda without a capture.
    constexpr int EACH = 40;
    run_in_children(2, [](int c) {
        for (int i = 0; i < EACH; ++i)
            add_server({.name = "p" + std::to_string(c) + "-" + std::to_string(i), .host = "h"});
    });
    // Two children with 40 profiles each, plus the seed, make 81.
    EXPECT_EQ(list_servers().size(), 2u * EACH + 1);
}

TEST_F(Servers, OuterLockSerialisesAWholeLoadAndSave) {
    add_server({.name = "web", .host = "h"});
    {
        // Holding the lock from the load to the save keeps other writers from changing the file in
        // between; their change would be overwritten by the save.
        ServersLock lock;
        auto data = _load_all();
        Json e = data.at("web");
        e["port"] = 2022;
        data.set("web", e);
        // This call takes the same lock itself, so the lock must be recursive for its thread or
        // the test would hang here.
        EXPECT_TRUE(save_sudo_pattern("web", "p"));  // the same thread may go on inside
        // `data` was loaded before the pattern was saved and does not contain it, which is why
        // only the port is checked afterwards.
        _save_all(data);
    }
    EXPECT_EQ(get_server("web")->port, 2022);
}

}  // namespace

TEST_F(Servers, TextThatIsNotUtf8IsRefusedBeforeAnythingIsStored) {
    add_server({.name = "web", .host = "h"});
    const std::string before = read_text(servers_file());
    // One case for each of three members. The bad byte in a name is shown as the text \xff, so the
    // message itself stays valid UTF-8, and for a password just the member is named, not its
    // value.
    const struct {
        std::string name, host, password;
        const char* message;
    } cases[] = {
        {"w\xff", "h", "", "Server profile 'w\\xff': name is not valid UTF-8"},
        {"web", "h\xc3", "", "Server profile 'web': host is not valid UTF-8"},
        {"web", "h", "s3cr\xe9t", "Server profile 'web': password is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        try {
            add_server({.name = c.name, .host = c.host, .port = 22, .username = "u", .password = c.password});
            ADD_FAILURE() << c.message;
        } catch (const InvalidArgument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // Both new names and changes to the existing profile were refused, so the file must be
    // identical to the one before.
    EXPECT_EQ(read_text(servers_file()), before);
}

TEST_F(Servers, OddFilesInTheStoresPlaceAreReadErrors) {
    fs::create_directories(config::CONFIG_DIR());
    ::chmod(config::CONFIG_DIR().c_str(), 0755);
    ASSERT_EQ(::mkfifo(servers_file().c_str(), 0600), 0);
    // Readers see no store; writers refuse rather than wait for a writer to the FIFO.
    EXPECT_TRUE(list_servers().empty());
    EXPECT_FALSE(get_server("a"));
    EXPECT_THROW(add_server({.name = "a", .host = "h"}), SystemFailure);
    fs::remove(servers_file());
    // This device gives zero bytes without end, so a reader that went on to the end of the file
    // would never return.
    fs::create_symlink("/dev/zero", servers_file());
    EXPECT_TRUE(list_servers().empty());
    EXPECT_THROW(add_server({.name = "a", .host = "h"}), SystemFailure);
    fs::remove(servers_file());
    add_server({.name = "a", .host = "h"});
    // Exactly the owner's three permissions are left, that is 0700 instead of the 0755 set above.
    EXPECT_EQ(fs::status(config::CONFIG_DIR()).permissions() & fs::perms::all, fs::perms::owner_all);
}

// --- The store kept between lookups ---------------------------------------

namespace {

// The counter only matters as a difference: tests note it, do some lookups and compare, so reads
// made earlier do not disturb them.
std::uint64_t reads() { return config::test_hooks::stamped_reads(); }

// Joins seconds and nanoseconds into one number, so 5 s and 7 ns become 5000000007. Full precision
// matters because the time is put back later and has to match exactly.
std::int64_t mtime_ns(const fs::path& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
}

void set_mtime_ns(const fs::path& path, std::int64_t ns) {
    // The access time is left alone, and the number is split back into seconds and nanoseconds.
    // Setting times this way still moves the file's change time to now, which is the trace that
    // the kept store can notice.
    const timespec times[2] = {{0, UTIME_OMIT}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// What a lookup gives, or the error it raises, as one text.
std::string lookup(const std::string& name) {
    // Turning every outcome into text lets values and errors be compared in one step. The message
    // of a bad entry is kept because it names the entry at fault, while damage is reduced to a
    // fixed word.
    try {
        const auto p = get_server(name);
        return p ? p->host : "(none)";
    } catch (const InvalidArgument& e) {
        return std::string("error: ") + e.what();
    } catch (const DamagedFile&) {
        return "(damaged)";
    }
}

std::string listing() {
    try {
        // Each pair ends with a space, the last one too, so expected texts do as well; a store
        // without profiles gives an empty text.
        std::string out;
        for (const auto& [name, p] : list_servers()) out += name + "=" + p.host + " ";
        return out;
    } catch (const InvalidArgument& e) {
        return std::string("error: ") + e.what();
    } catch (const DamagedFile&) {
        return "(damaged)";
    }
}

// Makes the next read of the store start afresh whatever was kept: a missing
// file is kept as such, and any file that appears after differs from it.
void forget_store() {
    fs::remove(servers_file());
    list_servers();
}

class KeptStore : public Servers {
protected:
    // As a member it lasts for the whole test body, including the lookups made by helpers.
    quorvane::testing::SettledFiles settled_;
};

}  // namespace

TEST_F(KeptStore, AnUnchangedStoreIsReadOnceAndCallersGetCopies) {
    add_server({.name = "a", .host = "h1", .port = 22, .username = "u", .password = "pw"});
    add_server({.name = "b", .host = "h2"});
    // Taken after both adds, so the count covers lookups alone.
    const std::uint64_t before = reads();
    std::optional<ServerProfile> a = get_server("a");
    ASSERT_TRUE(a);
    a->host = "changed by a caller";
    ServerMap all = list_servers();
    // Changing the returned map must not reach the kept store; the checks below would then see the
    // altered host.
    all.find("b")->host = "changed too";
    EXPECT_EQ(get_server("a")->host, "h1");
    EXPECT_EQ(list_servers().at("b").host, "h2");
    EXPECT_EQ(resolve_server("a")->sudo_password, "pw");
    EXPECT_EQ(get_server("a")->sudo_password, "") << "the resolved copy was filled in, not the kept one";
    EXPECT_FALSE(get_server("c"));
    // Seven lookups of three kinds, one of them for a missing name, cost one read of the file.
    EXPECT_EQ(reads() - before, 1u);
}

// Each change another writer can make is seen at the very next lookup,
// however soon it comes after the lookup that kept the store.
TEST_F(KeptStore, AChangeByAnotherWriterIsSeenAtTheNextLookup) {
    const std::string before = R"({"web": {"host": "h-aaaa"}, "db": {"host": "h-db"}})";
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> change;
        std::string web;      // what get_server("web") gives
        std::string listing;  // what list_servers gives
    };
    // The same text is expected from the lookup of "web" as from the listing: a bad "db" entry
    // fails both.
    const std::string bad_port = "error: Server profile 'db': port must be an integer, not 'x'";
    // The cases remove one clue after another. With equal size and the same file, only times tell
    // the change; with the modification time put back, only the change time does. Those two first
    // wait until a later change time is possible, since a write within the same clock step would
    // look identical. The other cases differ in size, file identity or existence and need no wait.
    const std::vector<Case> cases = {
        {"same size, in place",
         [](const fs::path& p) {
             ASSERT_TRUE(quorvane::testing::wait_for_later_change_time(p));
             write_text(p, R"({"web": {"host": "h-bbbb"}, "db": {"host": "h-db"}})");
         },
         "h-bbbb", "web=h-bbbb db=h-db "},
        {"same size, in place, modification time put back",
         [](const fs::path& p) {
             const std::int64_t old = mtime_ns(p);
             ASSERT_TRUE(quorvane::testing::wait_for_later_change_time(p));
             write_text(p, R"({"web": {"host": "h-cccc"}, "db": {"host": "h-db"}})");
             set_mtime_ns(p, old);
         },
         "h-cccc", "web=h-cccc db=h-db "},
        {"other size, in place, at once",
         [](const fs::path& p) { write_text(p, R"({"web": {"host": "h-d"}})"); }, "h-d", "web=h-d "},
        {"same size, new file renamed over it, at once",
         [](const fs::path& p) {
             quorvane::testing::replace_by_rename(p, R"({"web": {"host": "h-eeee"}, "db": {"host": "h-db"}})");
         },
         "h-eeee", "web=h-eeee db=h-db "},
        {"another process adding a profile",
         [](const fs::path&) {
             run_in_children(1, [](int) { add_server({.name = "new", .host = "h-new"}); });
         },
         "h-aaaa", "web=h-aaaa db=h-db new=h-new "},
        {"removed", [](const fs::path& p) { fs::remove(p); }, "(none)", ""},
        {"damaged", [](const fs::path& p) { write_text(p, R"({"web": {"host": "h-aaaa"})"); }, "(damaged)",
         "(damaged)"},
        {"a bad entry",
         [](const fs::path& p) { write_text(p, R"({"web": {"host": "h-aaaa"}, "db": {"port": "x"}})"); },
         bad_port, bad_port},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, what the previous case left could be kept into the next one.
        forget_store();
        write_text(servers_file(), before);
        ASSERT_EQ(lookup("web"), "h-aaaa");
        const std::uint64_t kept = reads();
        ASSERT_EQ(lookup("web"), "h-aaaa");
        // Guards the test itself: if the second lookup had read the file again, seeing the change
        // would prove nothing about the kept copy.
        ASSERT_EQ(reads(), kept) << "not kept: the change below would not test the kept copy";
        c.change(servers_file());
        EXPECT_EQ(lookup("web"), c.web);
        EXPECT_EQ(listing(), c.listing);
        // The same again, now from what was kept.
        EXPECT_EQ(lookup("web"), c.web);
        EXPECT_EQ(listing(), c.listing);
    }
}

// Whatever this process writes through the library is seen at the next
// lookup, each operation after a lookup that kept the store.
TEST_F(KeptStore, WritesThroughTheLibraryAreSeenAtTheNextLookup) {
    // `write` makes one change through the library and `check` looks for its effect. They are
    // separate so that the loop can make sure a lookup kept the old state first.
    struct Case {
        const char* what;
        std::function<void()> write;
        std::function<void()> check;
    };
    const std::vector<Case> cases = {
        {"add_server replacing a profile", [] { add_server({.name = "web", .host = "h-2"}); },
         [] { EXPECT_EQ(get_server("web")->host, "h-2"); }},
        {"add_server adding one", [] { add_server({.name = "db", .host = "h-db"}); },
         [] { EXPECT_EQ(list_servers().size(), 2u); }},
        {"save_sudo_pattern", [] { EXPECT_TRUE(save_sudo_pattern("web", "Pass:")); },
         [] { EXPECT_EQ(get_server("web")->sudo_prompt_pattern, "Pass:"); }},
        {"update_server_cert_info", [] { EXPECT_TRUE(update_server_cert_info("web", "certificate", "/k", true)); },
         [] {
             EXPECT_EQ(get_server("web")->cert_key_path, "/k");
             EXPECT_TRUE(get_server("web")->cert_deployed);
         }},
        {"clear_cert_key_paths",
         [] {
             update_server_cert_info("web", "certificate", "/gone");
             // The path was set just before, so this lookup makes the store be kept with "/gone"
             // in it; otherwise the clearing would not be tested against a kept copy.
             get_server("web");
             EXPECT_EQ(clear_cert_key_paths({"/gone"}), std::vector<std::string>{"web"});
         },
         [] { EXPECT_EQ(get_server("web")->cert_key_path, ""); }},
        {"remove_server", [] { EXPECT_TRUE(remove_server("web")); }, [] { EXPECT_FALSE(get_server("web")); }},
        {"save_profile_entries",
         [] {
             ProfileEntries entries = load_profile_entries();
             // The pointer leads to the stored JSON value itself, so the assignment changes the
             // entry inside `entries`, which is then saved as a whole.
             entries.find("web")->operator[]("host") = "h-3";
             save_profile_entries(entries);
         },
         [] { EXPECT_EQ(get_server("web")->host, "h-3"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        forget_store();
        // The lookup after this add puts "h-1" into the kept store, so an answer that was not
        // refreshed would fail each check.
        add_server({.name = "web", .host = "h-1"});
        ASSERT_EQ(get_server("web")->host, "h-1");
        c.write();
        c.check();
    }
}

// The kept store gives what a fresh read gives, including which entry counts
// when a name repeats and which error a bad entry raises.
TEST_F(KeptStore, KeptAndFreshReadsAgree) {
    // Besides good entries, the texts cover a repeated name, a repeated port whose last value is
    // bad, a good entry overruled by a bad one, trailing text, a list at the top and an empty
    // store.
    const std::vector<std::string> texts = {
        R"({"a": {"host": "h1", "port": "2222"}, "b": {"host": "h2", "username": null}})",
        R"({"a": {"host": "old"}, "b": {"host": "b"}, "a": {"host": "new", "port": 2201}})",
        R"({"a": {"port": 22, "port": "x"}})",
        R"({"b": {"host": "h"}, "a": {"host": "h"}, "b": [1]})",
        R"({"a": {"host": "h"}} x)",
        R"([{"a": 1}])",
        R"({})",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        std::vector<std::string> fresh;
        {
            // With a margin of one hour a file just written does not count as settled, so each
            // lookup in this block reads it afresh. The block ends before the second half, which
            // depends on keeping.
            const quorvane::testing::SettleMargin nothing_kept(std::chrono::hours(1));
            write_text(servers_file(), text);
            fresh = {lookup("a"), lookup("b"), lookup("z"), listing()};
        }
        forget_store();
        write_text(servers_file(), text);
        const std::vector<std::string> first = {lookup("a"), lookup("b"), lookup("z"), listing()};
        const std::uint64_t kept = reads();
        const std::vector<std::string> again = {lookup("a"), lookup("b"), lookup("z"), listing()};
        EXPECT_EQ(first, fresh);
        EXPECT_EQ(again, fresh);
        // The second round caused no read at all, so errors, damage and missing names are answered
        // from the kept result just like profiles.
        EXPECT_EQ(reads(), kept);
    }
}

// Secrets stay in the credential store: each resolve asks it again, while the
// profile itself comes from what was kept.
TEST_F(KeptStore, TheCredentialStoreIsAskedAtEveryResolve) {
    credentials::set_credential_store(std::make_shared<CountingStore>(test_home() / "creds.json"));
    add_server({.name = "web", .host = "h", .port = 22, .username = "u", .password = "pw-1", .store_in_keyring = true});
    EXPECT_EQ(resolve_server("web")->password, "pw-1");
    const std::uint64_t kept = reads();
    // The secret is changed behind the profile's back: servers.json stays as it is, so nothing
    // tells the kept store to refresh. No sudo password is given, which is why the new login
    // password is expected for both.
    ASSERT_TRUE(credentials::store_server_credentials("web", "pw-2", std::nullopt));
    const auto resolved = resolve_server("web");
    EXPECT_EQ(resolved->password, "pw-2");
    EXPECT_EQ(resolved->sudo_password, "pw-2");
    // The new password arrived without another read of the file, so it cannot have come from a
    // refreshed profile.
    EXPECT_EQ(reads(), kept);
}
