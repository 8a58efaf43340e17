// The process-wide console lock and the standard descriptors' start.

#include "quorvane/base/console.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "quorvane/base/exit.hpp"
#include "quorvane/base/files.hpp"

namespace quorvane {

namespace {
std::mutex g_console_lock;
std::atomic<unsigned> g_closed_standard{0};  // bit fd for each of 0, 1, 2 found closed
}  // namespace

void hold_standard_descriptors() noexcept {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free number is fd itself: the ones below it are open by now.
        const int held = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (held < 0) continue;
        if (held != fd) {
            ::dup2(held, fd);
            ::close(held);
        }
        g_closed_standard.fetch_or(1u << fd);
    }
}

bool standard_descriptor_closed(int fd) noexcept {
    return fd >= 0 && fd <= 2 && (g_closed_standard.load() & (1u << fd)) != 0;
}

void end_unwritten(int err, std::FILE* stream, std::string_view done) {
    const int status = err == EPIPE ? CLOSED_OUTPUT_STATUS : UNWRITTEN_OUTPUT_STATUS;
    // A reader that went away needs no word: it wants no more.
    if (err == EPIPE && done.empty()) throw ProcessExit{status};
    std::string line = "Error: cannot write ";
    line += stream == stdout ? "standard output" : "standard error";
    line += ": ";
    // A descriptor closed when the program started is held by /dev/null.
    line += err == EBADF && standard_descriptor_closed(fileno(stream)) ? "it is closed" : std::strerror(err);
    line += done.empty() ? "." : "; ";
    line += done;
    line += '\n';
    // Standard error itself may be what failed: then the status says it alone.
    (void)write_console(stderr, line);
    throw ProcessExit{status};
}

int write_console(std::FILE* stream, std::string_view text) {
    std::lock_guard<std::mutex> hold(g_console_lock);
    const int fd = fileno(stream);
    // What was meant for a stream that was never there is lost: say so.
    if (standard_descriptor_closed(fd)) return text.empty() ? 0 : EBADF;
    // Whatever the stream's buffer still holds goes first; the text then
    // goes past the buffer, so a failure keeps its errno and nothing of it
    // waits in the buffer for a later write.
    if (std::fflush(stream) != 0) {
        const int err = errno != 0 ? errno : EIO;
        std::clearerr(stream);
        return err;
    }
    return write_all(fd, text);
}

}  // namespace quorvane
