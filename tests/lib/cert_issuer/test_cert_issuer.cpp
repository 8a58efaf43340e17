// The CA key store and user certificates, with the real ssh-keygen.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "keygen_support.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/base/exit.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/cert_issuer/cert_issuer.hpp"
#include "quorvane/config/config.hpp"
#include "test_home.hpp"

namespace quorvane::cert_issuer {
namespace {

namespace fs = std::filesystem;
using testing::certificate_fields;
using testing::mode_of;

// Runs the CA key store and certificate signing against the real ssh-keygen, then reads back the
// files, modes and certificate fields they leave. CaStore starts each test without a CA, and
// Signing builds on it by making one first; the validity parser needs neither. The tests share the
// process's PATH and one configuration folder, so TearDown puts the first back and deletes the
// second. failing_keygen stays in force until TearDown, so whatever needs the real tool has to run
// before it.
class CaStore : public ::testing::Test {
protected:
    // Copied into a string because a later setenv may invalidate the pointer getenv returned. An
    // unset PATH is kept as "" and comes back as an empty one.
    void SetUp() override { saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : ""; }
    void TearDown() override {
        ::setenv("PATH", saved_path_.c_str(), 1);
        // The error_code overloads keep a failed removal from throwing out of TearDown. Where
        // failing_keygen never ran, fake_dir_ is empty and nothing is removed for it.
        std::error_code ec;
        fs::remove_all(config::CONFIG_DIR(), ec);
        fs::remove_all(fake_dir_, ec);
    }
    // Puts a stand-in ssh-keygen first on PATH that fails with this message.
    void failing_keygen(const std::string& message) {
        // The folder goes in front of the saved PATH, so a lookup meets this script before the
        // real tool while other programs are still found. The message sits in single quotes in the
        // script and so must hold none itself.
        fake_dir_ = testing::test_home() / "fake-bin";
        fs::create_directories(fake_dir_);
        const fs::path script = fake_dir_ / "ssh-keygen";
        // The temporary stream closes at the end of this statement, so the script is complete on
        // disk before it is made executable and run.
        std::ofstream(script) << "#!/bin/sh\necho '" << message << "' >&2\nexit 1\n";
        fs::permissions(script, fs::perms::owner_all);
        ::setenv("PATH", (fake_dir_.string() + ":" + saved_path_).c_str(), 1);
    }
    static std::string read(const fs::path& path) { return read_file(path); }

    std::string saved_path_;
    fs::path fake_dir_;
};

TEST_F(CaStore, InitCreatesAPrivateEd25519PairOnceAndForceReplacesIt) {
    EXPECT_FALSE(ca_exists());
    EXPECT_EQ(ca_get_pubkey(), "");
    CaResult created = ca_init();
    // The whole object is compared, so an additional or missing field fails as well.
    EXPECT_EQ(created, (Json{{"status", "created"},
                             {"ca_key_path", config::CA_KEY_FILE().string()},
                             {"ca_pub_path", config::CA_PUB_FILE().string()},
                             {"message", "CA keypair created successfully."}}));
    EXPECT_TRUE(ca_exists());
    EXPECT_EQ(mode_of(config::CA_KEY_FILE()), 0600u);
    EXPECT_EQ(mode_of(config::CA_DIR()), 0700u);
    EXPECT_EQ(mode_of(config::CERTS_DIR()), 0700u);
    const std::string pub = ca_get_pubkey();
    EXPECT_EQ(pub.rfind("ssh-ed25519 ", 0), 0u) << pub;
    // The 12 characters are a blank, "Quorvane", a blank and "CA". A line end left on the key
    // would shift them and fail here.
    EXPECT_EQ(pub.substr(pub.size() - 12), " Quorvane CA");
    // Nothing but the pair is left in the CA folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(config::CA_DIR()), fs::directory_iterator()), 2);

    // Without force the existing pair must survive, which the unchanged public key below shows.
    CaResult again = ca_init();
    EXPECT_EQ(again["status"], "exists");
    EXPECT_EQ(again["message"], "CA already exists. Use --force to regenerate (invalidates all certificates).");
    EXPECT_EQ(ca_get_pubkey(), pub);

    // An issued certificate stays where it is when the CA is replaced.
    std::ofstream(config::CERTS_DIR() / "ops_key-cert.pub") << "old";
    EXPECT_EQ(ca_init(true)["status"], "created");
    EXPECT_NE(ca_get_pubkey(), pub);
    EXPECT_EQ(read(config::CERTS_DIR() / "ops_key-cert.pub"), "old");
}

TEST_F(CaStore, AHalfCaCountsAsNone) {
    // Each round leaves one half of the pair alone in the folder. ca_init must then make a full
    // pair and replace the leftover half, since an old half would not match a new one.
    for (const fs::path& only : {config::CA_KEY_FILE(), config::CA_PUB_FILE()}) {
        fs::create_directories(config::CA_DIR());
        std::ofstream(only) << "leftover\n";
        EXPECT_FALSE(ca_exists()) << only;
        EXPECT_EQ(ca_init()["status"], "created") << only;
        EXPECT_TRUE(ca_exists());
        EXPECT_NE(read(only), "leftover\n");
        // Clears the pair just made; otherwise the second round would find the private key still
        // there and start with a complete CA.
        fs::remove_all(config::CA_DIR());
    }
    // A directory in the place of a key file is no CA either.
    fs::create_directories(config::CA_KEY_FILE());
    // With the public half a regular file, only the directory at the private key's path can make
    // ca_exists false.
    std::ofstream(config::CA_PUB_FILE()) << "x";
    EXPECT_FALSE(ca_exists());
}

TEST_F(CaStore, AFailingKeygenKeepsTheOldCa) {
    ASSERT_EQ(ca_init()["status"], "created");
    const std::string key = read(config::CA_KEY_FILE());
    const std::string pub = read(config::CA_PUB_FILE());
    // From here a forced ca_init fails in ssh-keygen. Both old files must keep their bytes, and
    // the count of 2 shows that no temporary file stays behind.
    failing_keygen("no entropy today");
    EXPECT_EQ(ca_init(true), (Json{{"status", "error"}, {"message", "ssh-keygen failed: no entropy today"}}));
    EXPECT_EQ(read(config::CA_KEY_FILE()), key);
    EXPECT_EQ(read(config::CA_PUB_FILE()), pub);
    EXPECT_EQ(std::distance(fs::directory_iterator(config::CA_DIR()), fs::directory_iterator()), 2);
}

TEST_F(CaStore, WithoutKeygenTheProcessEndsBeforeAnythingIsLookedAt) {
    ASSERT_EQ(ca_init()["status"], "created");
    ::setenv("PATH", "", 1);
    // The unary plus turns each lambda into a plain function pointer, which gives the list a
    // single element type.
    for (auto call : {+[] { ca_init(); }, +[] { cert_sign("ops", "1h"); }}) {
        ::testing::internal::CaptureStderr();
        // Stays -1 if no ProcessExit is thrown, so a call that simply returns fails the check for
        // 1.
        int code = -1;
        try {
            call();
        } catch (const ProcessExit& e) {
            code = e.code;
        }
        EXPECT_EQ(code, 1);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "Error: ssh-keygen not found. Install OpenSSH or Git for Windows.\n");
    }
    // The validity and the CA are judged first.
    EXPECT_EQ(cert_sign("ops", "0")["status"], "error");
    // PATH is still empty, so a search for ssh-keygen would throw ProcessExit. Getting a result
    // instead shows that the missing CA is noticed before that search.
    fs::remove(config::CA_KEY_FILE());
    EXPECT_EQ(cert_sign("ops", "1h")["message"], "CA not initialized. Run: quorvadm ca init");
}

TEST_F(CaStore, PublicKeyLosesItsLineEndAndPathsUseTheSafePrincipal) {
    fs::create_directories(config::CA_DIR());
    for (const char* ending : {"\n", "\r\n", "  \t\n"}) {
        std::ofstream(config::CA_PUB_FILE(), std::ios::binary) << "ssh-ed25519 AAAA Quorvane CA" << ending;
        EXPECT_EQ(ca_get_pubkey(), "ssh-ed25519 AAAA Quorvane CA");
    }
    // These two bytes never occur in UTF-8, and such a file raises SystemFailure instead of being
    // returned as a key.
    std::ofstream(config::CA_PUB_FILE(), std::ios::binary) << "\xff\xfe";
    EXPECT_THROW(ca_get_pubkey(), SystemFailure);

    fs::create_directories(config::CERTS_DIR());
    EXPECT_FALSE(cert_get_path("dom\\user"));
    // The backslash becomes "_" in the file name. A path pair is returned only once the key and
    // its "-cert.pub" both exist.
    std::ofstream(config::CERTS_DIR() / "dom_user_key") << "k";
    EXPECT_FALSE(cert_get_path("dom\\user"));  // no certificate yet
    std::ofstream(config::CERTS_DIR() / "dom_user_key-cert.pub") << "c";
    auto found = cert_get_path("dom\\user");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->first, (config::CERTS_DIR() / "dom_user_key").string());
    EXPECT_EQ(found->second, (config::CERTS_DIR() / "dom_user_key-cert.pub").string());
    EXPECT_EQ(safe_principal("a/b:c"), "a_b_c");
}

TEST(Validity, ParsesDigitsWithOneOptionalUnit) {
    const std::uint64_t max = static_cast<std::uint64_t>(_MAX_VALIDITY_SECONDS);
    struct Case {
        const char* text;
        // Empty means the text was refused. Zero is a parsed value here, and cert_sign is what
        // turns it down.
        std::optional<std::uint64_t> seconds;
    };
    // 1825d is 1825 * 86400 = 157680000, the maximum, and 43800h reaches the same number. 1826d
    // still parses, to 157766400, because the limit is applied in cert_sign and not in the parser.
    const Case cases[] = {
        {"24h", 86400},       {"3600", 3600},     {"8H", 28800},      {" 2d ", 172800},  {"0", 0},
        {"0h", 0},            {"000", 0},         {"1825d", max},     {"260w", 157248000}, {"43800h", max},
        {"157680000", max},   {"1826d", 157766400}, {"90s", 90},      {"5m", 300},
        {"\u0664\u0662h", 42 * 3600},  // Arabic-Indic digits count by their value
        {"-1h", {}},          {"+1h", {}},        {"1.5h", {}},       {"1 h", {}},       {"1d2h", {}},
        {"h", {}},            {"24y", {}},        {"", {}},           {"   ", {}},       {"\u00b2h", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(_parse_validity_to_seconds(c.text), c.seconds) << c.text;
    // Far too large saturates instead of wrapping into an accepted value.
    EXPECT_GT(*_parse_validity_to_seconds("184467440737095516160000000000d"), max);
    // The number before this one is 2^64 times 10^10, which would wrap to exactly 0 in 64 bits.
    // This one has no unit, so it overflows while its digits are read.
    EXPECT_GT(*_parse_validity_to_seconds("123456789012345678901234567890"), max);
}

class Signing : public CaStore {
protected:
    // The base SetUp runs first so that PATH is saved. The CA is made with the real tool, and a
    // failed ASSERT here keeps the test body from running.
    void SetUp() override {
        CaStore::SetUp();
        ASSERT_EQ(ca_init()["status"], "created");
    }
};

TEST_F(Signing, RefusalsComeBackAsResultsInTheirOrder) {
    struct Case {
        const char* principal;
        const char* validity;
        const char* message;
    };
    // 261w is 157852800 seconds, and 157680001 is a single second over the limit. The line feed in
    // the principal must appear escaped in the message.
    const Case cases[] = {
        {"ops", "soon", "Invalid --validity 'soon': expected a positive duration like '24h', '7d', or '30d'."},
        {"ops", "0h", "Invalid --validity '0h': duration must be positive (got 0)."},
        {"ops", "261w", "Invalid --validity '261w': maximum is 1825d (5 years)."},
        {"ops", "157680001", "Invalid --validity '157680001': maximum is 1825d (5 years)."},
        {"ops,root", "1h", "Invalid --principal 'ops,root': must not contain ','."},
        {"ops\nroot", "1h", "Invalid --principal 'ops\\nroot': must not contain control characters."},
        {"", "1h", "Invalid --principal '': must not be empty."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cert_sign(c.principal, c.validity), (Json{{"status", "error"}, {"message", c.message}}))
            << c.principal << " " << c.validity;
    }
    // Four of the refusals carry the acceptable principal "ops", so a key generated before the
    // checks would show up here.
    EXPECT_FALSE(fs::exists(config::CERTS_DIR() / "ops_key"));
}

TEST_F(Signing, CertificateCarriesThePrincipalSerialAndValidity) {
    // The file names use the safe form dom_ops_1, while the result and the certificate keep the
    // principal as given.
    CaResult r = cert_sign("dom\\ops:1", "8H");
    ASSERT_EQ(r["status"], "signed") << r.dump();
    const std::string key = (config::CERTS_DIR() / "dom_ops_1_key").string();
    const std::string cert = key + "-cert.pub";
    EXPECT_EQ(r["key_path"], key);
    EXPECT_EQ(r["cert_path"], cert);
    EXPECT_EQ(r["principal"], "dom\\ops:1");
    EXPECT_EQ(r["validity"], "8H");
    EXPECT_EQ(r["message"], "Certificate issued for 'dom\\ops:1' (valid: 8H).");
    // The serial is the Unix time of signing in seconds; 5 seconds are allowed for a slow run.
    const auto serial = r["serial"].get<std::uint64_t>();
    EXPECT_NEAR(static_cast<double>(serial), static_cast<double>(std::time(nullptr)), 5);
    EXPECT_EQ(mode_of(key), 0600u);

    auto fields = certificate_fields(cert);
    EXPECT_EQ(fields["Type"], "ssh-ed25519-cert-v01@openssh.com user certificate");
    EXPECT_EQ(fields["Principals"], "dom\\ops:1");
    EXPECT_EQ(fields["Key ID"], "qorvix-dom\\ops:1-" + std::to_string(serial));
    EXPECT_EQ(fields["Serial"], std::to_string(serial));
    // 58 characters are "ED25519 " (8), "SHA256:" (7) and the 43 base64 characters of an unpadded
    // 32-byte digest. What ssh-keygen prints after them is not compared.
    EXPECT_EQ(fields["Signing CA"].substr(0, 58),
              "ED25519 " + testing::key_fingerprint(config::CA_PUB_FILE()));
    // ssh-keygen starts a relative validity a minute back.
    const long long span = testing::validity_span(fields["Valid"]);
    // 8H has to give between 28800 and 28920 seconds, which leaves room for that minute and some
    // rounding.
    EXPECT_GE(span, 8 * 3600);
    EXPECT_LE(span, 8 * 3600 + 120);
    std::ifstream pub(key + ".pub");
    std::string line;
    std::getline(pub, line);
    // The key comment is 18 characters up to the name plus the 9 of dom\ops:1, hence 27.
    EXPECT_EQ(line.substr(line.size() - 27), "Quorvane cert for dom\\ops:1");

    // Signing again replaces the pair with a new key.
    const std::string before = read_file(key);
    ASSERT_EQ(cert_sign("dom\\ops:1", "1h")["status"], "signed");
    EXPECT_NE(read_file(key), before);
}

TEST_F(Signing, OldFilesGoEvenWhenKeyGenerationFails) {
    ASSERT_EQ(cert_sign("ops", "1h")["status"], "signed");
    failing_keygen("disk full");
    // The earlier pair is deleted before the new key is generated, so this failure leaves neither
    // file. ca_init differs: it keeps the old pair when ssh-keygen fails.
    EXPECT_EQ(cert_sign("ops", "1h"), (Json{{"status", "error"}, {"message", "Key generation failed: disk full"}}));
    EXPECT_FALSE(fs::exists(config::CERTS_DIR() / "ops_key-cert.pub"));
    EXPECT_FALSE(fs::exists(config::CERTS_DIR() / "ops_key"));
}

TEST_F(Signing, AKeyTypeSshKeygenRefusesIsAKeyGenerationFailure) {
    CaResult r = cert_sign("ops", "1h", "dsa-512");
    EXPECT_EQ(r["status"], "error");
    EXPECT_EQ(r["message"].get<std::string>().rfind("Key generation failed: ", 0), 0u) << r.dump();
    // The prefix is 23 characters long, so a longer message proves that ssh-keygen's own text
    // follows it.
    EXPECT_GT(r["message"].get<std::string>().size(), 23u);
}

}  // namespace
}  // namespace quorvane::cert_issuer
