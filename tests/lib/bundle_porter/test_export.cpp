/*
 * Runs export_state on a state directory under the test home and reads the written file back with
 * the backup parser. Tests fill the state through the inventory, the group store or plain policy
 * files, export into the work folder, and compare the returned counts and warnings with the
 * document. A policy or CA key that cannot be read costs a warning and is left out, while too many
 * entries or invalid UTF-8 end the export with InvalidArgument and leave no file. Other tests
 * cover the file's mode, its default name and the .tmp file beside it.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include "porter_fixture.hpp"
#include "quorvane/base/regex.hpp"
#include "quorvane/fleet_sets/fleet_sets.hpp"
#include "quorvane/inventory/servers.hpp"
#include "unprivileged.hpp"

using namespace quorvane;
using namespace quorvane::testing;

namespace {

using Export = PorterTest;

// Uses the backup parser because an exported policy may hold NaN, which strict JSON does not
// allow.
Json exported(const fs::path& path) { return parse_backup_json(read_text(path)); }

// A policy whose one-line, ASCII-escaped form takes exactly `bytes` bytes.
std::string policy_of_size(std::size_t bytes, bool non_ascii) {
    // {"k": "..."} has 9 bytes around the text.
    const std::size_t room = bytes - 9;
    // Needs bytes to be at least 9, since the unsigned subtraction above would wrap. For 65536 the
    // room is 65527, filled here with one-byte letters.
    if (!non_ascii) return "{\"k\": \"" + std::string(room, 'x') + "\"}";
    std::string text;
    // A room of 65527 takes 10921 characters (65526 bytes escaped) and one x from the remainder
    // below. The raw file is then only 21852 bytes, so the limit tests can tell whether the
    // escaped form is what gets measured.
    for (std::size_t i = 0; i < room / 6; ++i) text += "\xc3\xa9";  // six bytes once escaped
    text += std::string(room % 6, 'x');
    return "{\"k\": \"" + text + "\"}";
}

// Saves all entries in one call instead of adding servers one by one, as the limit tests only need
// their number.
void make_servers(std::size_t count) {
    inventory::ProfileEntries all;
    all.reserve(count);
    for (std::size_t i = 0; i < count; ++i) all.set("s" + std::to_string(i), Json{{"host", "h"}});
    inventory::save_profile_entries(all);
}

}  // namespace

TEST_F(Export, EmptyStateGivesEmptyMapsInKeyOrderAndAPrivateFile) {
    // Neither sub nor dir exists yet, so the export has to create the parent folders.
    const fs::path out = work_dir() / "sub" / "dir" / "backup.json";
    const StateExportResult r = export_state(out);
    EXPECT_EQ(r.file_path, out.string());
    EXPECT_EQ(r.server_count + r.group_count + r.policy_count, 0);
    EXPECT_FALSE(r.has_ca);
    EXPECT_TRUE(r.warnings.empty());

    const Json doc = exported(out);
    std::vector<std::string> keys;
    for (const auto& [k, v] : doc.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"__format", "__version", "__exported_at", "servers", "groups", "config",
                                              "policies", "ca_public_key"}));
    EXPECT_EQ(doc["__format"], "quorvane_state");
    EXPECT_EQ(doc["__version"], 2);
    EXPECT_TRUE(Regex::compile(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$)")->search(doc["__exported_at"].get<std::string>()));
    // No config file was written, so these are the defaults, spelled out in full in the backup.
    EXPECT_EQ(doc["config"].dump(),
              R"({"default_server":"","session_inactivity_timeout":0,"max_sessions":10,)"
              R"("pty":{"width":120,"height":40,"term":"xterm-256color"},"daemon":{"tcp_port":0}})");
    EXPECT_TRUE(doc["ca_public_key"].is_null());
    EXPECT_EQ(mode_of(out), 0600u);
    EXPECT_FALSE(fs::exists(out.string() + ".tmp"));
    const std::string text = read_text(out);
    // Writing the parsed document again must give the same text byte for byte, which checks
    // indentation, key order and the final line feed at once.
    EXPECT_EQ(text, to_pretty_json(doc));  // indented by 2, one final line feed
}

TEST_F(Export, ServerEntriesCarryNoCredentialOrLearnedMember) {
    inventory::add_server({.name = "wéb", .host = "h1", .port = 2222, .username = "root", .password = "pw-secret",
                           .sudo_password = "sudo-secret", .hostkey_fingerprint = "SHA256:fp", .identity_file = "/id",
                           .agent_forwarding = true});
    inventory::save_sudo_pattern("wéb", "Passwort:");
    inventory::update_server_cert_info("wéb", "certificate", "/cert", true);
    // No server named db exists. The group keeps it all the same, so members are exported without
    // a check against the servers.
    fleet_sets::add_to_group("web", {"wéb", "db"});
    const fs::path out = work_dir() / "b.json";
    const auto r = export_state(out);
    EXPECT_EQ(r.server_count, 1);
    EXPECT_EQ(r.group_count, 1);
    const std::string text = read_text(out);
    // Both passwords contain this word, so one search covers them.
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_EQ(text.find("Passwort"), std::string::npos);
    EXPECT_NE(text.find("\"wéb\""), std::string::npos);  // non-ASCII kept raw
    const Json doc = exported(out);
    // Comparing the whole dump means that any member added to exported entries fails here until it
    // is listed. The fingerprint and key path do travel; the sudo pattern and certificate details
    // do not.
    EXPECT_EQ(doc["servers"]["wéb"].dump(),
              R"({"name":"wéb","host":"h1","port":2222,"username":"root","hostkey_fingerprint":"SHA256:fp",)"
              R"("identity_file":"/id","agent_forwarding":true})");
    EXPECT_EQ(doc["groups"].dump(), R"({"web":["wéb","db"]})");
}

TEST_F(Export, PoliciesAreReadInNameOrderAndEachProblemIsAWarning) {
    const fs::path dir = policies_dir();
    write_text(dir / "b.json", R"({"n": "b"})");
    write_text(dir / "A.json", R"({"n": "A"})");
    write_text(dir / "a.json", R"({"n": NaN})");
    // A leading dot does not hide a policy, and its content need not be an object: this one is
    // exported like the others.
    write_text(dir / ".hidden.json", R"([1])");
    write_text(dir / "broken.json", "{");
    // Valid JSON, but 20 levels deep and so past the limit of 16.
    write_text(dir / "deep.json", std::string(20, '[') + std::string(20, ']'));
    write_text(dir / "notes.txt", "{}");
    write_text(dir / "one.policy.enc", "x");
    write_text(dir / "two.policy.enc", "x");
    // A directory whose name ends in .json is picked up by name and then fails to be read.
    fs::create_directories(dir / "x.json");
    const fs::path out = work_dir() / "b.json";
    const auto r = export_state(out);
    EXPECT_EQ(r.policy_count, 4);
    ASSERT_EQ(r.warnings.size(), 4u);
    // rfind with position 0 tests for a prefix, which leaves the reason after the colon open.
    // Warnings follow the name order of the files, and the count of encrypted ones comes last.
    EXPECT_EQ(r.warnings[0].rfind("Could not read policy broken.json: ", 0), 0u) << r.warnings[0];
    EXPECT_EQ(r.warnings[1].rfind("Could not read policy deep.json: ", 0), 0u) << r.warnings[1];
    EXPECT_EQ(r.warnings[2].rfind("Could not read policy x.json: ", 0), 0u) << r.warnings[2];
    EXPECT_EQ(r.warnings[3], "2 encrypted policy file(s) (*.policy.enc) not exported");
    const Json doc = exported(out);
    std::vector<std::string> names;
    for (const auto& [k, v] : doc["policies"].items()) names.push_back(k);
    // The order is by byte value: '.' is 0x2e, 'A' 0x41, 'a' 0x61 and 'b' 0x62, so upper case
    // comes before lower case.
    EXPECT_EQ(names, (std::vector<std::string>{".hidden.json", "A.json", "a.json", "b.json"}));
    EXPECT_NE(read_text(out).find("\"n\": NaN"), std::string::npos);

    // Without the policy engine nothing is read and nothing is said.
    const auto none = export_state(out, Components{.policies_travel = false});
    EXPECT_EQ(none.policy_count, 0);
    EXPECT_TRUE(none.warnings.empty());
    EXPECT_TRUE(exported(out)["policies"].empty());
}

TEST_F(Export, PoliciesComeFromTheConfiguredDirectory) {
    const fs::path custom = work_dir() / "my-policies";
    write_text(config::CONFIG_FILE(), to_pretty_json(Json{{"policy_dir", custom.string()}}));
    write_text(custom / "p.json", R"({"from": "custom"})");
    write_text(fs::path(policies_dir()) / "q.json", R"({"from": "default"})");
    // The comma operator runs the export first, drops its result, and only then reads the file.
    const Json doc = (export_state(work_dir() / "b.json"), exported(work_dir() / "b.json"));
    // The exact dump also shows that q.json in the default directory is ignored once another one
    // is configured.
    EXPECT_EQ(doc["policies"].dump(), R"({"p.json":{"from":"custom"}})");
}

TEST_F(Export, CaKeyIsTrimmedAndBlankOrUnreadableGivesNone) {
    const fs::path out = work_dir() / "b.json";
    fs::create_directories(config::CA_DIR());
    // A key file with only white space counts as no key, without a warning.
    write_text(config::CA_PUB_FILE(), " \n\t");
    auto r = export_state(out);
    EXPECT_FALSE(r.has_ca);
    EXPECT_TRUE(r.warnings.empty());

    write_text(config::CA_PUB_FILE(), "\n" + CA_KEY + "\n\n");
    r = export_state(out);
    EXPECT_TRUE(r.has_ca);
    EXPECT_EQ(exported(out)["ca_public_key"], CA_KEY);

    fs::remove(config::CA_PUB_FILE());
    // A directory in place of the key file makes reading fail even for root, whom permission bits
    // would not stop.
    fs::create_directories(config::CA_PUB_FILE());
    r = export_state(out);
    EXPECT_FALSE(r.has_ca);
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_EQ(r.warnings[0].rfind("Could not read CA public key: ", 0), 0u);
}

TEST_F(Export, InvalidUtf8InAPolicyEndsTheExportWithoutWritingAFile) {
    write_text(fs::path(policies_dir()) / "p.json", "{\"a\": \"\xff\"}");
    const fs::path out = work_dir() / "b.json";
    // Unlike broken.json above, which costs only a warning, a bad byte inside a string ends the
    // whole export.
    EXPECT_THROW(export_state(out), InvalidArgument);
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(Export, DefaultFileLiesInTheStateDirectoryUnderALocalTimeName) {
    const auto r = export_state();
    const fs::path p = r.file_path;
    // The fixture starts without a state directory, so this export has to create it too.
    EXPECT_EQ(p.parent_path(), config::CONFIG_DIR());
    EXPECT_TRUE(Regex::compile(R"(^state_backup_\d{8}_\d{6}\.json$)")->search(p.filename().string())) << p;
    EXPECT_TRUE(fs::exists(p));
}

TEST_F(Export, ALeftoverTemporaryFileIsNeitherFollowedNorTrustedForItsMode) {
    const fs::path out = work_dir() / "b.json";
    const fs::path victim = work_dir() / "victim";
    write_text(victim, "keep");
    // Writing through this link would replace "keep" with the backup, so the export must not open
    // the leftover name as it finds it.
    fs::create_symlink(victim, out.string() + ".tmp");
    export_state(out);
    EXPECT_EQ(read_text(victim), "keep");
    EXPECT_EQ(mode_of(out), 0600u);

    // A plain leftover with an open mode: the new file is private all the same.
    write_text(out.string() + ".tmp", "old");
    // If the leftover were reused, its open mode would carry over to the finished backup.
    fs::permissions(out.string() + ".tmp", fs::perms(0666));
    // Removes the first backup, so that the mode checked below belongs to the file from the second
    // export.
    fs::remove(out);
    export_state(out);
    EXPECT_EQ(mode_of(out), 0600u);
    EXPECT_FALSE(fs::exists(out.string() + ".tmp"));
    // Neither "/" nor a path ending in ".." names a file that could be written.
    EXPECT_THROW(atomic_write_text("/", "x"), InvalidArgument);
    EXPECT_THROW(atomic_write_text(work_dir() / "..", "x"), InvalidArgument);
}

TEST_F(Export, EachLimitAdmitsItsOwnValueAndRefusesOneMore) {
    struct Case {
        const char* what;
        std::function<void()> setup;
        std::string error;          // empty: the export passes
        std::int64_t policy_count;  // when it passes
        std::string warning = "";   // the one warning of an export that passes, if any
    };
    const fs::path pdir = policies_dir();
    // Counts and sizes are tried at the limit and one past it. Too many entries refuse the whole
    // export, while an oversized policy is skipped with a warning and the export still passes.
    const Case cases[] = {
        {"10000 servers", [] { make_servers(10000); }, "", 0},
        {"10001 servers", [] { make_servers(10001); }, "Too many servers to export: 10001 (max 10000)", 0},
        {"1000 groups",
         [] {
             std::vector<std::pair<std::string, fleet_sets::Members>> g;
             for (int i = 0; i < 1000; ++i) g.emplace_back("g" + std::to_string(i), fleet_sets::Members{"a"});
             fleet_sets::default_store().add_groups(g);
         },
         "", 0},
        {"1001 groups",
         [] {
             std::vector<std::pair<std::string, fleet_sets::Members>> g;
             for (int i = 0; i < 1001; ++i) g.emplace_back("g" + std::to_string(i), fleet_sets::Members{});
             fleet_sets::default_store().add_groups(g);
         },
         "Too many groups to export: 1001 (max 1000)", 0},
        {"1000 policies",
         [&] {
             for (int i = 0; i < 1000; ++i) write_text(pdir / ("p" + std::to_string(i) + ".json"), "{}");
         },
         "", 1000},
        {"1001 policies",
         [&] {
             for (int i = 0; i < 1001; ++i) write_text(pdir / ("p" + std::to_string(i) + ".json"), "{}");
         },
         "Too many policies to export: 1001 (max 1000)", 0},
        {"policy of 65536 bytes", [&] { write_text(pdir / "p.json", policy_of_size(65536, false)); }, "", 1},
        {"policy of 65537 bytes", [&] { write_text(pdir / "p.json", policy_of_size(65537, false)); }, "", 0,
         "Policy p.json exceeds size limit, skipped"},
        {"escaped policy of 65536 bytes", [&] { write_text(pdir / "p.json", policy_of_size(65536, true)); }, "", 1},
        {"escaped policy of 65537 bytes", [&] { write_text(pdir / "p.json", policy_of_size(65537, true)); }, "", 0,
         "Policy p.json exceeds size limit, skipped"},
    };
    for (const auto& c : cases) {
        // Each case starts from nothing: state left by the case before would add to the counts,
        // and an old limit.json would spoil the check that a refused export leaves no file.
        fs::remove_all(config::CONFIG_DIR());
        c.setup();
        const fs::path out = work_dir() / "limit.json";
        fs::remove(out);
        try {
            const auto r = export_state(out);
            // Reached only when the export passes, so a case that expects an error fails here if
            // none was thrown.
            EXPECT_EQ(c.error, "") << c.what;
            EXPECT_EQ(r.policy_count, c.policy_count) << c.what;
            EXPECT_EQ(r.warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning})
                << c.what;
        } catch (const InvalidArgument& e) {
            EXPECT_EQ(e.what(), c.error) << c.what;
            EXPECT_FALSE(fs::exists(out)) << c.what;
        }
    }
}

TEST_F(Export, UnreadablePolicyIsAWarningForAnUnprivilegedUser) {
    write_text(fs::path(policies_dir()) / "p.json", "{}");
    write_text(fs::path(policies_dir()) / "q.json", "{}");
    // The file belongs to the user who runs the test, so mode 0600 shuts out the other uid while
    // q.json stays readable.
    fs::permissions(fs::path(policies_dir()) / "p.json", fs::perms(0600));
    // The other uid must get through each folder on the way: 0711 lets it pass through the test
    // home without listing it, 0755 lets it list the policies, and 0777 on the work folder lets it
    // create the backup.
    fs::permissions(test_home(), fs::perms(0711));
    fs::permissions(config::CONFIG_DIR(), fs::perms(0777));
    fs::permissions(policies_dir(), fs::perms(0755));
    fs::permissions(work_dir(), fs::perms(0777));
    // The callback reports by number, so each check has its own code: 10 for the policy count, 11
    // for the number of warnings, 12 for the wrong warning and 13 for an exception.
    const int rc = run_unprivileged([] {
        try {
            const auto r = export_state(work_dir() / "b.json");
            if (r.policy_count != 1) return 10;
            if (r.warnings.size() != 1) return 11;
            return r.warnings[0].rfind("Could not read policy p.json: ", 0) == 0 ? 0 : 12;
        } catch (...) {
            return 13;
        }
    });
    // A result of -1 means the switch of user did not happen, which says nothing about the export,
    // so the test is skipped and not failed.
    if (rc == -1) GTEST_SKIP() << "needs root to switch to an unprivileged uid";
    EXPECT_EQ(rc, 0);
}
