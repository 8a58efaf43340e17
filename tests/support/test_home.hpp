#pragma once

#include <filesystem>

namespace quorvane::testing {

// The temporary HOME this test process runs with.
const std::filesystem::path& test_home();

}  // namespace quorvane::testing
