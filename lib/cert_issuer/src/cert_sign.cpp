// User certificates: the validity check, a fresh key pair per principal and
// the CA's signature on it.

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

#include "internal.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/cert_issuer/cert_issuer.hpp"
#include "quorvane/config/config.hpp"

namespace quorvane::cert_issuer {

namespace {

// The "0" of every run of Unicode decimal digits; each run holds 0..9 in order.
constexpr std::array<char32_t, 66> DIGIT_ZEROS{
    0x30,    0x660,   0x6F0,   0x7C0,   0x966,   0x9E6,   0xA66,   0xAE6,   0xB66,   0xBE6,   0xC66,
    0xCE6,   0xD66,   0xDE6,   0xE50,   0xED0,   0xF20,   0x1040,  0x1090,  0x17E0,  0x1810,  0x1946,
    0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,  0xA900,  0xA9D0,
    0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066, 0x110F0, 0x11136, 0x111D0, 0x112F0,
    0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0, 0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x16A60,
    0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E950, 0x1FBF0};

// The decimal value of a digit of any script, or -1.
int digit_value(char32_t cp) {
    // upper_bound finds the first zero above cp, so the entry before it starts the only run that
    // can hold cp; this needs the table sorted. For U+0663 that entry is 0x660, and the value is
    // 3.
    auto it = std::upper_bound(DIGIT_ZEROS.begin(), DIGIT_ZEROS.end(), cp);
    if (it == DIGIT_ZEROS.begin()) return -1;
    const char32_t zero = *(it - 1);
    // A gap between runs fails the range test: 'a' (0x61) lies 49 above 0x30 and gives -1.
    return cp - zero < 10 ? static_cast<int>(cp - zero) : -1;
}

// Zero marks a letter that is no unit, which lets the caller test and use the result in one
// condition.
std::uint64_t unit_seconds(char32_t letter) {
    switch (letter) {
        case 's': case 'S': return 1;
        case 'm': case 'M': return 60;
        case 'h': case 'H': return 3600;
        case 'd': case 'D': return 86400;
        case 'w': case 'W': return 604800;
        default: return 0;
    }
}

constexpr std::uint64_t SATURATED = std::numeric_limits<std::uint64_t>::max();

// The bound is tested by division before multiplying, so the arithmetic itself cannot wrap. factor
// must not be zero; the callers pass 10 or a unit of at least 1. A saturated value stays saturated
// through further digits and the unit.
std::uint64_t saturating_mul_add(std::uint64_t value, std::uint64_t factor, std::uint64_t add) {
    if (value > (SATURATED - add) / factor) return SATURATED;
    return value * factor + add;
}

CaResult error_result(const std::string& message) { return CaResult{{"status", "error"}, {"message", message}}; }

}  // namespace

// One optional unit letter at the end, then digits alone. "7d" gives 7 * 86400 = 604800 and "3600"
// counts as seconds, while "1h30m" fails at the inner 'h' and "-5" at the sign. Zero is returned
// as a number, and refusing it is left to cert_sign.
std::optional<std::uint64_t> _parse_validity_to_seconds(std::string_view validity) {
    std::u32string text = code_points(strip_unicode(validity));
    if (text.empty()) return std::nullopt;
    std::uint64_t multiplier = 1;
    if (std::uint64_t unit = unit_seconds(text.back())) {
        multiplier = unit;
        text.pop_back();
    }
    // A unit without a number, such as "h", ends here.
    if (text.empty()) return std::nullopt;
    std::uint64_t number = 0;
    for (char32_t cp : text) {
        const int digit = digit_value(cp);
        if (digit < 0) return std::nullopt;
        number = saturating_mul_add(number, 10, static_cast<std::uint64_t>(digit));
    }
    return saturating_mul_add(number, multiplier, 0);
}

// The text is a fragment that cert_sign puts after the quoted principal. Besides the range below
// 0x20, DEL and the code points 0x80 to 0x9F are refused, which is why whole code points are
// examined and not bytes.
std::string principal_problem(std::string_view principal) {
    if (principal.empty()) return "must not be empty";
    for (char32_t cp : code_points(principal)) {
        if (cp == ',') return "must not contain ','";
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return "must not contain control characters";
    }
    return "";
}

// The empty -N means a key without a passphrase. ssh-keygen writes the public half to key_path
// plus ".pub", the file cert_sign then hands to sign_public_key.
std::optional<std::string> generate_key(const std::string& ssh_keygen, const std::string& key_type,
                                        const std::string& key_path, const std::string& comment) {
    detail::KeygenRun run = detail::run_keygen({ssh_keygen, "-t", key_type, "-f", key_path, "-N", "", "-C", comment});
    if (run.exit_code != 0) return run.error;
    return std::nullopt;
}

// Principal and validity go to ssh-keygen as given: the caller must have run principal_problem,
// and must put "+" before a duration to make it count from now.
std::optional<std::string> sign_public_key(const std::string& ssh_keygen, const std::string& public_key,
                                           const std::string& identity, const std::string& principal,
                                           const std::string& validity, std::uint64_t serial) {
    detail::KeygenRun run = detail::run_keygen({ssh_keygen, "-s", config::CA_KEY_FILE().string(), "-I", identity, "-n",
                                                principal, "-V", validity, "-z", std::to_string(serial), public_key});
    if (run.exit_code != 0) return run.error;
    return std::nullopt;
}

// The arguments and the CA are checked before anything on disk changes, so a refusal at that stage
// leaves the principal's earlier key and certificate in place.
CaResult cert_sign(const std::string& principal, const std::string& validity, const std::string& key_type) {
    const std::string quoted = quoted_form(validity);
    const auto seconds = _parse_validity_to_seconds(validity);
    if (!seconds)
        return error_result("Invalid --validity " + quoted + ": expected a positive duration like '24h', '7d', or '30d'.");
    if (*seconds == 0) return error_result("Invalid --validity " + quoted + ": duration must be positive (got 0).");
    // The bound itself passes: 1825d is exactly 157680000 seconds, 1826d is refused. A saturated
    // number is refused here too.
    if (*seconds > static_cast<std::uint64_t>(_MAX_VALIDITY_SECONDS))
        return error_result("Invalid --validity " + quoted + ": maximum is 1825d (5 years).");
    // ssh-keygen -n reads a comma as a separator: "ops,root" would be valid
    // for root too.
    if (const std::string problem = principal_problem(principal); !problem.empty())
        return error_result("Invalid --principal " + quoted_form(principal) + ": " + problem + ".");
    if (!ca_exists()) return error_result("CA not initialized. Run: quorvadm ca init");
    const std::string keygen = require_ssh_keygen();

    ensure_directory(config::CERTS_DIR(), 0700);
    const std::string safe = safe_principal(principal);
    const std::string key_path = (config::CERTS_DIR() / (safe + "_key")).string();
    const std::string cert_path = (config::CERTS_DIR() / (safe + "_key-cert.pub")).string();
    // ssh-keygen asks before overwriting a key, and run_keygen gives it no answer, so the old
    // files go first. Removing the certificate as well keeps cert_get_path from pairing an old one
    // with the new key should signing fail.
    detail::remove_if_regular(key_path);
    detail::remove_if_regular(key_path + ".pub");
    detail::remove_if_regular(cert_path);

    if (auto error = generate_key(keygen, key_type, key_path, "Quorvane cert for " + principal))
        return error_result("Key generation failed: " + *error);
    // The serial is the current Unix time in seconds; it also ends the key identity, so the two
    // can be matched.
    const auto serial = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    // The validity text itself is passed on, not the parsed seconds, which serve the checks alone:
    // "24h" becomes "+24h".
    if (auto error = sign_public_key(keygen, key_path + ".pub", "qorvix-" + principal + "-" + std::to_string(serial),
                                     principal, "+" + validity, serial))
        return error_result("Certificate signing failed: " + *error);
    ::chmod(key_path.c_str(), 0600);
    detail::log().info("Certificate issued for principal %r, validity %s, serial %d", principal, validity,
                       static_cast<long long>(serial));
    // The validity is echoed as the caller wrote it, and the serial is the number put into the
    // certificate.
    return CaResult{{"status", "signed"},
                    {"key_path", key_path},
                    {"cert_path", cert_path},
                    {"principal", principal},
                    {"validity", validity},
                    {"serial", serial},
                    {"message", "Certificate issued for '" + principal + "' (valid: " + validity + ")."}};
}

}  // namespace quorvane::cert_issuer
