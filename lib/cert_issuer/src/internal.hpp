#pragma once

// Shared pieces of the CA library's sources.

#include <filesystem>
#include <string>
#include <vector>

#include "quorvane/base/log.hpp"

namespace quorvane::cert_issuer::detail {

namespace fs = std::filesystem;

Logger& log();

// A regular file (symlinks followed); a missing name, or one below something
// that is not a directory, counts as absent. Other errors are raised.
bool is_regular(const fs::path& path);

// Deletes path when it names a regular file.
void remove_if_regular(const fs::path& path);

struct KeygenRun {
    int exit_code;
    std::string error;  // standard error, white space removed at both ends
};

// ssh-keygen with standard input closed, so it can never wait on a question.
KeygenRun run_keygen(const std::vector<std::string>& argv);

}  // namespace quorvane::cert_issuer::detail
