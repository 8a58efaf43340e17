// Helpers the policy export and import share: the state lock, the logger, UTF-8 checks.

#include "porter_common.hpp"

#include <cstdio>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/utf8.hpp"

namespace quorvane::bundle_porter::detail {

namespace {

constexpr double STATE_LOCK_WAIT_SECONDS = 5.0;

}  // namespace

Logger& logger() {
    // Built on the first call and shared by all later ones; the language makes that first
    // construction thread-safe.
    static Logger log("quorvane.bundle_porter");
    return log;
}

std::unique_ptr<store::StoreLock> state_lock() {
    // Static, so every lock made in this process is built on the same Shared object.
    static store::StoreLock::Shared shared;
    return std::make_unique<store::StoreLock>(shared, config::CONFIG_DIR() / "state",
                                              /*create_dir=*/true, STATE_LOCK_WAIT_SECONDS);
}

fs::path policy_dir(const config::AppConfig& cfg) {
    if (!cfg.policy_dir.empty()) return cfg.policy_dir;
    return config::CONFIG_DIR() / "policies";
}

// Empty input passes. For the bytes 61 ff, the first step moves i to 1, then the throw reports
// 0xff at offset 1.
void require_utf8(std::string_view bytes, const std::string& what) {
    for (std::size_t i = 0; i < bytes.size();) {
        const Utf8Step step = code_point_at(bytes, i);
        if (!step.ok) {
            char hex[8];
            // Without the cast a negative char would widen to 0xffffffff and be cut off by the
            // buffer.
            std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(bytes[i]));
            throw InvalidArgument(what + " is not valid UTF-8: invalid byte " + hex + " at offset " +
                                  std::to_string(i));
        }
        // Moves by whole code points, so i stays on a lead byte; a zero length would loop forever.
        i += step.length;
    }
}

}  // namespace quorvane::bundle_porter::detail
