#pragma once

// Shared set-up of the fuzz targets: a private HOME (so the stores a reader
// opens are the fuzzer's own, never a real state directory), quiet logging,
// and file writing for the readers that take a path.
//
// Each target catches only the failures its reader documents (quorvane::Error
// and its branches); anything else escaping is a finding and ends the run.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/log.hpp"

namespace quorvane::fuzz {

namespace fs = std::filesystem;

// Creates a temporary HOME once per process, removed at exit.
inline const fs::path& fuzz_home() {
    static const fs::path home = [] {
        std::string tmpl = (fs::temp_directory_path() / "quorvane-fuzz-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        ::setenv("HOME", tmpl.c_str(), 1);
        static const std::string removed = tmpl;
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(removed, ec);
        });
        // Warnings about the fuzzed files would flood the output.
        configure_file_logging("/dev/null", LogLevel::critical);
        return fs::path(tmpl);
    }();
    return home;
}

// The state directory below the fuzz HOME, emptied: every input starts from
// the same state, and files moved aside by one input do not pile up.
inline fs::path fresh_state_dir() {
    const fs::path dir = fuzz_home() / ".quorvane";
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all, ec);
    return dir;
}

inline void write_file(const fs::path& path, const std::uint8_t* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Reads a fuzz input a byte or a text at a time; past its end, zeros and empty texts.
class Cursor {
public:
    explicit Cursor(std::string_view data) : data_(data) {}
    bool empty() const { return data_.empty(); }
    unsigned byte() {
        if (data_.empty()) return 0;
        const auto b = static_cast<unsigned char>(data_[0]);
        data_.remove_prefix(1);
        return b;
    }
    std::string text(std::size_t n) {
        n = std::min(n, data_.size());
        std::string s(data_.substr(0, n));
        data_.remove_prefix(n);
        return s;
    }

private:
    std::string_view data_;
};

}  // namespace quorvane::fuzz
