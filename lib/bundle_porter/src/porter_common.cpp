// Helpers the policy export and import share: the state lock, the logger, UTF-8 checks.

#include "porter_common.hpp"

#include <cstdio>

#include "quorvane/base/errors.hpp"

namespace quorvane::bundle_porter::detail {

namespace {

constexpr double kStateLockWaitSeconds = 5.0;

// Length of a valid UTF-8 sequence at s[i], or 0 when there is none
// (overlong forms, surrogates and values beyond U+10FFFF are invalid).
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return 1;
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c == 0xE0) n = 3, lo = 0xA0;
    else if (c == 0xED) n = 3, hi = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) n = 3;
    else if (c == 0xF0) n = 4, lo = 0x90;
    else if (c == 0xF4) n = 4, hi = 0x8F;
    else if (c >= 0xF1 && c <= 0xF3) n = 4;
    else return 0;
    if (i + n > s.size()) return 0;
    if (b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
    return n;
}

}  // namespace

Logger& logger() {
    static Logger log("quorvane.bundle_porter");
    return log;
}

std::unique_ptr<store::StoreLock> state_lock() {
    static store::StoreLock::Shared shared;
    return std::make_unique<store::StoreLock>(shared, config::CONFIG_DIR() / "state",
                                              /*create_dir=*/true, kStateLockWaitSeconds);
}

fs::path policy_dir(const config::AppConfig& cfg) {
    if (!cfg.policy_dir.empty()) return cfg.policy_dir;
    return config::CONFIG_DIR() / "policies";
}

void require_utf8(std::string_view bytes, const std::string& what) {
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = utf8_sequence(bytes, i);
        if (n == 0) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(bytes[i]));
            throw InvalidArgument(what + " is not valid UTF-8: invalid byte " + hex + " at offset " +
                                  std::to_string(i));
        }
        i += n;
    }
}

}  // namespace quorvane::bundle_porter::detail
