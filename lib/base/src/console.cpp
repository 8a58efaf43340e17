// The process-wide console lock.

#include "quorvane/base/console.hpp"

#include <cstdio>
#include <mutex>

#include "quorvane/base/files.hpp"

namespace quorvane {

namespace {
std::mutex g_console_lock;
}

bool write_console(std::FILE* stream, std::string_view text) {
    std::lock_guard<std::mutex> hold(g_console_lock);
    // A piece larger than the stream's buffer goes in one system call, not
    // the buffer's blocks and the rest (bulk output comes in such pieces).
    if (text.size() >= BUFSIZ) {
        if (std::fflush(stream) == 0 && write_all(fileno(stream), text) == 0) return true;
        std::clearerr(stream);
        return false;
    }
    bool ok = text.empty() || std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    if (std::fflush(stream) != 0) ok = false;
    if (!ok) std::clearerr(stream);
    return ok;
}

}  // namespace quorvane
