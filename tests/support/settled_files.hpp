#pragma once

// For tests of the readers that keep a state file's parsed content: make files
// just written count as settled (so the kept copy is used at once), and change
// a file the ways another writer would.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "eventually.hpp"
#include "quorvane/config/kept_file.hpp"
#include "test_home.hpp"

namespace quorvane::testing {

// While in scope, files changed within margin before a read are read again
// next time, instead of within the margin in force before. Every kept value
// is dropped on entry and on exit.
class SettleMargin {
public:
    explicit SettleMargin(std::chrono::nanoseconds margin) : before_(config::test_hooks::set_settle_margin(margin)) {}
    ~SettleMargin() { config::test_hooks::set_settle_margin(before_); }
    SettleMargin(const SettleMargin&) = delete;
    SettleMargin& operator=(const SettleMargin&) = delete;

private:
    std::chrono::nanoseconds before_;
};

// While in scope, a file changed up to an hour from now counts as settled:
// what is read from it is kept at once. Only a change of stamp then makes a
// reader read again, so a test sees each path a change can take. A test
// that writes twice in one clock tick must wait (wait_for_later_change_time)
// or change the size or the inode: that is the case the margin is for.
class SettledFiles : public SettleMargin {
public:
    SettledFiles() : SettleMargin(-std::chrono::nanoseconds(std::chrono::hours(1))) {}
};

inline std::int64_t change_time_ns(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec;
}

// Waits until a change made now gets a later change time than path has: file
// times come from a coarse clock, and two writes within one tick can leave
// the same times. False when the clock never moved on.
inline bool wait_for_later_change_time(const std::filesystem::path& path) {
    const std::int64_t before = change_time_ns(path);
    const std::filesystem::path probe = test_home() / ".change-time-probe";
    const bool moved = eventually([&] {
        { std::ofstream(probe, std::ios::trunc) << "x"; }
        return change_time_ns(probe) > before;
    });
    std::filesystem::remove(probe);
    return moved;
}

// Writes text over the file itself (same inode), as an editor that saves in place does.
inline void overwrite_in_place(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Puts a new file with text in path's place by rename, as a careful writer does.
inline void replace_by_rename(const std::filesystem::path& path, const std::string& text) {
    const std::filesystem::path next = std::filesystem::path(path) += ".next";
    { std::ofstream(next, std::ios::binary | std::ios::trunc) << text; }
    std::filesystem::rename(next, path);
}

}  // namespace quorvane::testing
