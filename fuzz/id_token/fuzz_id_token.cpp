// An ID token and the provider's key set, both from the network: the first
// line of the input is the token, the rest the JSON Web Key set (the seeds'
// own set when it is not JSON). Every fault must come out as RuntimeFailure.

#include <chrono>

#include "fuzz_support.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/idp_login/idp_login.hpp"

using namespace quorvane;

namespace {

// The RSA and EC public keys that signed the seed tokens.
Json seed_jwks() {
    const char* const n =
        "qNomyq0g1sIbr2h3OfS3nUf1IXeFprVo8Pim-vg0WPzbO0caLDeRSIAbVTn-mgoI0U5ts4ei89gw0pPt"
        "WTtEbocOf0pywsJh5Vy9C7AnbpTG98xWOltx5jTJYqFrUYNeW6KrJhrVzBiLYmuWh5MYGYnlxhF7C6cB"
        "0VVRWuWEb7I3825EwEPp-fy46uBH6z8JIwyUc_Ovo7r6sdKFeVNHGZ5pDePRnd94eUWeMOKP128EG0Tf"
        "1OWCZe8-6Bfk5wWvlrL2ID-W_rEKPYx5nbDb5rAUkmLIRSfjZ5tWvWZ6JVr6PjMcqfxMrt7BF5fhCmqN"
        "HiVqWEkcaitRQDaCMMFhyw";
    return Json{{"keys", Json::array({
                             Json{{"kty", "RSA"}, {"kid", "rsa-1"}, {"alg", "RS256"}, {"use", "sig"}, {"e", "AQAB"},
                                  {"n", n}},
                             Json{{"kty", "EC"}, {"kid", "ec-1"}, {"alg", "ES256"}, {"use", "sig"}, {"crv", "P-256"},
                                  {"x", "iKG4BzSL_sveEdm1uzsgCRvaWsWrALVBgjT9iul5hDo"},
                                  {"y", "BR9h9t8NPA0e9-TXXS5Oh8choUEVDf8H6jpAqSGdsIo"}},
                         })}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Json seed_keys = seed_jwks();
    (void)fuzz::fuzz_home();
    const std::string_view text = fuzz::as_text(data, size);
    const std::size_t nl = text.find('\n');
    const std::string jwt(text.substr(0, nl));
    Json jwks = seed_keys;
    if (nl != std::string_view::npos) {
        try {
            jwks = parse_json(text.substr(nl + 1));
        } catch (const Error&) {
        }
    }
    // Seed tokens expire in 2100; this "now" lies in 2030.
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1893456000));
    try {
        (void)idp_login::verify_id_token(jwt, jwks, "https://idp.example.test", "quorvane-cli", now);
    } catch (const RuntimeFailure&) {
    }
    return 0;
}
