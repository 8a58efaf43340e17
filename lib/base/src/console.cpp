// The process-wide console lock.

#include "quorvane/base/console.hpp"

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "quorvane/base/files.hpp"

namespace quorvane {

namespace {
std::mutex g_console_lock;
}

int write_console(std::FILE* stream, std::string_view text) {
    std::lock_guard<std::mutex> hold(g_console_lock);
    // Whatever the stream's buffer still holds goes first; the text then
    // goes past the buffer, so a failure keeps its errno and nothing of it
    // waits in the buffer for a later write.
    if (std::fflush(stream) != 0) {
        const int err = errno != 0 ? errno : EIO;
        std::clearerr(stream);
        return err;
    }
    return write_all(fileno(stream), text);
}

}  // namespace quorvane
