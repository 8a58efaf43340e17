#pragma once

// Running a local program without a shell, and finding one in PATH.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

struct ProcessOptions {
    std::string input;                               // written to standard input, then closed
    std::optional<std::chrono::milliseconds> timeout;  // killed with SIGKILL when exceeded
    std::optional<std::vector<std::string>> env;      // replaces the environment when set
    std::string cwd;                                 // working directory; empty: ours
};

struct ProcessResult {
    int exit_code = 0;  // the status, or minus the signal that ended it
    std::string out;
    std::string err;
    bool timed_out = false;
};

// Runs argv[0] (searched in PATH when it holds no "/") without a shell, feeding
// input and draining both output pipes. Throws SystemFailure when the program
// cannot be started (ENOENT when it is not found).
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Absolute path of an executable found in PATH (or the given path when it holds
// a "/" and is executable).
std::optional<std::string> which(std::string_view name);

}  // namespace quorvane
