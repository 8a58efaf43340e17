// Short-lived certificates: durations, issue with the real ssh-keygen, and
// the index that later runs read.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "keygen_support.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/base/log.hpp"
#include "quorvane/cert_issuer/cert_issuer.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/inventory/servers.hpp"
#include "quorvane/transient_issuer/transient_issuer.hpp"

namespace quorvane::transient_issuer {
namespace {

using testing::certificate_fields;
using testing::mode_of;

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

TEST(Ttl, ParsesOneNumberWithAnOptionalUnit) {
    // Blanks around the text and the case of the unit are ignored, so " 8H " is 8 * 3600 = 28800.
    // A number without a unit is in seconds.
    const std::pair<const char*, std::int64_t> good[] = {
        {"30m", 1800}, {"1h", 3600}, {" 8H ", 28800}, {"90", 90}, {"90s", 90}, {"2d", 172800}, {"1w", 604800}};
    for (const auto& [text, seconds] : good) EXPECT_EQ(parse_ttl(text), seconds) << text;
    // Fractions, signs, compound forms and zero are refused. 9999999999999h is about 3.6e16
    // seconds, which fits in 64 bits, and is refused all the same.
    for (const char* bad : {"", "h", "1.5h", "-1h", "1h30m", "soon", "0", "0m", "9999999999999h"}) {
        try {
            parse_ttl(bad);
            ADD_FAILURE() << bad;
        } catch (const InvalidArgument& e) {
            EXPECT_FALSE(e.message().empty());
        }
    }
}

TEST(Ttl, RemainingTimeReadsInItsTwoLargestUnits) {
    // 250 is 4 * 60 + 10 and 90000 is 86400 + 3600. The smaller unit is shown even when it is
    // zero, as in "1h 0m", and zero or less reads as expired.
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "expired"}, {-5, "expired"}, {12, "12s"}, {250, "4m 10s"}, {3600, "1h 0m"}, {7500, "2h 5m"},
        {90000, "1d 1h"}};
    for (const auto& [seconds, text] : cases) EXPECT_EQ(format_remaining(seconds), text) << seconds;
}

class Ephemeral : public ::testing::Test {
protected:
    // ca_init must report "created", so no CA may be left from the test before; TearDown removes
    // the whole config directory for that.
    void SetUp() override { ASSERT_EQ(cert_issuer::ca_init()["status"], "created"); }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(config::CONFIG_DIR(), ec);
    }
    // Builds a record and its two files without running ssh-keygen. The id names both files, so it
    // must be unique within a test. No manager knows the record until track() is called.
    static EphemeralCert record(const std::string& id, const std::string& server, std::int64_t issued,
                                std::int64_t before) {
        EphemeralCert c;
        c.cert_id = id;
        c.principal = "ops";
        c.server = server;
        c.serial = 7;
        c.key_path = (ephemeral_dir() / id).string();
        c.cert_path = c.key_path + "-cert.pub";
        c.issued_at = issued;
        c.valid_before = before;
        fs::create_directories(ephemeral_dir());
        std::ofstream(c.key_path) << "k";
        std::ofstream(c.cert_path) << "c";
        return c;
    }
};

TEST_F(Ephemeral, IssuedFilesAreNamedByIdAndSignedForTheTtl) {
    // The slashes and dots must end up in the certificate and the record but not in a path, which
    // is built from the generated id alone.
    EphemeralCert cert = issue_ephemeral_cert("ops/../../x", "../web1", 1800);
    EXPECT_EQ(cert.cert_id.size(), 16u);
    EXPECT_EQ(cert.key_path, (ephemeral_dir() / cert.cert_id).string());
    EXPECT_EQ(cert.cert_path, cert.key_path + "-cert.pub");
    EXPECT_EQ(cert.principal, "ops/../../x");
    EXPECT_EQ(cert.server, "../web1");
    EXPECT_EQ(mode_of(cert.key_path), 0600u);
    EXPECT_EQ(mode_of(ephemeral_dir()), 0700u);
    EXPECT_NEAR(static_cast<double>(cert.remaining_seconds()), 1800, 3);
    EXPECT_LT(cert.elapsed_percent(), 1);

    auto fields = certificate_fields(cert.cert_path);
    EXPECT_EQ(fields["Principals"], "ops/../../x");
    EXPECT_EQ(fields["Serial"], std::to_string(cert.serial));
    EXPECT_EQ(fields["Key ID"], "qorvix-eph-ops/../../x-" + cert.cert_id);
    // A minute back for clock skew, then the TTL.
    const long long span = testing::validity_span(fields["Valid"]);
    // The lower bound is the 1800 seconds plus the minute of backdating; the upper one leaves
    // another minute of slack.
    EXPECT_GE(span, 1800 + 60);
    EXPECT_LE(span, 1800 + 120);

    // Two certificates never share files.
    EphemeralCert other = issue_ephemeral_cert("ops/../../x", "../web1", 60);
    EXPECT_NE(other.cert_id, cert.cert_id);
    EXPECT_NE(other.serial, cert.serial);
    EXPECT_TRUE(fs::exists(cert.cert_path));
}

TEST_F(Ephemeral, IssueRefusesBadInputAndAMissingCa) {
    // ssh-keygen takes a comma-separated list of principals, so "a,b" would be signed for two.
    // 86401 is one second above the longest lifetime, 86400.
    EXPECT_THROW(issue_ephemeral_cert("a,b", "s", 60), InvalidArgument);
    EXPECT_THROW(issue_ephemeral_cert("ops", "s", 86401), InvalidArgument);
    EXPECT_THROW(issue_ephemeral_cert("ops", "s", 0), InvalidArgument);
    fs::remove(config::CA_PUB_FILE());
    try {
        issue_ephemeral_cert("ops", "s", 60);
        ADD_FAILURE();
    } catch (const SystemFailure& e) {
        EXPECT_EQ(e.error_code(), ENOENT);
    }
    // A refused request must leave no key behind; the directory itself may be missing or empty.
    EXPECT_FALSE(fs::exists(ephemeral_dir()) && !fs::is_empty(ephemeral_dir()));
}

TEST_F(Ephemeral, TheIndexCarriesRecordsToLaterManagersAndMergesConcurrentWriters) {
    const EphemeralCert a = record("aaaa", "web1", now(), now() + 600);
    {
        EphemeralCertManager first;
        EphemeralCertManager second;  // loaded before first saves
        first.track(a);
        first._save_index();
        second.track(record("bbbb", "web2", now(), now() + 600));
        // second never saw aaaa, so its save must merge with the index on disk. Writing out its
        // own records alone would drop what first had stored.
        second._save_index();
    }
    EphemeralCertManager later;
    ASSERT_EQ(later.certs().size(), 2u);
    EXPECT_EQ(later.certs().at("aaaa").to_json(), a.to_json());
    EXPECT_EQ(mode_of(ephemeral_dir() / "index.json"), 0600u);

    // A removal by one run and an addition by another both survive.
    EphemeralCertManager remover, adder;
    // revoke writes the index and deletes both files by itself, with no _save_index call here.
    EXPECT_TRUE(remover.revoke("aaaa"));
    adder.track(record("cccc", "web1", now(), now() + 600));
    // adder loaded aaaa before it was revoked and still holds it in memory. Its save must add cccc
    // without bringing aaaa back.
    adder._save_index();
    EphemeralCertManager final_view;
    EXPECT_EQ(final_view.certs().count("aaaa"), 0u);
    EXPECT_EQ(final_view.certs().count("bbbb"), 1u);
    EXPECT_EQ(final_view.certs().count("cccc"), 1u);
    EXPECT_FALSE(fs::exists(a.key_path));
    EXPECT_FALSE(fs::exists(a.cert_path));
}

TEST_F(Ephemeral, PurgeRevokeAndSummaryWorkOnTheTrackedRecords) {
    const std::int64_t t = now();
    {
        EphemeralCertManager m;
        m.track(record("old1", "web1", t - 7200, t - 3600));
        m.track(record("old2", "web2", t - 7200, t - 10));
        m.track(record("near", "web1", t - 900, t + 100));  // 90 % through
        m.track(record("new1", "web1", t, t + 3600));
        m.track(record("new2", "web2", t, t + 3600));
        m._save_index();
    }
    EphemeralCertManager m;
    const Json summary = m.status_summary();
    // Expired records stay tracked until a purge, so 5 is 3 active plus 2 expired. near is one of
    // the active ones: 900 of its 1000 seconds have passed, which is 90 % and above the 80 %
    // renewal mark.
    EXPECT_EQ(summary, (Json{{"total_tracked", 5},
                             {"active", 3},
                             {"expired", 2},
                             {"near_expiry", 1},
                             {"cert_dir", ephemeral_dir().string()},
                             {"auto_renew", false},
                             {"renew_at_percent", 80},
                             {"default_ttl_seconds", 3600},
                             {"max_ttl_seconds", 86400}}));
    std::vector<std::string> active;
    for (const auto& c : m.list_active()) active.push_back(c.cert_id);
    EXPECT_EQ(active, (std::vector<std::string>{"near", "new1", "new2"}));

    EXPECT_EQ(m.purge_expired(), (std::vector<std::string>{"old1", "old2"}));
    EXPECT_FALSE(fs::exists(ephemeral_dir() / "old1"));
    EXPECT_TRUE(m.purge_expired().empty());
    EXPECT_EQ(m.revoke_server("web1"), 2);
    EXPECT_EQ(m.revoke_server("web1"), 0);
    EXPECT_FALSE(m.revoke("near"));
    // A new manager reads the index from disk, which shows that the removals were saved; new2
    // remains.
    EXPECT_EQ(EphemeralCertManager().certs().size(), 1u);
}

// A profile left naming a deleted key would offer it at every connect.
TEST_F(Ephemeral, RemovedKeysAreClearedFromEveryProfileThatNamesThem) {
    const std::int64_t t = now();
    const EphemeralCert old1 = record("old1", "web1", t - 7200, t - 3600);
    const EphemeralCert near = record("near", "web1", t - 900, t + 100);
    const EphemeralCert new1 = record("new1", "web2", t, t + 3600);
    {
        EphemeralCertManager m;
        for (const auto& c : {old1, near, new1}) m.track(c);
        m._save_index();
    }
    const std::string signed_key = (config::CERTS_DIR() / "ops_key").string();
    // Profiles a and b share one expired key, so clearing must not stop at the first match. e
    // names a key in CERTS_DIR that no manager here tracks.
    const std::pair<const char*, std::string> profiles[] = {
        {"a", old1.key_path}, {"b", old1.key_path}, {"c", near.key_path}, {"d", new1.key_path}, {"e", signed_key}};
    for (const auto& [name, key] : profiles) {
        inventory::add_server({.name = name, .host = "10.0.0.1", .port = 22, .username = "ops", .password = "pw"});
        ASSERT_TRUE(inventory::update_server_cert_info(name, "certificate", key));
    }
    // no key at all
    inventory::add_server({.name = "f", .host = "10.0.0.1", .port = 22, .username = "ops", .password = "pw"});
    // Looks the profile up at each call, so it sees what the manager changed. The name must exist,
    // because the result is dereferenced unchecked.
    auto key_of = [](const char* name) { return inventory::get_server(name)->cert_key_path; };

    EphemeralCertManager m;
    EXPECT_EQ(m.purge_expired(), (std::vector<std::string>{"old1"}));
    EXPECT_EQ(key_of("a"), "");
    EXPECT_EQ(key_of("b"), "");
    EXPECT_EQ(key_of("c"), near.key_path);
    EXPECT_EQ(inventory::get_server("a")->host, "10.0.0.1");  // the rest of the profile stays

    EXPECT_EQ(m.revoke_server("web1"), 1);
    EXPECT_EQ(key_of("c"), "");
    // Profiles are matched by key path and not by server: d has no link to web2 except through
    // new1's key.
    EXPECT_EQ(key_of("d"), new1.key_path);

    EXPECT_TRUE(m.revoke("new1"));
    EXPECT_EQ(key_of("d"), "");
    EXPECT_EQ(key_of("e"), signed_key);  // not a short-lived key
    EXPECT_EQ(key_of("f"), "");
}

TEST_F(Ephemeral, AnUnreadableIndexIsMovedAsideNotLost) {
    fs::create_directories(ephemeral_dir());
    std::ofstream(ephemeral_dir() / "index.json") << "{broken";
    // Must exist before the manager, whose constructor loads the index and logs the warning.
    LogCapture capture;
    EphemeralCertManager m;
    EXPECT_TRUE(m.certs().empty());
    std::string kept;
    // The name ends in a suffix the test cannot predict, so it scans for the prefix and the
    // unchanged content.
    for (const auto& entry : fs::directory_iterator(ephemeral_dir()))
        if (entry.path().filename().string().rfind("index.json.corrupt-", 0) == 0 &&
            read_file(entry.path()) == "{broken")
            kept = entry.path().string();
    ASSERT_FALSE(kept.empty());
    // The place and the cause in plain words, and where the file went.
    EXPECT_EQ(capture.messages(LogLevel::warning),
              std::vector<std::string>{"Ephemeral certificate index " + (ephemeral_dir() / "index.json").string() +
                                       " is damaged (not valid JSON at line 1, column 2): it is kept as " + kept +
                                       ", and a new one is started."});
}

}  // namespace
}  // namespace quorvane::transient_issuer
