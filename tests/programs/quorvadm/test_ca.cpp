// quorvadm ca as the real binary, with the real ssh-keygen: exact outputs,
// streams and statuses of init, sign, status, issue-cert and ephemeral, and
// deploy's checks before it connects.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "quorvane/base/files.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/base/process.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/inventory/servers.hpp"
#include "test_home.hpp"

namespace quorvane::quorvadm {
namespace {

namespace fs = std::filesystem;

// Each case starts the real program as a child process and compares what it printed with text
// built here. Both sides work on one state folder: the cases prepare or inspect it through config
// and inventory calls in this process, the child reaches it through HOME. Nothing is kept between
// cases, since TearDown deletes the folder.
class Ca : public ::testing::Test {
protected:
    // Several cases begin by expecting an uninitialized CA or an empty list, so leftovers from the
    // case before would break them. The error_code overloads keep a folder that was never created,
    // such as bin in most cases, from throwing.
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(config::CONFIG_DIR(), ec);
        fs::remove_all(testing::test_home() / "bin", ec);
    }
    // The arguments follow the program path and the word ca, so run({"init"}) executes quorvadm ca
    // init. When path is given, the child gets an environment of just HOME and PATH; HOME has to
    // be repeated there or the child would look for its state elsewhere.
    static ProcessResult run(std::vector<std::string> args, std::optional<std::string> path = std::nullopt) {
        args.insert(args.begin(), {QUORVADM_PATH, "ca"});
        ProcessOptions options{.timeout = std::chrono::seconds(30), .cwd = testing::test_home().string()};
        if (path) options.env = std::vector<std::string>{"HOME=" + testing::test_home().string(), "PATH=" + *path};
        return run_process(args, options);
    }
    // All three parts are checked with EXPECT, so one wrong status still shows both streams.
    // Because err defaults to empty, a call without it also demands a silent standard error.
    static void expect(const ProcessResult& r, int code, const std::string& out, const std::string& err = "") {
        EXPECT_EQ(r.exit_code, code);
        EXPECT_EQ(r.out, out);
        EXPECT_EQ(r.err, err);
    }
    static std::string key() { return config::CA_KEY_FILE().string(); }
    static std::string pub() { return config::CA_PUB_FILE().string(); }
    // The paths are computed in this process, so the text matches only while the child resolves
    // the same home folder.
    static std::string created() {
        return "CA keypair created successfully.\n  CA key:    " + key() + "\n  CA public: " + pub() + "\n";
    }
    // A directory holding only an ssh-keygen that fails with message.
    static std::string failing_keygen_path(const std::string& message) {
        const fs::path dir = testing::test_home() / "bin";
        fs::create_directories(dir);
        // The message lands inside single quotes of a shell script, so it must not contain one
        // itself. The temporary stream closes at the end of this statement, which puts the whole
        // script on disk before anything runs it.
        std::ofstream(dir / "ssh-keygen") << "#!/bin/sh\necho '" << message << "' >&2\nexit 1\n";
        fs::permissions(dir / "ssh-keygen", fs::perms::owner_all);
        // The folder comes first in the search path, so its ssh-keygen is found before the real
        // one in /usr/bin.
        return dir.string() + ":/usr/bin:/bin";
    }
    // Puts a ready-made index where the program keeps its own, so that expired and half-elapsed
    // certificates can be tested without waiting. No key files are created for the records;
    // listing, purging and revoking have to work from the index entries alone.
    static void write_index(const Json& certs) {
        const fs::path dir = config::CERTS_DIR() / "ephemeral";
        fs::create_directories(dir);
        atomic_replace(dir / "index.json", to_pretty_json(Json{{"version", 1}, {"certs", certs}}));
    }
    // Times are Unix seconds. The certificate path is derived from the key path, so id e1 gives
    // ephemeral/e1 and ephemeral/e1-cert.pub; principal and serial are fixed because no case
    // varies them.
    static Json record(const std::string& id, const std::string& server, long long issued, long long before) {
        const std::string key_path = (config::CERTS_DIR() / "ephemeral" / id).string();
        return Json{{"cert_id", id},         {"principal", "ops"},        {"server", server},
                    {"serial", 9},           {"key_path", key_path},      {"cert_path", key_path + "-cert.pub"},
                    {"issued_at", issued},   {"valid_before", before}};
    }
};

long long now() { return static_cast<long long>(std::time(nullptr)); }

TEST_F(Ca, WithoutAnActionTheSixActionsAreNamed) {
    expect(run({}), 1, "", "Error: ca subcommand required (init, sign, deploy, status, issue-cert, ephemeral).\n");
}

TEST_F(Ca, InitCreatesOnceThenReportsTheExistingCa) {
    expect(run({"init"}), 0, created());
    const std::string first = read_file(pub());
    // Either option alone stops after the notice with status 0: --deploy has no server to go to,
    // and the --server run below does not ask for a deployment.
    expect(run({"init", "--deploy"}), 0,
           "CA already exists. Use --force to regenerate (invalidates all certificates).\n");
    expect(run({"init", "--server", "web1"}), 0,
           "CA already exists. Use --force to regenerate (invalidates all certificates).\n");
    // With a server the deployment follows after an empty line.
    expect(run({"init", "--deploy", "--server", "web9"}), 1,
           "CA already exists. Use --force to regenerate (invalidates all certificates).\n\n",
           "Error: Server profile 'web9' not found. List the saved profiles with: quorvadm server list\n");
    // Only --force replaces an existing pair. The message is the same as for a first creation, so
    // the changed public key is what proves that a new pair was made.
    expect(run({"init", "--force"}), 0, created());
    EXPECT_NE(read_file(pub()), first);
}

TEST_F(Ca, InitFailuresEndWithStatusOne) {
    // Key generation failing is reported on standard output, but is a failure.
    expect(run({"init"}, failing_keygen_path("out of entropy")), 1, "ssh-keygen failed: out of entropy\n");
    // A failed generation must leave no private key behind, otherwise the init in the loop below
    // would stop at "CA already exists" and never look for ssh-keygen.
    EXPECT_FALSE(fs::exists(key()));
    // The order matters: init must run while there is still no CA, and sign needs one.
    for (const char* action : {"init", "sign"}) {
        std::vector<std::string> args{action};
        if (std::string(action) == "sign") args = {"sign", "--principal", "ops"};
        // Without a CA, sign would end with "CA not initialized" before it came to need
        // ssh-keygen, so one is created first with the normal search path.
        if (std::string(action) == "sign") {
            ASSERT_EQ(run({"init"}).exit_code, 0);
        }
        expect(run(args, "/nonexistent"), 1, "", "Error: ssh-keygen not found. Install OpenSSH or Git for Windows.\n");
    }
}

TEST_F(Ca, SignPrintsTheCertificateAndSwitchesAnExistingProfile) {
    // Refused input and a missing CA end sign with status 2, unlike issue-cert, which uses 1 for
    // the same situations.
    expect(run({"sign", "--principal", "ops"}), 2, "", "CA not initialized. Run: quorvadm ca init\n");
    ASSERT_EQ(run({"init"}).exit_code, 0);
    expect(run({"sign", "--principal", "ops", "--validity", "0h"}), 2, "",
           "Invalid --validity '0h': duration must be positive (got 0).\n");
    // ssh-keygen separates principals by commas, so a name with a comma would put two principals
    // into one certificate.
    expect(run({"sign", "--principal", "ops,root"}), 2, "", "Invalid --principal 'ops,root': must not contain ','.\n");

    inventory::add_server({.name = "web1", .host = "10.0.0.1", .port = 22, .username = "ops"});
    // The profile starts out marked as deployed, so that the check for a cleared mark further down
    // can fail if sign leaves it alone. The empty strings leave the authentication mode and key
    // path as they are.
    inventory::update_server_cert_info("web1", "", "", true);
    // An empty --validity counts as not given and yields the default of 24h.
    ProcessResult r = run({"sign", "--principal", "ops", "--validity", "", "--server", "web1"});
    const std::string key_path = (config::CERTS_DIR() / "ops_key").string();
    // The serial differs from run to run, so the output is matched as a pattern. regex_match has
    // to cover the whole text, which means an additional line fails the case as well.
    const std::regex layout("Certificate issued for 'ops' \\(valid: 24h\\)\\.\n"
                            "  Key:       " + key_path + "\n"
                            "  Cert:      " + key_path + "-cert.pub\n"
                            "  Principal: ops\n"
                            "  Validity:  24h\n"
                            "  Serial:    [0-9]+\n"
                            "  Server profile 'web1' updated to use certificate auth\\.\n");
    EXPECT_TRUE(std::regex_match(r.out, layout)) << r.out;
    EXPECT_EQ(r.exit_code, 0);
    auto profile = inventory::get_server("web1");
    ASSERT_TRUE(profile);
    EXPECT_EQ(profile->auth_mode, "certificate");
    EXPECT_EQ(profile->cert_key_path, key_path);
    // Signing switches the profile to the new key but also resets the deployment mark that was set
    // above.
    EXPECT_FALSE(profile->cert_deployed);

    // No such profile: the certificate stands, and the note says nothing changed.
    r = run({"sign", "--principal", "ops", "--server", "db9"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("\n  Note: no server profile 'db9'; no profile was changed.\n"), std::string::npos) << r.out;
    EXPECT_FALSE(inventory::get_server("db9"));
}

TEST_F(Ca, StatusReportsKeysCertificatesServersAndShortLivedCounts) {
    expect(run({"status"}), 0, "CA Status:    NOT INITIALIZED\n  Run: quorvadm ca init\n");
    ASSERT_EQ(run({"init"}).exit_code, 0);
    // The private key alone is not enough: with the public file gone the report is the same as for
    // no CA at all.
    fs::remove(pub());
    expect(run({"status"}), 0, "CA Status:    NOT INITIALIZED\n  Run: quorvadm ca init\n");
    // The fingerprint line shows the start of the public file followed by three dots; even this
    // text, short enough to appear in full, gets the dots.
    std::ofstream(pub()) << "ssh-ed25519 AAAAshort Quorvane CA\n";
    const std::string head = "CA Status:    INITIALIZED\n  Key:        " + key() + "\n  Public:     " + pub() + "\n";
    expect(run({"status"}), 0, head + "  Fingerprint: ssh-ed25519 AAAAshort Quorvane CA...\n\nNo certificates issued yet.\n");

    // A blank public file still counts as initialized, but the fingerprint line is left out of the
    // report.
    std::ofstream(pub()) << "  \n";
    // Only the three names ending in -cert.pub are listed, sorted by name. The label drops
    // _key-cert.pub where it fits, so a_key-cert.pub becomes a, while host-cert.pub loses just
    // .pub and becomes host-cert.
    for (const char* name : {"b_key-cert.pub", "a_key-cert.pub", "a_key.pub", "a_key", "host-cert.pub"})
        std::ofstream(config::CERTS_DIR() / name) << "x";
    inventory::add_server({.name = "web1", .host = "h1"});
    // A server is listed if its mode is certificate or the CA is deployed to it. web1 qualifies by
    // deployment with mode auto, app by its mode, and odd by neither, since the mode is compared
    // with its exact case.
    inventory::update_server_cert_info("web1", "", "", true);
    inventory::add_server({.name = "app", .host = "h2"});
    inventory::update_server_cert_info("app", "certificate", "/k", false);
    inventory::add_server({.name = "odd", .host = "h3"});
    inventory::update_server_cert_info("odd", "Certificate", "/k", false);
    const std::int64_t t = now();
    // e1 runs out in an hour and counts as active; e2 ran out a minute ago and counts as expired.
    write_index(Json::array({record("e1", "s", t - 100, t + 3600), record("e2", "s", t - 7200, t - 60)}));
    const fs::path d = config::CERTS_DIR();
    expect(run({"status"}), 0,
           head + "\nIssued certificates (3):\n"
                  "  a: " + (d / "a_key-cert.pub").string() + "\n"
                  "  b: " + (d / "b_key-cert.pub").string() + "\n"
                  "  host-cert: " + (d / "host-cert.pub").string() + "\n"
                  "\nServers with certificate auth (2):\n"
                  "  app: auth=certificate, CA not deployed\n"
                  "  web1: auth=auto, CA deployed\n"
                  "\nEphemeral certificates:\n  Active: 1, Expired: 1\n");

    // A short-lived index that cannot be used ends the report quietly.
    fs::remove_all(d / "ephemeral");
    // A directory in the place of the index file exists but cannot be read as one, which is a
    // different case from a missing index.
    fs::create_directories(d / "ephemeral" / "index.json");
    ProcessResult r = run({"status"});
    EXPECT_EQ(r.exit_code, 0);
    // The text must end with the last server line, so not even the heading of the section on
    // ephemeral certificates may be printed.
    const std::string last = "\n  web1: auth=auto, CA deployed\n";
    EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last);
    EXPECT_EQ(r.err, "");
}

TEST_F(Ca, IssueCertChecksTheCaFirstThenTheTtl) {
    // The TTL is wrong and the CA is missing at the same time; which message appears shows which
    // check runs first.
    expect(run({"issue-cert", "--principal", "ops", "--ttl", "soon"}), 1, "",
           "Error: CA not initialized. Run: quorvadm ca init\n");
    ASSERT_EQ(run({"init"}).exit_code, 0);
    expect(run({"issue-cert", "--principal", "ops", "--ttl", "soon"}), 1, "",
           "Error: Invalid TTL: 'soon' is not a duration; use a number with s, m, h, d or w, such as 30m, 1h or 8h\n");
    // 2d is a well-formed duration of 172800 seconds, so it passes the parser and fails the upper
    // limit of 86400.
    expect(run({"issue-cert", "--principal", "ops", "--ttl", "2d"}), 1, "",
           "Error: TTL must be between 1s and 86400s (got 172800s).\n");
    expect(run({"issue-cert", "--principal", "a,b"}), 1, "", "Error: Invalid principal 'a,b': must not contain ','.\n");
    // None of the refused requests may leave a trace in the index.
    EXPECT_FALSE(fs::exists(config::CERTS_DIR() / "ephemeral" / "index.json"));
}

TEST_F(Ca, IssueCertTracksTheCertificateAndUpdatesOnlyAnExistingProfile) {
    ASSERT_EQ(run({"init"}).exit_code, 0);
    inventory::add_server({.name = "web1", .host = "10.0.0.1"});
    ProcessResult r = run({"issue-cert", "--principal", "ops", "--ttl", "", "--server", "web1"});
    const std::string dir = (config::CERTS_DIR() / "ephemeral").string();
    // The id is captured twice, from the key path and from the certificate path, to check that
    // both name the same one. Remaining time is computed after issuing: it reads 1h 0m within the
    // same second and 59m with seconds once the clock has moved on.
    const std::regex layout("Ephemeral certificate issued\\.\n"
                            "  Principal: ops\n"
                            "  Server:    web1\n"
                            "  Serial:    [0-9]+\n"
                            "  Key:       " + dir + "/([0-9a-f]{16})\n"
                            "  Cert:      " + dir + "/([0-9a-f]{16})-cert\\.pub\n"
                            "  Valid:     (1h 0m|59m [0-9]+s)\n"
                            "  TTL:       1h \\(3600s\\)\n"
                            "  Server profile 'web1' updated to use ephemeral certificate\\.\n");
    // The matches point into r.out, so their last use must come before r is assigned again below.
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.out, m, layout)) << r.out;
    EXPECT_EQ(m[1], m[2]);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(inventory::get_server("web1")->cert_key_path, dir + "/" + m[1].str());
    EXPECT_EQ(inventory::get_server("web1")->auth_mode, "certificate");

    r = run({"issue-cert", "--principal", "ops", "--ttl", "30m", "--server", "db9"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("  Server:    db9\n"), std::string::npos);
    // Everything from the TTL line to the end is compared, so the note must be the last line and
    // no profile update may be claimed.
    EXPECT_EQ(r.out.substr(r.out.find("  TTL:")),
              "  TTL:       30m (1800s)\n  Note: no server profile 'db9'; the certificate is tracked under that name "
              "only.\n");
    EXPECT_FALSE(inventory::get_server("db9"));

    // An empty --server is the same as none: the certificate is tracked under default and no
    // profile line or note appears.
    r = run({"issue-cert", "--principal", "ops", "--server", ""});
    EXPECT_NE(r.out.find("  Server:    default\n"), std::string::npos);
    EXPECT_EQ(r.out.find("Server profile"), std::string::npos);

    const std::string list = run({"ephemeral", "list"}).out;
    // All three certificates issued above are tracked, whether or not a profile exists for their
    // server name.
    EXPECT_EQ(list.rfind("Active ephemeral certificates (3):\n", 0), 0u) << list;
}

TEST_F(Ca, EphemeralListPurgeRevokeAndStatus) {
    expect(run({"ephemeral"}), 1, "", "Error: ephemeral subcommand required (list, purge, revoke, status).\n");
    expect(run({"ephemeral", "list"}), 0, "No active ephemeral certificates.\n");
    expect(run({"ephemeral", "purge"}), 0, "No expired certificates to purge.\n");

    const long long t = now();
    // The records are stored with the later expiry first, while the list is expected with soon
    // before late, so it is sorted by expiry and not by position in the index.
    write_index(Json::array({record("late", "web1", t - 1000, t + 9000), record("soon", "web2", t - 1000, t + 1000),
                             record("gone1", "web1", t - 9000, t - 100), record("gone2", "web2", t - 9000, t - 50)}));
    const std::string d = (config::CERTS_DIR() / "ephemeral").string();
    ProcessResult r = run({"ephemeral", "list"});
    // soon has used 1000 of 2000 seconds, which is 50%, with 1000 seconds or 16m 40s left. late
    // has used 1000 of 10000, which is 10%, with 9000 seconds or 2h 30m left, and 2h 29m a second
    // later. A delay of a few seconds moves neither percentage by a whole point.
    const std::regex layout("Active ephemeral certificates \\(2\\):\n"
                            "  soon\n"
                            "    Principal: ops, Server: web2\n"
                            "    Remaining: 16m [0-9]+s \\(50% elapsed\\)\n"
                            "    Key:  " + d + "/soon\n"
                            "    Cert: " + d + "/soon-cert\\.pub\n"
                            "  late\n"
                            "    Principal: ops, Server: web1\n"
                            "    Remaining: 2h (29|30)m \\(10% elapsed\\)\n"
                            "    Key:  " + d + "/late\n"
                            "    Cert: " + d + "/late-cert\\.pub\n");
    EXPECT_TRUE(std::regex_match(r.out, layout)) << r.out;

    // The expired records stay tracked until a purge, hence 4 in total. The active ones stand at
    // 50% and 10%, and neither counts as near expiry.
    expect(run({"ephemeral", "status"}), 0,
           "Ephemeral Certificate Status:\n"
           "  Cert directory: " + d + "\n"
           "  Total tracked:  4\n"
           "  Active:         2\n"
           "  Expired:        2\n"
           "  Near expiry:    0\n"
           "  Auto-renew:     False\n"
           "  Renew at:       80%\n"
           "  Default TTL:    3600s\n"
           "  Max TTL:        86400s\n");
    expect(run({"ephemeral", "purge"}), 0, "Purged 2 expired certificate(s):\n  gone1\n  gone2\n");

    expect(run({"ephemeral", "revoke"}), 1, "", "Error: specify --cert-id or --server.\n");
    // A given --cert-id takes precedence: the unknown id is an error, and the certificate of web2
    // is left alone, as the next call shows.
    expect(run({"ephemeral", "revoke", "--cert-id", "nope", "--server", "web2"}), 1, "", "Certificate not found: nope\n");
    // An empty --cert-id falls through to --server. Only soon is left for web2, because gone2 went
    // with the purge.
    expect(run({"ephemeral", "revoke", "--cert-id", "", "--server", "web2"}), 0,
           "Revoked 1 certificate(s) for server 'web2'.\n");
    // Revoking for a server without certificates is a success with a count of 0, whereas an
    // unknown id is a failure.
    expect(run({"ephemeral", "revoke", "--server", "web2"}), 0, "Revoked 0 certificate(s) for server 'web2'.\n");
    expect(run({"ephemeral", "revoke", "--cert-id", "late"}), 0, "Revoked: late\n");
    expect(run({"ephemeral", "list"}), 0, "No active ephemeral certificates.\n");
}

TEST_F(Ca, DeployRefusesBeforeConnecting) {
    expect(run({"deploy", "--server", ""}), 1, "", "Error: --server NAME required for ca deploy.\n");
    expect(run({"deploy", "--server", "web9"}), 1, "",
           "Error: Server profile 'web9' not found. List the saved profiles with: quorvadm server list\n");
    // Nothing listens on port 1.
    inventory::add_server({.name = "closed", .host = "127.0.0.1", .port = 1, .username = "ops", .password = "pw"});
    // A dry run needs a session too, so it fails here just as a real deployment would. Only the
    // start of the message is compared, as the reason after it comes from the connection attempt.
    ProcessResult r = run({"deploy", "--server", "closed", "--dry-run"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Error: Cannot connect to closed: Connection failed: ", 0), 0u) << r.err;
}

}  // namespace
}  // namespace quorvane::quorvadm
