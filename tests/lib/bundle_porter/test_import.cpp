#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "porter_fixture.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/base/log.hpp"
#include "quorvane/base/process.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/fleet_sets/fleet_sets.hpp"
#include "quorvane/inventory/servers.hpp"
#include "unprivileged.hpp"

using namespace quorvane;
using namespace quorvane::testing;

namespace {

using Import = PorterTest;

Json servers_doc(std::size_t count) {
    Json doc = header();
    Json servers = Json::object();
    auto& m = servers.get_ref<Json::object_t&>();
    for (std::size_t i = 0; i < count; ++i) m.emplace_back("s" + std::to_string(i), Json{{"host", "h"}});
    doc["servers"] = std::move(servers);
    return doc;
}

Json map_of(std::size_t count, const Json& value) {
    Json out = Json::object();
    auto& m = out.get_ref<Json::object_t&>();
    for (std::size_t i = 0; i < count; ++i) m.emplace_back("k" + std::to_string(i) + ".json", value);
    return out;
}

// A valid document of exactly `bytes` bytes.
std::string doc_of_size(std::size_t bytes) {
    const std::string head = R"({"__format": "quorvane_state", "__version": 2, "config": {"pad": ")";
    const std::string tail = "\"}}";
    return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
}

// Holds an exclusive flock on state.lock in a child process until released.
class LockHolder {
public:
    LockHolder() {
        ensure_directory(config::CONFIG_DIR());
        int ready[2];
        if (::pipe(ready) != 0 || ::pipe(release_) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open((config::CONFIG_DIR() / "state.lock").c_str(), O_RDWR | O_CREAT, 0600);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
            char c = 1;
            if (::write(ready[1], &c, 1) != 1) ::_exit(1);
            ::read(release_[0], &c, 1);  // until the parent writes or goes away
            ::_exit(0);
        }
        char c;
        ::close(ready[1]);
        ::read(ready[0], &c, 1);
        ::close(ready[0]);
    }
    void release() {
        if (pid_ <= 0) return;
        char c = 1;
        ::write(release_[1], &c, 1);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    ~LockHolder() { release(); }

private:
    pid_t pid_ = -1;
    int release_[2];
};

}  // namespace

TEST_F(Import, FileLevelRefusalsAsOneTable) {
    struct Case {
        const char* what;
        std::string content;  // written as the state file
        std::string error;
        Components components = {};
        bool error_is_prefix = false;  // the rest of the text is the JSON reader's
    };
    const std::string path = doc_path().string();
    const Case cases[] = {
        {"invalid UTF-8", "{\"a\": \"\xc3\x28\"}", "State file is not valid UTF-8: invalid byte 0xc3 at offset 7"},
        {"byte-order mark", "\xEF\xBB\xBF{}", "Cannot read state file: ", {}, true},
        {"syntax", "{\"__format\": }", "Cannot read state file: Expecting value: line 1 column 14 (char 13)"},
        {"too deep", "{\"servers\": " + std::string(17, '[') + std::string(17, ']') + "}",
         "State file JSON nesting exceeds maximum depth (16)"},
        {"array", "[]", "State file has invalid structure: Input should be a valid dictionary"},
        {"extra key", R"({"__format": "quorvane_state", "__version": 2, "more": 1})",
         "State file has invalid structure: 'more': Extra inputs are not permitted"},
        {"servers as a list", R"({"servers": []})",
         "State file has invalid structure: servers: Input should be a valid dictionary"},
        {"no format", R"({"__version": 2})", "Not a valid Quorvane state backup file"},
        {"no version", R"({"__format": "quorvane_state"})",
         "State file version 0 is not supported. Re-export with the current version of quorvadm to produce a "
         "v2-format file."},
        {"older", R"({"__format": "quorvane_state", "__version": 1})",
         "State file version 1 is not supported. Re-export with the current version of quorvadm to produce a "
         "v2-format file."},
        {"newer", R"({"format": "quorvane_state", "version": 3})", "State file version 3 is newer than supported (2)"},
        {"10001 servers", to_pretty_json(servers_doc(10001)), "Too many servers in state file: 10001 (max 10000)"},
        {"1001 groups", R"({"groups": )" + to_pretty_json(map_of(1001, Json::array())) + "}",
         "Too many groups in state file: 1001 (max 1000)"},
        {"1001 policies without the engine", R"({"policies": )" + to_pretty_json(map_of(1001, Json::object())) + "}",
         "Too many policies in state file: 1001 (max 1000)", Components{.policies_travel = false}},
    };
    for (const auto& c : cases) {
        write_text(doc_path(), c.content);
        const std::string got = import_error(doc_path(), {}, c.components);
        if (c.error_is_prefix)
            EXPECT_EQ(got.rfind(c.error, 0), 0u) << c.what << ": " << got;
        else
            EXPECT_EQ(got, c.error) << c.what;
        EXPECT_FALSE(fs::exists(config::CONFIG_DIR())) << c.what;
    }
    EXPECT_EQ(import_error(work_dir() / "missing.json"),
              "Cannot access state file: No such file or directory: '" + (work_dir() / "missing.json").string() + "'");
    EXPECT_EQ(import_error(work_dir()), "Cannot read state file: Is a directory: '" + work_dir().string() + "'");
}

TEST_F(Import, FileSizeLimitHoldsOnTheBytesReadFromAnyKindOfFile) {
    constexpr std::size_t N = MAX_STATE_FILE_BYTES;
    const std::string too_large = "State file too large: 16777217 bytes (max 16777216)";
    const std::string read_too_large = "State file too large: more than 16777216 bytes (max 16777216)";
    struct Case {
        std::size_t bytes;
        bool fifo;
        std::string error;
    };
    const Case cases[] = {
        {N, false, ""},
        {N + 1, false, too_large},
        {N, true, ""},
        {N + 1, true, read_too_large},
    };
    for (const auto& c : cases) {
        fs::remove(doc_path());
        const std::string text = doc_of_size(c.bytes);
        ASSERT_EQ(text.size(), c.bytes);
        std::thread writer;
        if (c.fifo) {
            ASSERT_EQ(::mkfifo(doc_path().c_str(), 0600), 0);
            // A read-write end keeps a writer present from the start, so the
            // reader never sees an early end.
            const int fd = ::open(doc_path().c_str(), O_RDWR);
            ASSERT_GE(fd, 0);
            writer = std::thread([fd, text] {
                std::string_view rest = text;
                while (!rest.empty()) {
                    const ssize_t n = ::write(fd, rest.data(), rest.size());
                    if (n <= 0) break;
                    rest.remove_prefix(static_cast<std::size_t>(n));
                }
                ::close(fd);
            });
        } else {
            write_text(doc_path(), text);
        }
        EXPECT_EQ(import_error(doc_path(), {.dry_run = true}), c.error) << c.bytes << (c.fifo ? " fifo" : " file");
        if (writer.joinable()) writer.join();
    }
    EXPECT_EQ(import_error("/dev/zero"), read_too_large);
}

TEST_F(Import, ARunningDaemonRefusesEvenADryRunUnlessForced) {
    write_doc(header());
    write_text(config::RUNMARK_FILE(), std::to_string(::getpid()));
    const std::string refusal =
        "Stop the daemon before importing state: quorvadm stop-daemon. Use --force-while-daemon-running to override "
        "(not recommended).";
    EXPECT_EQ(import_error(work_dir() / "missing.json"), refusal);
    EXPECT_EQ(import_error(doc_path(), {.dry_run = true}), refusal);
    EXPECT_EQ(import_error(doc_path(), {.force_while_daemon_running = true}), "");
}

TEST_F(Import, ServerEntriesAreValidatedOneByOne) {
    inventory::add_server({.name = "old", .host = "h0"});
    Json doc = header();
    doc["servers"] = Json::parse(R"({
        "old": {"host": "h1", "password": "x"},
        "plain": 7,
        "empty": {},
        "full": {"host": "h2", "port": 2200, "username": "u", "hostkey_fingerprint": "SHA256:x",
                 "identity_file": "/k", "agent_forwarding": true},
        "leaky": {"host": "h3", "password": "pw"},
        "badport": {"port": 0},
        "renamed": {"name": "other", "host": "h4"},
        "unnamed": {"name": "", "host": "h5"}
    })");
    write_doc(doc);
    const ImportResult r = import_state(doc_path());
    EXPECT_EQ(r.servers_imported, 5);
    EXPECT_EQ(r.servers_skipped, 3);
    EXPECT_EQ(r.warnings, (std::vector<std::string>{
                              "Server 'old' already exists (use --overwrite to replace)",
                              "Server 'leaky' skipped: invalid data — 'password': Extra inputs are not permitted",
                              "Server 'badport' skipped: invalid data — port: Input should be greater than or equal to 1",
                          }));
    std::vector<std::string> names;
    for (const auto& [n, p] : inventory::list_servers()) names.push_back(n);
    EXPECT_EQ(names, (std::vector<std::string>{"old", "plain", "empty", "full", "other", "unnamed"}));
    EXPECT_EQ(inventory::get_server("old")->host, "h0");
    EXPECT_EQ(inventory::get_server("plain")->port, 22);
    const auto full = inventory::get_server("full");
    EXPECT_EQ(full->port, 2200);
    EXPECT_TRUE(full->agent_forwarding);
    EXPECT_EQ(full->hostkey_fingerprint, "SHA256:x");
    EXPECT_EQ(inventory::get_server("unnamed")->host, "h5");
}

TEST_F(Import, ExistenceIsJudgedByTheNameTheProfileWillBeStoredUnder) {
    inventory::add_server({.name = "b", .host = "original", .port = 22, .username = "u", .password = "pw"});
    Json doc = header();
    doc["servers"] = Json::parse(R"({"a": {"name": "b", "host": "intruder"}})");
    write_doc(doc);
    ImportResult r = import_state(doc_path());
    EXPECT_EQ(r.servers_imported, 0);
    EXPECT_EQ(r.servers_skipped, 1);
    EXPECT_EQ(r.warnings, std::vector<std::string>{"Server 'b' already exists (use --overwrite to replace)"});
    EXPECT_EQ(inventory::get_server("b")->host, "original");
    EXPECT_FALSE(inventory::get_server("a"));

    r = import_state(doc_path(), {.overwrite = true});
    EXPECT_EQ(r.servers_imported, 1);
    EXPECT_EQ(inventory::get_server("b")->host, "intruder");
}

TEST_F(Import, OverwriteBlanksCredentialsAndKeepsWhatWasLearned) {
    inventory::add_server({.name = "web", .host = "h", .port = 22, .username = "u", .password = "pw",
                           .sudo_password = "spw"});
    inventory::save_sudo_pattern("web", "Passwort:");
    inventory::update_server_cert_info("web", "certificate", "/cert", true);
    Json doc = header();
    doc["servers"] = Json::parse(R"({"web": {"host": "new"}, "fresh": {"host": "f"}})");
    write_doc(doc);
    import_state(doc_path(), {.overwrite = true});
    const auto store = inventory::load_profile_entries();
    EXPECT_EQ(store.at("web").dump(),
              R"({"host":"new","port":22,"username":"","password":"","sudo_password":"","hostkey_fingerprint":"",)"
              R"("identity_file":"","credentials_in_keyring":false,"sudo_prompt_pattern":"Passwort:",)"
              R"("auth_mode":"certificate","cert_key_path":"/cert","cert_deployed":true,"agent_forwarding":false})");
    EXPECT_EQ(store.at("fresh").dump(),
              R"({"host":"f","port":22,"username":"","password":"","sudo_password":"","hostkey_fingerprint":"",)"
              R"("identity_file":"","credentials_in_keyring":false,"sudo_prompt_pattern":"","auth_mode":"",)"
              R"("cert_key_path":"","cert_deployed":false,"agent_forwarding":false})");
}

TEST_F(Import, WarningsStopAtTheCapButCaNotesAreAlwaysAdded) {
    inventory::ProfileEntries all;
    for (int i = 0; i < 150; ++i) all.set("s" + std::to_string(i), Json{{"host", "h"}});
    inventory::save_profile_entries(all);
    Json doc = servers_doc(150);
    doc["ca_public_key"] = CA_KEY;
    write_doc(doc);
    ImportResult r = import_state(doc_path(), {.dry_run = true});
    EXPECT_EQ(r.servers_skipped, 150);
    ASSERT_EQ(r.warnings.size(), 101u);
    EXPECT_EQ(r.warnings[99], "Server 's99' already exists (use --overwrite to replace)");
    EXPECT_EQ(r.warnings[100],
              "State file contains a CA public key; use --import-ca to install it (overwrites current CA)");

    // 99 warnings leave room for exactly one more.
    inventory::ProfileEntries fewer;
    for (int i = 0; i < 99; ++i) fewer.set("s" + std::to_string(i), Json{{"host", "h"}});
    inventory::save_profile_entries(fewer);
    doc["ca_public_key"] = "not a key";
    write_doc(doc);
    r = import_state(doc_path(), {.dry_run = true, .import_ca = true});
    ASSERT_EQ(r.warnings.size(), 100u);
    EXPECT_EQ(r.warnings.back().rfind("CA public key has invalid format", 0), 0u);
}

TEST_F(Import, GroupsExistingInvalidAndReplaced) {
    fleet_sets::add_to_group("web", {"a"});
    fleet_sets::default_store().add_group("empty", {});
    Json doc = header();
    doc["groups"] = Json::parse(R"({"web": ["x"], "empty": ["y"], "bad": {"a": 1}, "new": [1, null, "z"]})");
    write_doc(doc);
    ImportResult r = import_state(doc_path());
    EXPECT_EQ(r.groups_imported, 1);
    EXPECT_EQ(r.warnings, (std::vector<std::string>{
                              "Group 'web' already exists (use --overwrite to replace)",
                              "Group 'empty' already exists (use --overwrite to replace)",
                              "Group 'bad' skipped: invalid data — group members must be a list",
                          }));
    EXPECT_EQ(fleet_sets::get_group("new"), (fleet_sets::Members{"1", "None", "z"}));
    r = import_state(doc_path(), {.overwrite = true});
    EXPECT_EQ(r.groups_imported, 3);
    EXPECT_EQ(fleet_sets::get_group("web"), fleet_sets::Members{"x"});
}

TEST_F(Import, ProfileAndGroupNamesThatTheCommandsRefuseAreSkippedWithAWarning) {
    Json doc = header();
    Json servers = Json::object();
    Json groups = Json::object();
    const std::string bad[] = {"a \x1b[2J \n b", "../../evil", "", "sp ace", std::string(65, 'n'), "w\xc3\xa9" "b"};
    for (const auto& name : bad) {
        servers[name] = Json{{"host", "h"}};
        groups[name] = Json::array({"x"});
    }
    servers["ok"] = Json{{"host", "h"}};
    servers["good-key"] = Json{{"name", "bad\nname"}, {"host", "h"}};  // the stored name decides
    servers["bad\tkey"] = Json{{"name", "renamed.ok"}, {"host", "h"}};
    groups["ok_group"] = Json::array({"ok"});
    doc["servers"] = servers;
    doc["groups"] = groups;
    write_doc(doc);

    for (const bool dry_run : {true, false}) {
        const ImportResult r = import_state(doc_path(), {.dry_run = dry_run});
        EXPECT_EQ(r.servers_imported, 2);
        EXPECT_EQ(r.servers_skipped, 7);
        EXPECT_EQ(r.groups_imported, 1);
        ASSERT_EQ(r.warnings.size(), 13u);
        EXPECT_EQ(r.warnings[0],
                  "Server 'a \x1b[2J \n b' skipped: invalid name — profile name must match [A-Za-z0-9_.-]{1,64}");
        EXPECT_EQ(r.warnings[1],
                  "Server '../../evil' skipped: invalid name — profile name must match [A-Za-z0-9_.-]{1,64}");
        EXPECT_EQ(r.warnings[6], "Server 'good-key' skipped: invalid name — profile name must match "
                                 "[A-Za-z0-9_.-]{1,64} (name 'bad\nname')");
        EXPECT_EQ(r.warnings[7],
                  "Group 'a \x1b[2J \n b' skipped: invalid name — group name must match [A-Za-z0-9_.-]{1,64}");
        EXPECT_EQ(r.warnings[9], "Group '' skipped: invalid name — group name must match [A-Za-z0-9_.-]{1,64}");
    }
    std::vector<std::string> names;
    for (const auto& [n, p] : inventory::list_servers()) names.push_back(n);
    EXPECT_EQ(names, (std::vector<std::string>{"ok", "renamed.ok"}));
    std::vector<std::string> group_names;
    for (const auto& [n, m] : fleet_sets::list_groups()) group_names.push_back(n);
    EXPECT_EQ(group_names, std::vector<std::string>{"ok_group"});
}

TEST_F(Import, PolicyNamesAndContentsAsOneTable) {
    const fs::path dir = policies_dir();
    fs::create_directories(dir);
    fs::create_directories(work_dir() / "outside");
    write_text(dir / "taken.json", "{\"old\": 1}\n");
    fs::create_symlink(work_dir() / "outside" / "t.json", dir / "out-link.json");
    fs::create_symlink(dir / "taken.json", dir / "in-link.json");
    struct Case {
        std::string name;
        Json content;
        std::string warning;  // empty: imported
    };
    const std::string big(65536 - 9, 'x');  // {"k": "..."} takes 9 more
    const Case cases[] = {
        {"ok.json", Json{{"ü", {1, 2.5}}, {"a", nullptr}}, ""},
        {"max.json", Json{{"k", big}}, ""},
        {"over.json", Json{{"k", big + "x"}}, "Policy 'over.json' skipped: content exceeds size limit"},
        {".json", Json::object(), "Policy filename rejected (unsafe): '.json'"},
        {"a.JSON", Json::object(), "Policy filename rejected (unsafe): 'a.JSON'"},
        {"a.json\n", Json::object(), "Policy filename rejected (unsafe): 'a.json\\n'"},
        {"../x.json", Json::object(), "Policy filename rejected (unsafe): '../x.json'"},
        {"..json", Json::object(), "Policy filename rejected (hidden file): '..json'"},
        {"out-link.json", Json::object(), "Policy filename escapes policy directory: 'out-link.json'"},
        {"in-link.json", Json::object(), "Policy 'in-link.json' already exists (use --overwrite to replace)"},
        {"taken.json", Json::object(), "Policy 'taken.json' already exists (use --overwrite to replace)"},
        {"list.json", Json::array(), "Policy 'list.json' skipped: content must be a JSON object"},
        {"nan.json", Json{{"v", std::nan("")}},
         "Policy 'nan.json' skipped: invalid content — Out of range float values are not JSON compliant"},
    };
    Json doc = header();
    doc["policies"] = Json::object();
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        doc["policies"].get_ref<Json::object_t&>().emplace_back(c.name, c.content);
        if (!c.warning.empty()) expected.push_back(c.warning);
    }
    write_doc(doc);
    const ImportResult r = import_state(doc_path());
    EXPECT_EQ(r.policies_imported, 2);
    EXPECT_EQ(r.warnings, expected);
    EXPECT_EQ(read_text(dir / "ok.json"), "{\"ü\": [1, 2.5], \"a\": null}\n");
    EXPECT_EQ(read_text(dir / "max.json").size(), 65536u + 1);
    EXPECT_EQ(mode_of(dir / "ok.json"), 0600u);
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_FALSE(fs::exists(work_dir() / "outside" / "t.json"));

    // With overwrite, a link to a file inside is replaced by a plain file; its target stays.
    Json again = header();
    again["policies"] = Json{{"in-link.json", {{"new", true}}}};
    write_doc(again);
    EXPECT_EQ(import_state(doc_path(), {.overwrite = true}).policies_imported, 1);
    EXPECT_FALSE(fs::is_symlink(dir / "in-link.json"));
    EXPECT_EQ(read_text(dir / "in-link.json"), "{\"new\": true}\n");
    EXPECT_EQ(read_text(dir / "taken.json"), "{\"old\": 1}\n");
}

TEST_F(Import, PoliciesGoWhereTheExportReadsThemAndNowhereWithoutTheEngine) {
    const fs::path custom = work_dir() / "my-policies";
    write_text(config::CONFIG_FILE(), to_pretty_json(Json{{"policy_dir", custom.string()}}));
    Json doc = header();
    doc["policies"] = Json{{"p.json", {{"a", 1}}}};
    write_doc(doc);

    ImportResult r = import_state(doc_path(), {}, Components{.policies_travel = false});
    EXPECT_EQ(r.policies_imported, 0);
    EXPECT_TRUE(r.warnings.empty());
    EXPECT_FALSE(fs::exists(custom));

    r = import_state(doc_path());
    EXPECT_EQ(r.policies_imported, 1);
    EXPECT_EQ(read_text(custom / "p.json"), "{\"a\": 1}\n");
    EXPECT_FALSE(fs::exists(policies_dir()));
    const auto exported = export_state(work_dir() / "out.json");
    EXPECT_EQ(exported.policy_count, 1);
}

TEST_F(Import, CaKeyChecksAsOneTable) {
    const std::string body(8192 - 12, 'A');  // "ssh-ed25519 " takes 12 bytes
    struct Case {
        const char* what;
        std::string key;
        std::string warning;  // empty: accepted
    };
    const std::string invalid =
        "CA public key has invalid format — skipped (expected: ssh-ed25519/ssh-rsa/ecdsa-sha2-nistp256/384/521 or their "
        "sk- forms <base64> [comment])";
    const Case cases[] = {
        {"plain", CA_KEY, ""},
        {"blanks around", "  \n" + CA_KEY + "\n", ""},
        {"tab as separator", "ssh-rsa\tAAAA\tcomment", ""},
        {"tab in comment", "ssh-rsa AAAA a\tb", invalid},
        {"ecdsa with curve", "ssh-ecdsa-nistp256 AAAA", ""},
        {"ecdsa P-256", "ecdsa-sha2-nistp256 AAAA", ""},
        {"ecdsa P-384", "ecdsa-sha2-nistp384 AAAA", ""},
        {"ecdsa P-521", "ecdsa-sha2-nistp521 AAAA", ""},
        {"ecdsa of a curve ssh-keygen does not make", "ecdsa-sha2-nistp192 AAAA", invalid},
        {"security-key ed25519", "sk-ssh-ed25519@openssh.com AAAA", ""},
        {"security-key ecdsa", "sk-ecdsa-sha2-nistp256@openssh.com AAAA", ""},
        {"a certificate, not a key", "ssh-ed25519-cert-v01@openssh.com AAAA", invalid},
        {"8192 bytes", "ssh-ed25519 " + body, ""},
        {"8193 bytes", "ssh-ed25519 " + body + "A", "CA public key exceeds size limit — skipped"},
        {"comment of 256", "ssh-rsa AAAA " + std::string(256, 'c'), ""},
        {"comment of 257", "ssh-rsa AAAA " + std::string(257, 'c'), invalid},
        {"second key line", CA_KEY + "\nssh-rsa BBBB planted", invalid},
        {"carriage return", "ssh-rsa AAAA a\rb", invalid},
        {"line break as separator", "ssh-rsa\nAAAA", invalid},
        {"vertical tab", "ssh-rsa AAAA a\x0b" "b", invalid},
        {"escape", "ssh-rsa AAAA a\x1b[2Jb", invalid},
        {"delete", "ssh-rsa AAAA a\x7f" "b", invalid},
        {"next line", "ssh-rsa AAAA a\xc2\x85" "b", invalid},
        {"blank only", "   ", invalid},
        {"DSA, which sshd takes as no CA", "ssh-dss AAAA", invalid},
    };
    for (const auto& c : cases) {
        Json doc = header();
        doc["ca_public_key"] = c.key;
        write_doc(doc);
        const ImportResult r = import_state(doc_path(), {.dry_run = true, .import_ca = true});
        EXPECT_EQ(r.ca_imported, c.warning.empty()) << c.what;
        EXPECT_EQ(r.warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning})
            << c.what;
    }
    EXPECT_FALSE(fs::exists(config::CONFIG_DIR()));
}

TEST_F(Import, CaKeyIsInstalledAfterItsPredecessorIsCopiedToTheBackup) {
    Json doc = header();
    doc["ca_public_key"] = CA_KEY + "\n";
    write_doc(doc);
    const std::string new_print = sha256_of_text(CA_KEY);

    ImportResult r = import_state(doc_path(), {.import_ca = true});
    EXPECT_TRUE(r.ca_imported);
    EXPECT_EQ(r.warnings, std::vector<std::string>{"CA public key installed. SHA256[0:16]: " + new_print});
    EXPECT_EQ(read_text(config::CA_PUB_FILE()), CA_KEY + "\n");
    EXPECT_EQ(mode_of(config::CA_PUB_FILE()), 0600u);
    EXPECT_EQ(mode_of(config::CA_DIR()), 0700u);
    const fs::path backup = config::CA_PUB_FILE().string() + ".bak";
    EXPECT_FALSE(fs::exists(backup));

    // Replacing an empty key: the old print is that of empty text.
    write_text(config::CA_PUB_FILE(), "");
    r = import_state(doc_path(), {.import_ca = true});
    EXPECT_EQ(r.warnings, std::vector<std::string>{"CA public key replaced. Old SHA256[0:16]: " + sha256_of_text("") +
                                                   "  New SHA256[0:16]: " + new_print});
    EXPECT_EQ(read_text(backup), "");

    // The same key again: equal prints, the previous file kept as the backup.
    r = import_state(doc_path(), {.import_ca = true});
    EXPECT_EQ(r.warnings.back(), "CA public key replaced. Old SHA256[0:16]: " + new_print +
                                     "  New SHA256[0:16]: " + new_print);
    EXPECT_EQ(read_text(backup), CA_KEY + "\n");
    EXPECT_EQ(mode_of(backup), 0600u);

    // Without --import-ca only the note.
    r = import_state(doc_path());
    EXPECT_FALSE(r.ca_imported);
    EXPECT_EQ(r.warnings,
              std::vector<std::string>{
                  "State file contains a CA public key; use --import-ca to install it (overwrites current CA)"});
}

// A key pair made by the real ssh-keygen; its public line without the comment.
std::string make_key_pair(const fs::path& key, const std::string& type, const std::string& passphrase = "",
                          const std::string& bits = "") {
    fs::create_directories(key.parent_path());
    std::vector<std::string> argv{"ssh-keygen", "-q", "-t", type, "-f", key.string(), "-N", passphrase, "-C", "made here"};
    if (!bits.empty()) argv.insert(argv.end(), {"-b", bits});
    const ProcessResult r = run_process(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string line = read_text(key.string() + ".pub");
    return line.substr(0, line.find(" made here"));
}

// ca sign signs with the local private key; a public key of another pair
// beside it would be deployed to servers that then refuse every certificate.
TEST_F(Import, ACaKeyOfAnotherPairThanTheLocalPrivateKeyIsNeverInstalled) {
    const std::string local = make_key_pair(config::CA_KEY_FILE(), "ed25519");
    const std::string local_file = read_text(config::CA_PUB_FILE());
    const std::string foreign = make_key_pair(work_dir() / "other_ca", "ed25519");
    const std::string conflict =
        "CA public key not installed: it does not belong to the local CA private key " +
        config::CA_KEY_FILE().string() +
        ", which signs every certificate here, so servers given the imported key would refuse them. To use the "
        "imported CA, put its private key at " + config::CA_KEY_FILE().string() + " and import again.";
    Json doc = header();
    doc["ca_public_key"] = foreign + " exported elsewhere";
    write_doc(doc);
    for (const ImportOptions& options : {ImportOptions{.import_ca = true}, ImportOptions{.dry_run = true, .import_ca = true},
                                         ImportOptions{}}) {
        const ImportResult r = import_state(doc_path(), options);
        EXPECT_FALSE(r.ca_imported);
        // Without --import-ca the hint to use it would mislead: the same reason.
        EXPECT_EQ(r.warnings, std::vector<std::string>{conflict});
        EXPECT_EQ(read_text(config::CA_PUB_FILE()), local_file);
        EXPECT_FALSE(fs::exists(config::CA_PUB_FILE().string() + ".bak"));
    }

    // The local pair's own public key, under another comment, may go in.
    doc["ca_public_key"] = local + " restored";
    write_doc(doc);
    ImportResult r = import_state(doc_path());
    EXPECT_EQ(r.warnings, std::vector<std::string>{
                              "State file contains a CA public key; use --import-ca to install it (overwrites current CA)"});
    r = import_state(doc_path(), {.import_ca = true});
    EXPECT_TRUE(r.ca_imported);
    EXPECT_EQ(read_text(config::CA_PUB_FILE()), local + " restored\n");

    // Other key types and a private key under a passphrase are read alike.
    for (const auto& [type, passphrase] : {std::pair{"rsa", ""}, std::pair{"ed25519", "secret words"}}) {
        fs::remove(config::CA_KEY_FILE());
        const std::string mine = make_key_pair(config::CA_KEY_FILE(), type, passphrase);
        doc["ca_public_key"] = mine;
        write_doc(doc);
        EXPECT_TRUE(import_state(doc_path(), {.import_ca = true}).ca_imported) << type;
        doc["ca_public_key"] = foreign;
        write_doc(doc);
        EXPECT_FALSE(import_state(doc_path(), {.import_ca = true}).ca_imported) << type;
    }
}

// A CA made by ssh-keygen, its public key lost and brought back from a
// backup beside its private key: every type ssh-keygen makes for a CA.
TEST_F(Import, ACaKeyOfEachTypeSshKeygenMakesComesBackFromItsExport) {
    const std::pair<const char*, const char*> types[] = {
        {"ed25519", ""}, {"rsa", ""}, {"ecdsa", "256"}, {"ecdsa", "384"}, {"ecdsa", "521"}};
    for (const auto& [type, bits] : types) {
        SCOPED_TRACE(std::string(type) + " " + bits);
        fs::remove_all(config::CA_DIR());
        make_key_pair(config::CA_KEY_FILE(), type, "", bits);
        const std::string line = strip_unicode(read_text(config::CA_PUB_FILE()));
        const fs::path backup = work_dir() / "backup.json";
        EXPECT_TRUE(export_state(backup).has_ca);
        fs::remove(config::CA_PUB_FILE());

        const ImportResult r = import_state(backup, {.import_ca = true});
        EXPECT_TRUE(r.ca_imported);
        EXPECT_EQ(r.warnings, std::vector<std::string>{"CA public key installed. SHA256[0:16]: " + sha256_of_text(line)});
        EXPECT_EQ(read_text(config::CA_PUB_FILE()), line + "\n");
    }
}

TEST_F(Import, ACaPrivateKeyThatCannotBeMatchedKeepsTheLocalPublicKey) {
    fs::create_directories(config::CA_DIR());
    write_text(config::CA_PUB_FILE(), "ssh-ed25519 OLD old\n");
    Json doc = header();
    doc["ca_public_key"] = CA_KEY;
    write_doc(doc);
    const std::string head = "CA public key not installed: cannot tell whether it belongs to the local CA private key " +
                             config::CA_KEY_FILE().string() + " (";
    const std::string cases[] = {
        "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----\n",
        "-----BEGIN OPENSSH PRIVATE KEY-----\n!!!!\n-----END OPENSSH PRIVATE KEY-----\n",
        "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n",
        std::string(70 * 1024, 'A'),
    };
    for (const std::string& text : cases) {
        write_text(config::CA_KEY_FILE(), text);
        const ImportResult r = import_state(doc_path(), {.import_ca = true});
        EXPECT_FALSE(r.ca_imported);
        ASSERT_EQ(r.warnings.size(), 1u);
        EXPECT_EQ(r.warnings[0], head + "not an OpenSSH private key file).");
        EXPECT_EQ(read_text(config::CA_PUB_FILE()), "ssh-ed25519 OLD old\n");
    }
    fs::remove(config::CA_KEY_FILE());
    fs::create_directories(config::CA_KEY_FILE());  // cannot be read as a file
    const ImportResult r = import_state(doc_path(), {.import_ca = true});
    EXPECT_FALSE(r.ca_imported);
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_EQ(r.warnings[0].rfind(head, 0), 0u) << r.warnings[0];
}

TEST_F(Import, CaKeyThatCannotBeBackedUpOrReadIsLeftInPlace) {
    Json doc = header();
    doc["ca_public_key"] = CA_KEY;
    doc["servers"] = Json{{"web", {{"host", "h"}}}};
    write_doc(doc);
    fs::create_directories(config::CA_DIR());
    write_text(config::CA_PUB_FILE(), "ssh-ed25519 OLD old\n");
    const fs::path backup = config::CA_PUB_FILE().string() + ".bak";
    fs::create_directories(backup / "busy");  // a backup cannot replace a non-empty directory

    ImportResult r = import_state(doc_path(), {.import_ca = true});
    EXPECT_FALSE(r.ca_imported);
    EXPECT_EQ(r.servers_imported, 1);  // the rest of the import stands
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_EQ(r.warnings[0].rfind("CA public key not installed: cannot back up the current key (", 0), 0u)
        << r.warnings[0];
    EXPECT_EQ(read_text(config::CA_PUB_FILE()), "ssh-ed25519 OLD old\n");

    fs::remove_all(backup);
    fs::remove(config::CA_PUB_FILE());
    fs::create_directories(config::CA_PUB_FILE());  // a current key that cannot be read
    r = import_state(doc_path(), {.overwrite = true, .import_ca = true});
    EXPECT_FALSE(r.ca_imported);
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_EQ(r.warnings[0].rfind("CA public key not installed: cannot read the current key (", 0), 0u)
        << r.warnings[0];
    EXPECT_TRUE(fs::is_directory(config::CA_PUB_FILE()));
}

TEST_F(Import, DryRunReportsWhatWouldComeAndTouchesNothing) {
    Json doc = header();
    doc["servers"] = Json{{"a", {{"host", "h"}}}, {"b", 1}};
    doc["groups"] = Json{{"g", {"a"}}};
    doc["policies"] = Json{{"p.json", Json::object()}};
    doc["ca_public_key"] = CA_KEY;
    write_doc(doc);
    LogCapture capture;
    const ImportResult r = import_state(doc_path(), {.dry_run = true, .import_ca = true});
    EXPECT_EQ(r.servers_imported, 2);
    EXPECT_EQ(r.groups_imported, 1);
    EXPECT_EQ(r.policies_imported, 1);
    EXPECT_TRUE(r.ca_imported);
    EXPECT_FALSE(fs::exists(config::CONFIG_DIR()));
    EXPECT_TRUE(capture.contains(LogLevel::info, "Would import from in.json: 2 servers, 1 groups, 1 policies, CA=True"));
}

TEST_F(Import, MergedStoreMayNotGrowPastTheServerCap) {
    struct Case {
        std::size_t local;
        std::size_t incoming;
        std::string error;
    };
    const Case cases[] = {
        {9990, 10, ""},
        {9990, 11,
         "Import would exceed server cap: merged total 10001 > MAX_SERVERS (10000). Pre-existing local profiles "
         "combined with the import file push the total over the limit. Remove unused local profiles or reduce the "
         "import set."},
    };
    for (const auto& c : cases) {
        fs::remove_all(config::CONFIG_DIR());
        inventory::ProfileEntries local;
        for (std::size_t i = 0; i < c.local; ++i) local.set("local" + std::to_string(i), Json{{"host", "h"}});
        inventory::save_profile_entries(local);
        const std::string before = read_text(config::SERVERS_FILE());
        Json doc = servers_doc(c.incoming);
        doc["groups"] = Json{{"g", {"a"}}};
        write_doc(doc);
        EXPECT_EQ(import_error(doc_path()), c.error) << c.incoming;
        if (!c.error.empty()) {
            EXPECT_EQ(read_text(config::SERVERS_FILE()), before);
            EXPECT_FALSE(fleet_sets::get_group("g"));
        }
    }
}

TEST_F(Import, LimitsOfEntryCountsAdmitTheirOwnValue) {
    struct Case {
        const char* what;
        Json doc;
        std::int64_t servers, groups, policies;
    };
    Json at_servers = servers_doc(10000);
    Json at_groups = header();
    at_groups["groups"] = map_of(1000, Json::array());
    Json at_policies = header();
    at_policies["policies"] = map_of(1000, Json::object());
    const Case cases[] = {
        {"10000 servers", at_servers, 10000, 0, 0},
        {"1000 groups", at_groups, 0, 1000, 0},
        {"1000 policies", at_policies, 0, 0, 1000},
    };
    for (const auto& c : cases) {
        write_doc(c.doc);
        const ImportResult r = import_state(doc_path(), {.dry_run = true});
        EXPECT_EQ(r.servers_imported, c.servers) << c.what;
        EXPECT_EQ(r.groups_imported, c.groups) << c.what;
        EXPECT_EQ(r.policies_imported, c.policies) << c.what;
    }
}

TEST_F(Import, AHeldStateLockMakesTheImportWaitThenFailCleanly) {
    Json doc = header();
    doc["servers"] = Json{{"a", {{"host", "h"}}}};
    write_doc(doc);
    LockHolder holder;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(import_state(doc_path()), LockTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
    EXPECT_FALSE(fs::exists(config::SERVERS_FILE()));
    // A dry run takes no lock.
    EXPECT_EQ(import_state(doc_path(), {.dry_run = true}).servers_imported, 1);
}

TEST_F(Import, AHeldStateLockMakesTheExportWaitThenFailCleanly) {
    LockHolder holder;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(export_state(work_dir() / "b.json"), LockTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
    EXPECT_FALSE(fs::exists(work_dir() / "b.json"));
}

TEST_F(Import, ALockReleasedWithinTheWaitLetsBothGoOn) {
    Json doc = header();
    doc["servers"] = Json{{"a", {{"host", "h"}}}};
    write_doc(doc);
    LockHolder holder;
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        holder.release();
    });
    EXPECT_EQ(import_state(doc_path()).servers_imported, 1);
    releaser.join();
    EXPECT_EQ(export_state(work_dir() / "b.json").server_count, 1);
}

TEST_F(Import, UnreadableStateFileIsRefusedForAnUnprivilegedUser) {
    write_doc(header());
    fs::permissions(doc_path(), fs::perms(0600));
    fs::permissions(test_home(), fs::perms(0711));
    fs::permissions(work_dir(), fs::perms(0755));
    const int rc = run_unprivileged([] {
        const std::string want = "Cannot read state file: Permission denied: '" + doc_path().string() + "'";
        return import_error(doc_path(), {.dry_run = true}) == want ? 0 : 10;
    });
    if (rc == -1) GTEST_SKIP() << "needs root to switch to an unprivileged uid";
    EXPECT_EQ(rc, 0);
}

TEST_F(Import, ExportThenImportIntoAnEmptyHomeGivesByteIdenticalStores) {
    const fs::path home_a = work_dir() / "a";
    const fs::path home_b = work_dir() / "b";
    fs::create_directories(home_a);
    fs::create_directories(home_b);
    const fs::path backup = work_dir() / "state.json";
    struct HomeSwitch {
        explicit HomeSwitch(const fs::path& home) { ::setenv("HOME", home.c_str(), 1); }
        ~HomeSwitch() { ::setenv("HOME", test_home().c_str(), 1); }
    };
    {
        HomeSwitch to(home_a);
        // Profile names follow the rule of `server add`; other texts may be any UTF-8.
        inventory::add_server({.name = "web.1", .host = "10.0.0.1", .port = 2222, .username = "root",
                               .hostkey_fingerprint = "SHA256:abc", .identity_file = "/id", .agent_forwarding = true});
        inventory::add_server({.name = "db", .host = "10.0.0.2"});
        inventory::add_server({.name = "z", .host = "10.0.0.3", .port = 22, .username = "ü"});
        fleet_sets::add_to_group("all", {"web.1", "db", "z", "wéb"});
        fleet_sets::add_to_group("Empty", {"x"});
        fleet_sets::remove_from_group("Empty", {"x"});
        write_text(fs::path(policies_dir()) / "b.json", "{\"rules\": [{\"feature\": \"x\", \"v\": 1.5}], \"ü\": null}\n");
        write_text(fs::path(policies_dir()) / "a.json", "{}\n");
        write_text(config::CA_PUB_FILE(), CA_KEY + "\n");
        export_state(backup);
    }
    const std::vector<std::string> files = {"servers.json", "groups.json", "policies/a.json", "policies/b.json",
                                            "ca/ca_key.pub"};
    {
        HomeSwitch to(home_b);
        const ImportResult r = import_state(backup, {.import_ca = true});
        EXPECT_EQ(r.servers_imported, 3);
        EXPECT_EQ(r.groups_imported, 2);
        EXPECT_EQ(r.policies_imported, 2);
        EXPECT_TRUE(r.ca_imported);
        export_state(work_dir() / "again.json");
    }
    for (const auto& f : files) {
        const fs::path a = home_a / ".quorvane" / f;
        const fs::path b = home_b / ".quorvane" / f;
        ASSERT_TRUE(fs::exists(a)) << f;
        EXPECT_EQ(read_text(b), read_text(a)) << f;
    }
    // A second export from the restored state differs only in its time.
    Json first = parse_backup_json(read_text(backup));
    Json second = parse_backup_json(read_text(work_dir() / "again.json"));
    first.erase("__exported_at");
    second.erase("__exported_at");
    EXPECT_EQ(to_pretty_json(first), to_pretty_json(second));
}
