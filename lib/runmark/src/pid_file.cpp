#include "quorvane/runmark/runmark.hpp"

#include "quorvane/base/errors.hpp"

namespace quorvane::runmark {

void write_pid_atomically(std::int64_t, const fs::path&) { throw RuntimeFailure("not implemented yet"); }
void write_own_pid(const fs::path&) { throw RuntimeFailure("not implemented yet"); }
std::optional<std::int64_t> read_pid(const fs::path&) { return std::nullopt; }
void remove_pid(const fs::path&) {}

}  // namespace quorvane::runmark
