// The process-wide console lock.

#include "quorvane/base/console.hpp"

#include <mutex>

namespace quorvane {

namespace {
std::mutex g_console_lock;
}

bool write_console(std::FILE* stream, std::string_view text) {
    std::lock_guard<std::mutex> hold(g_console_lock);
    bool ok = text.empty() || std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    if (std::fflush(stream) != 0) ok = false;
    if (!ok) std::clearerr(stream);
    return ok;
}

}  // namespace quorvane
