// The locked writer of the client programs.

#include "quorvane/client/output.hpp"

#include <cerrno>
#include <mutex>
#include <string>

#include "quorvane/base/exit.hpp"

namespace quorvane::client {

namespace {
std::mutex g_output_lock;
}

void write_out(std::string_view data, std::FILE* stream) {
    bool failed = false;
    {
        std::lock_guard<std::mutex> hold(g_output_lock);
        if (!data.empty() && std::fwrite(data.data(), 1, data.size(), stream) != data.size()) failed = true;
        if (std::fflush(stream) != 0) failed = true;
        if (failed) std::clearerr(stream);
    }
    if (failed && stream == stdout) throw ProcessExit{CLOSED_OUTPUT_STATUS};
}

void write_line(std::string_view text, std::FILE* stream) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    write_out(line, stream);
}

}  // namespace quorvane::client
