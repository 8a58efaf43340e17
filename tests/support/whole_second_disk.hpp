#pragma once

// A file system that keeps file times in whole seconds, for one test: a small
// ext4 image with 128-byte inodes, loop-mounted. Needs root and loop devices;
// where they are missing, unavailable() says why and the test skips.

#include <chrono>
#include <filesystem>
#include <string>

#include "quorvane/base/process.hpp"

namespace quorvane::testing {

class WholeSecondDisk {
public:
    // Mounts the image on the folder at (made when missing), the image file beside it.
    explicit WholeSecondDisk(std::filesystem::path at) : root_(std::move(at)), image_(root_.string() + ".img") {
        std::error_code ec;
        std::filesystem::create_directories(root_, ec);
        const auto run = [&](const std::vector<std::string>& words) {
            const ProcessResult r = run_process(words, {.timeout = std::chrono::seconds(60)});
            if (r.exit_code != 0 && why_.empty()) why_ = words[0] + " failed: " + r.err;
            return r.exit_code == 0;
        };
        if (!run({"truncate", "-s", "64M", image_.string()}) || !run({"mkfs.ext4", "-q", "-F", "-I", "128", image_.string()}) ||
            !run({"mount", "-o", "loop,nosuid,nodev", image_.string(), root_.string()}))
            return;
        mounted_ = true;
    }
    ~WholeSecondDisk() {
        if (mounted_) run_process({"umount", root_.string()}, {.timeout = std::chrono::seconds(60)});
        std::error_code ec;
        std::filesystem::remove(image_, ec);
    }
    WholeSecondDisk(const WholeSecondDisk&) = delete;
    WholeSecondDisk& operator=(const WholeSecondDisk&) = delete;

    // "" once mounted; else why not, for the skip message.
    std::string unavailable() const {
        return mounted_ ? std::string() : "no loop-mounted ext4 image with whole-second times here (" + why_ + ")";
    }
    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_, image_;
    std::string why_;
    bool mounted_ = false;
};

}  // namespace quorvane::testing
