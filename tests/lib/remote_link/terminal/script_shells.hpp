#pragma once

// The shells our server scripts are run under in their table tests: sh,
// and dash, busybox ash and bash in its POSIX mode where they are installed.

#include <string>
#include <vector>

#include "quorvane/base/process.hpp"

namespace quorvane::remote_link::test {

struct Shell {
    const char* name;
    std::vector<std::string> argv;  // runs a script file or, with -s, standard input
};

inline std::vector<Shell> script_shells() {
    std::vector<Shell> found{{"sh", {"/bin/sh"}}};
    if (which("dash")) found.push_back({"dash", {"dash"}});
    if (which("busybox")) found.push_back({"busybox_ash", {"busybox", "ash"}});
    if (which("bash")) found.push_back({"bash_posix", {"bash", "--posix"}});
    return found;
}

}  // namespace quorvane::remote_link::test
