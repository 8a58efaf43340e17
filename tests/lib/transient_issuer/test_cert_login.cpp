// Certificates of our CA open a real session on the fixture's sshd when it
// trusts the CA, and only for the principal they name.

#include <gtest/gtest.h>

#include "cert_login.hpp"
#include "quorvane/cert_issuer/cert_issuer.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/remote_link/remote_link.hpp"
#include "quorvane/transient_issuer/transient_issuer.hpp"
#include "sshd_fixture.hpp"

namespace quorvane::transient_issuer {
namespace {

using cert_issuer::CaResult;
using testing::SshdFixture;

class CertLogin : public ::testing::Test {
protected:
    void SetUp() override {
        QUORVANE_REQUIRE_SSHD();
        sshd = &SshdFixture::shared();
        if (!cert_issuer::ca_exists()) {
            ASSERT_EQ(cert_issuer::ca_init()["status"], "created");
            // Our CA first: sshd takes the first TrustedUserCAKeys it reads.
            sshd->restart_with_config("TrustedUserCAKeys " + config::CA_PUB_FILE().string());
        }
    }
    std::string login(const std::string& key) {
        return testing::certificate_login(sshd->host(), sshd->port(), sshd->user(), key);
    }
    SshdFixture* sshd = nullptr;
};

TEST_F(CertLogin, SignedAndShortLivedCertificatesLogInAsTheirPrincipal) {
    CaResult signed_cert = cert_issuer::cert_sign(sshd->user(), "1h");
    ASSERT_EQ(signed_cert["status"], "signed") << signed_cert.dump();
    EXPECT_EQ(login(signed_cert["key_path"]), sshd->user());

    EphemeralCert cert = issue_ephemeral_cert(sshd->user(), "fixture", 120);
    EXPECT_EQ(login(cert.key_path), sshd->user());
}

TEST_F(CertLogin, ACertificateForAnotherPrincipalIsRefused) {
    CaResult other = cert_issuer::cert_sign("someone-else", "1h");
    ASSERT_EQ(other["status"], "signed");
    EXPECT_EQ(login(other["key_path"]), "AUTH_FAILED");
    EphemeralCert cert = issue_ephemeral_cert("someone-else", "fixture", 120);
    EXPECT_EQ(login(cert.key_path), "AUTH_FAILED");
}

}  // namespace
}  // namespace quorvane::transient_issuer
