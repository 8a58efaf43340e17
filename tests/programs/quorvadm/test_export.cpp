// The export archive as the real quorvadm writes it: its entries, its mode,
// and no credential inside.

#include <gtest/gtest.h>

#include "daemon_home.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/data_export/data_export.hpp"
#include "quorvane/inventory/servers.hpp"

namespace quorvane::quorvadm {
namespace {

using testing::DaemonHome;

constexpr const char* PRIVATE_KEY = "-----BEGIN OPENSSH PRIVATE KEY-----\nc2VjcmV0LWtleS1ieXRlcw==\n-----END OPENSSH PRIVATE KEY-----\n";

class Export : public DaemonHome {
protected:
    void write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }

    // A state directory with one of everything, passwords and keys included.
    void fill_state() {
        inventory::add_server({.name = "web", .host = "10.0.0.5", .port = 2222, .username = "deploy",
                               .password = "profile-pw", .sudo_password = "profile-sudo",
                               .hostkey_fingerprint = "SHA256:pin", .identity_file = "/home/me/.ssh/id web"});
        inventory::add_server({.name = "bad*name", .host = "10.0.0.6", .port = 22, .username = "u", .password = "pw2"});
        write_state("config.json", R"({"connection": {"host": "h", "password": "config-pw", "sudo_password": "cfg-sudo"},
            "sso": {"client_id": "cid", "client_secret": "sso-secret"}, "max_sessions": 4})");
        write(config::CA_KEY_FILE(), PRIVATE_KEY);
        write(config::CA_PUB_FILE(), "ssh-ed25519 AAAAC3 ca\n");
        write(config::CERTS_DIR() / "alice_key", PRIVATE_KEY);
        write(config::CERTS_DIR() / "alice_key.pub", "ssh-ed25519 AAAA alice\n");
        write(config::CERTS_DIR() / "alice_key-cert.pub", "ssh-ed25519-cert-v01@openssh.com AAAA alice\n");
        write(config::CONFIG_DIR() / "policies" / "base.yaml", "rules: []\n");
        write(config::CONFIG_DIR() / "policies" / "team" / "ops.yaml", "rules: [x]\n");
        write(config::CONFIG_DIR() / "policies" / "stray.pem", PRIVATE_KEY);
        write(config::CONFIG_DIR() / "recordings" / "s1.sshrec", "recording one");
        write(config::CONFIG_DIR() / "recordings" / "notes.txt", "not a recording");
    }

    std::vector<std::string> entries(const fs::path& zip) {
        ProcessResult r = run_process({"unzip", "-Z1", zip.string()});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::vector<std::string> out;
        std::size_t start = 0;
        for (std::size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1)
            out.push_back(r.out.substr(start, nl - start));
        return out;
    }

    std::string entry(const fs::path& zip, const std::string& name) {
        return run_process({"unzip", "-p", zip.string(), name}).out;
    }

    // Every byte the archive unpacks to.
    std::string everything(const fs::path& zip) { return run_process({"unzip", "-p", zip.string()}).out; }
};

TEST_F(Export, ArchiveHoldsTheLayoutAndNoCredentials) {
    fill_state();
    ProcessResult r = quorvadm({"export", "--output", "out.zip", "--include-recordings"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "Data exported to: out.zip\n"
              "  Server profiles: 2\n"
              "  Policies:        2\n"
              "  Recordings:      1\n"
              "  CA certificates: yes\n"
              "  OpenSSH config:  yes\n"
              "\nWarnings:\n"
              "  - Profile 'bad*name' left out of openssh/config: its name cannot be an OpenSSH Host name.\n"
              "  - Skipped policies/stray.pem: it holds a private key.\n"
              "\nThe ZIP archive contains:\n"
              "  profiles/      \u2014 Server profiles (credentials excluded)\n"
              "  ca/            \u2014 CA keys and signed certificates\n"
              "  policies/      \u2014 Policy configurations (Quorvane-specific)\n"
              "  config/        \u2014 Daemon configuration\n"
              "  openssh/config \u2014 OpenSSH-compatible config for basic SSH access\n"
              "  recordings/    \u2014 Session recordings\n"
              "\nCredentials are NOT included (security policy).\n"
              "After migration, re-enter passwords in your new tool.\n");

    const fs::path zip = root_ / "out.zip";
    EXPECT_EQ(fs::status(zip).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    std::vector<std::string> names = entries(zip);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"ca/", "ca/ca_key.pub", "ca/certs/alice_key-cert.pub",
                                               "ca/certs/alice_key.pub", "config/", "config/config.json",
                                               "openssh/config", "policies/", "policies/base.yaml",
                                               "policies/team/ops.yaml", "profiles/", "profiles/servers.json",
                                               "recordings/", "recordings/s1.sshrec"}));
    // Nothing else lies beside the archive: the temporary file was renamed.
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(root_))
        if (e.is_regular_file()) ++files;
    EXPECT_EQ(files, 1u);

    const std::string all = everything(zip);
    for (const char* secret : {"PRIVATE KEY", "profile-pw", "profile-sudo", "config-pw", "cfg-sudo", "sso-secret", "pw2"})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;

    const Json profiles = parse_json(entry(zip, "profiles/servers.json"));
    EXPECT_EQ(profiles["web"]["host"], "10.0.0.5");
    EXPECT_EQ(profiles["web"]["hostkey_fingerprint"], "SHA256:pin");
    EXPECT_FALSE(profiles["web"].contains("password"));
    const Json config_doc = parse_json(entry(zip, "config/config.json"));
    EXPECT_EQ(config_doc["max_sessions"], 4);
    EXPECT_EQ(config_doc["sso"]["client_id"], "cid");
    EXPECT_EQ(entry(zip, "openssh/config").substr(entry(zip, "openssh/config").find("Host ")),
              "Host web\n    HostName 10.0.0.5\n    Port 2222\n    User deploy\n    IdentityFile \"/home/me/.ssh/id web\"\n");
}

TEST_F(Export, OptionsLeaveOutPoliciesAndRecordings) {
    fill_state();
    ProcessResult r = quorvadm({"export", "--no-policies", "--output", "b.zip"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("  Policies:        0\n  Recordings:      0\n"), std::string::npos);
    EXPECT_NE(r.out.find("  policies/      \u2014"), std::string::npos);  // the layout is fixed text
    EXPECT_EQ(r.out.find("recordings/"), std::string::npos);
    for (const auto& name : entries(root_ / "b.zip")) {
        EXPECT_NE(name.rfind("policies", 0), 0u) << name;
        EXPECT_NE(name.rfind("recordings", 0), 0u) << name;
    }
}

TEST_F(Export, EmptyStateAndFailures) {
    ProcessResult r = quorvadm({"export", "--output", "e.zip"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Data exported to: e.zip\n  Server profiles: 0\n  Policies:        0\n  Recordings:      0\n"
                          "  CA certificates: no\n  OpenSSH config:  no\n\nThe ZIP archive contains:\n",
                          0),
              0u)
        << r.out;

    // A folder that does not exist, and a folder where the file should go:
    // nothing printed on standard output, nothing left behind.
    fs::create_directory(root_ / "taken.zip");
    for (const std::string& output : {std::string("missing/x.zip"), std::string("taken.zip")}) {
        r = quorvadm({"export", "--output", output});
        EXPECT_EQ(r.exit_code, 1) << output;
        EXPECT_EQ(r.out, "") << output;
        EXPECT_FALSE(r.err.empty());
    }
    for (const auto& e : fs::directory_iterator(root_))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();

    // An existing archive is replaced whole.
    r = quorvadm({"export", "--output", "e.zip"});
    EXPECT_EQ(r.exit_code, 0);
}

TEST(ExportParts, CredentialMembersGoAtAnyDepth) {
    const Json in = parse_json(
        R"({"a": 1, "Password": "x", "nested": {"client_secret": "y", "keep": [{"api_token": "z", "v": 2}]}})");
    EXPECT_EQ(data_export::without_credentials(in), parse_json(R"({"a": 1, "nested": {"keep": [{"v": 2}]}})"));
    EXPECT_TRUE(data_export::holds_private_key("x\n-----BEGIN RSA PRIVATE KEY-----\n"));
    EXPECT_FALSE(data_export::holds_private_key("ssh-ed25519 AAAA"));
}

}  // namespace
}  // namespace quorvane::quorvadm
