#pragma once

// The command lines of this machine's processes, as /proc gives them.

#include <sys/types.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace quorvane::testing {

struct ProcessLine {
    pid_t pid;
    std::string cmdline;  // every argument followed by a NUL
};

// A process that ends while it is read fails the read (the stream throws):
// it is left out.
inline std::vector<ProcessLine> process_lines() {
    std::vector<ProcessLine> lines;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline;
        try {
            std::ifstream in(entry.path() / "cmdline", std::ios::binary);
            cmdline.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } catch (const std::exception&) {
            continue;
        }
        lines.push_back({static_cast<pid_t>(std::stoi(name)), std::move(cmdline)});
    }
    return lines;
}

}  // namespace quorvane::testing
