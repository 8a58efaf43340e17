// The ID token's check: its RS256 or ES256 signature against the provider's
// JSON Web Key set, then issuer, audience and expiry. Signatures and keys are
// OpenSSL's; nothing here is hand-made crypto.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "quorvane/base/base64.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/idp_login/idp_login.hpp"

namespace quorvane::idp_login {

namespace {

constexpr long long CLOCK_LEEWAY_S = 60;
constexpr int MIN_RSA_BITS = 2048;

[[noreturn]] void reject(const std::string& why) { throw RuntimeFailure("ID token rejected: " + why); }

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

// A member's text; "" when it is missing or not a string (a token or key set
// is outside input: a member of the wrong type is refused, never a fault).
std::string text_member(const Json& object, const char* member) {
    auto it = object.find(member);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string jwk_bytes(const Json& jwk, const char* member) {
    auto it = jwk.find(member);
    if (it == jwk.end() || !it->is_string()) reject(std::string("a key lacks its '") + member + "' member");
    auto bytes = decode_base64url(it->get<std::string>());
    if (!bytes || bytes->empty()) reject(std::string("a key's '") + member + "' member is not base64url");
    return *bytes;
}

// Reads the bytes as one big-endian number: 01 00 01 gives 65537.
BnPtr to_bn(const std::string& bytes) {
    BnPtr bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
    if (!bn) throw RuntimeFailure("Out of memory.");
    return bn;
}

// Builds a public key from the collected parameters. A null from either allocation falls into the
// same reject as a key OpenSSL refuses; on success the raw pointer passes to the returned PkeyPtr.
PkeyPtr key_from_params(const char* type, OSSL_PARAM_BLD* bld) {
    ParamPtr params(OSSL_PARAM_BLD_to_param(bld));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* pkey = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        reject("a key of the provider's key set is not usable");
    return PkeyPtr(pkey);
}

PkeyPtr rsa_key(const Json& jwk) {
    BnPtr n = to_bn(jwk_bytes(jwk, "n"));
    BnPtr e = to_bn(jwk_bytes(jwk, "e"));
    // Counts from the highest set bit, so leading zero bytes do not make a modulus look longer.
    if (BN_num_bits(n.get()) < MIN_RSA_BITS) reject("the provider's RSA key is shorter than 2048 bits");
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    // The builder keeps references to n and e until key_from_params converts it, so both must
    // still exist then.
    if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
        throw RuntimeFailure("Out of memory.");
    return key_from_params("RSA", bld.get());
}

PkeyPtr ec_key(const Json& jwk) {
    if (text_member(jwk, "crv") != "P-256") reject("an ES256 key must be on the curve P-256");
    std::string x = jwk_bytes(jwk, "x"), y = jwk_bytes(jwk, "y");
    // Both must be full width, leading zeros kept, because the point below has no separators.
    if (x.size() != 32 || y.size() != 32) reject("a P-256 key has coordinates of the wrong size");
    // 0x04 marks an uncompressed point, followed by x and y: 1 + 32 + 32 = 65 bytes.
    std::string point = "\x04" + x + y;
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1)
        throw RuntimeFailure("Out of memory.");
    return key_from_params("EC", bld.get());
}

// JOSE carries an ECDSA signature as r || s; OpenSSL wants DER.
std::string ecdsa_der(const std::string& raw) {
    // Empty stands for a signature of the wrong length; verify_id_token then never hands it to
    // signature_holds and rejects the token.
    if (raw.size() != 64) return {};
    EcdsaSigPtr sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr);
    BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr);
    // set0 takes r and s over only when it succeeds; on failure they still belong to this
    // function, and BN_free accepts null.
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        throw RuntimeFailure("Out of memory.");
    }
    unsigned char* der = nullptr;
    int n = i2d_ECDSA_SIG(sig.get(), &der);
    if (n <= 0) throw RuntimeFailure("Out of memory.");
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    return out;
}

// Both accepted algorithms sign a SHA-256 digest; the key's type decides between RSA and ECDSA.
// EVP_DigestVerify can return 0 or a negative value, so just 1 counts as verified.
bool signature_holds(EVP_PKEY* key, std::string_view signed_part, const std::string& signature) {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) == 1;
}

Json json_part(std::string_view part, const char* what) {
    auto bytes = decode_base64url(part);
    if (!bytes) reject(std::string("its ") + what + " is not base64url");
    try {
        Json value = parse_json(*bytes);
        if (value.is_object()) return value;
    } catch (const ParseError&) {
    }
    reject(std::string("its ") + what + " is not a JSON object");
}

long long number_claim(const Json& claims, const char* name, bool required) {
    auto it = claims.find(name);
    if (it == claims.end()) {
        if (required) reject(std::string("it has no '") + name + "' claim");
        return 0;
    }
    // Seconds since 1970; anything past the year 33658 is not a time.
    const double value = it->is_number() ? it->get<double>() : NAN;
    // A claim that is not a number arrives as NAN and fails here. The 1e12 bound keeps the cast
    // and the later leeway sums in range; a fraction is cut, 1700000000.9 giving 1700000000.
    if (!std::isfinite(value) || std::fabs(value) > 1e12) reject(std::string("its '") + name + "' claim is not a time");
    return static_cast<long long>(value);
}

}  // namespace

// Goes from the token's shape to its header, its signature and last its claims, so the payload is
// not even parsed before a key has verified it.
Json verify_id_token(const std::string& jwt, const Json& jwks, const std::string& issuer,
                     const std::string& client_id, std::chrono::system_clock::time_point now) {
    const std::size_t dot1 = jwt.find('.');
    const std::size_t dot2 = dot1 == std::string::npos ? std::string::npos : jwt.find('.', dot1 + 1);
    // Exactly two dots: "a.b" has no second one and "a.b.c.d" has a third.
    if (dot2 == std::string::npos || jwt.find('.', dot2 + 1) != std::string::npos)
        reject("it is not a signed JSON Web Token");
    const std::string_view whole(jwt);
    const Json header = json_part(whole.substr(0, dot1), "header");
    const std::string alg = text_member(header, "alg");
    // The token names its own algorithm, so the choice is held to these two; "none" and "HS256"
    // end here.
    if (alg != "RS256" && alg != "ES256") reject("the algorithm " + quoted_form(alg) + " is not accepted");
    // A critical extension must be understood or the token refused, and none is handled here.
    if (header.contains("crit")) reject("it names critical extensions");
    // Ties the key type to the algorithm, so an RSA key is never tried for ES256.
    const std::string kty = alg == "RS256" ? "RSA" : "EC";
    const Json kid = header.value("kid", Json());

    auto signature = decode_base64url(whole.substr(dot2 + 1));
    if (!signature || signature->empty()) reject("its signature is not base64url");
    if (alg == "ES256") *signature = ecdsa_der(*signature);
    // The signature covers the encoded text "header.payload" as received, so it is cut from the
    // token and not built anew.
    const std::string_view signed_part = whole.substr(0, dot2);

    bool any_key = false, verified = false;
    if (jwks.is_object() && jwks.contains("keys") && jwks["keys"].is_array()) {
        for (const auto& jwk : jwks["keys"]) {
            if (!jwk.is_object() || text_member(jwk, "kty") != kty) continue;
            // A token without kid is tried against keys of the right type until one verifies; one
            // with a kid skips keys that lack it, as null differs from it.
            if (!kid.is_null() && jwk.value("kid", Json()) != kid) continue;
            // Absent use or alg members do not bar a key; present ones must agree.
            if (jwk.contains("use") && jwk["use"] != "sig") continue;
            if (jwk.contains("alg") && jwk["alg"] != alg) continue;
            any_key = true;
            PkeyPtr key = alg == "RS256" ? rsa_key(jwk) : ec_key(jwk);
            if (!signature->empty() && signature_holds(key.get(), signed_part, *signature)) {
                verified = true;
                break;
            }
        }
    }
    if (!any_key) reject("no key of the provider's key set matches it");
    if (!verified) reject("its signature does not verify");

    // The part between the dots: with dot1 at 3 and dot2 at 8, four characters from position 4.
    const Json claims = json_part(whole.substr(dot1 + 1, dot2 - dot1 - 1), "payload");
    if (!claims.contains("iss") || claims["iss"] != issuer)
        reject("its issuer is not " + quoted_form(issuer));
    // aud may be one text or a list, where one match is enough; a missing or differently typed one
    // leaves this false.
    bool audience_ok = false;
    if (auto aud = claims.find("aud"); aud != claims.end()) {
        if (aud->is_string()) audience_ok = *aud == client_id;
        if (aud->is_array())
            for (const auto& a : *aud) audience_ok = audience_ok || a == client_id;
    }
    if (!audience_ok) reject("it is not meant for the client " + quoted_form(client_id));
    // azp may be absent, but when present it must equal the client, even if aud already matched.
    if (auto azp = claims.find("azp"); azp != claims.end() && *azp != client_id)
        reject("it was issued to another client");
    const long long now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // With exp 1000 the token passes until 1059 and is refused from 1060 on.
    if (number_claim(claims, "exp", true) + CLOCK_LEEWAY_S <= now_s) reject("it has expired");
    // The leeway works the other way here: nbf 1000 is accepted from 940 on.
    if (claims.contains("nbf") && number_claim(claims, "nbf", false) > now_s + CLOCK_LEEWAY_S)
        reject("it is not valid yet");
    return claims;
}

}  // namespace quorvane::idp_login
