#include "quorvane/runmark/runmark.hpp"

namespace quorvane::runmark {

bool is_alive(std::int64_t) { return false; }
bool is_alive_posix(std::int64_t) { return false; }
bool is_alive_program(std::int64_t, const fs::path&) { return false; }
bool is_alive_windows(std::int64_t, WindowsProcessApi&) { return false; }

}  // namespace quorvane::runmark
