#pragma once

// A small tmpfs over a folder, for the tests of a full disk; detached when
// it goes. Where this machine allows no mount (no privilege, a container),
// mounted() is false and why_not() says why: the caller skips.

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace quorvane::testing {

class SmallTmpfs {
public:
    // options as mount(8) takes them, e.g. "size=1m,mode=0755,uid=1000".
    SmallTmpfs(std::filesystem::path at, const std::string& options) : at_(std::move(at)) {
        if (::mount("tmpfs", at_.c_str(), "tmpfs", 0, options.c_str()) == 0)
            mounted_ = true;
        else
            why_not_ = std::strerror(errno);
    }
    ~SmallTmpfs() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why_not() const { return why_not_; }

private:
    std::filesystem::path at_;
    bool mounted_ = false;
    std::string why_not_;
};

}  // namespace quorvane::testing
