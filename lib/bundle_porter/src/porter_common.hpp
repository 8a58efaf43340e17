#pragma once

// What the export and the import share: the state lock, the logger, the
// policy directory and small JSON helpers.

#include <memory>
#include <string>
#include <string_view>

#include "model.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/base/log.hpp"
#include "quorvane/bundle_porter/bundle_porter.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/store/store_file.hpp"

namespace quorvane::bundle_porter::detail {

inline constexpr const char* STATE_FORMAT_TAG = "quorvane_state";

Logger& logger();

// The exclusive lock on state.lock in the state directory (created 0700 when
// missing), waited for at most 5 s; LockTimeout after that.
std::unique_ptr<store::StoreLock> state_lock();

// The policy directory: the configured one, else policies in the state
// directory. Export reads and import writes the same place.
fs::path policy_dir(const config::AppConfig& cfg);

// Adds a member the object does not hold yet, without searching it.
inline void append_member(Json& object, std::string key, Json value) {
    object.get_ref<Json::object_t&>().emplace_back(std::move(key), std::move(value));
}

// InvalidArgument naming where the first invalid UTF-8 byte lies.
void require_utf8(std::string_view bytes, const std::string& what);

}  // namespace quorvane::bundle_porter::detail
