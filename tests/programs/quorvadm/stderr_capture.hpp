#pragma once

// Standard output and standard error of the test process, captured at their
// descriptors for one in-process command: quorvadm and the programs' writer
// print through C stdio, so swapping a C++ stream's buffer would miss them.

#include <unistd.h>

#include <cstdio>
#include <string>

#include "quorvane/base/exit.hpp"

namespace quorvane::quorvadm {

// One standard stream (stdout or stderr) sent to a temporary file.
class StreamCapture {
public:
    explicit StreamCapture(std::FILE* stream) : stream_(stream), fd_(::fileno(stream)) {
        std::fflush(stream_);
        file_ = std::tmpfile();
        saved_ = ::dup(fd_);
        if (file_ != nullptr && saved_ >= 0) ::dup2(::fileno(file_), fd_);
    }
    StreamCapture(const StreamCapture&) = delete;
    StreamCapture& operator=(const StreamCapture&) = delete;
    ~StreamCapture() {
        restore();
        if (file_ != nullptr) std::fclose(file_);
    }

    // Everything written since the start; the stream is the test's own again.
    std::string finish() {
        restore();
        std::string text;
        if (file_ == nullptr) return text;
        std::rewind(file_);
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) text.append(buffer, n);
        return text;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stream_);
        ::dup2(saved_, fd_);
        ::close(saved_);
        saved_ = -1;
    }

    std::FILE* stream_;
    int fd_;
    std::FILE* file_ = nullptr;
    int saved_ = -1;
};

// What one in-process command left: its status (0 when it returned), its
// standard output and its standard error.
struct Outcome {
    int code = 0;
    std::string out, err;
};

template <class Body>
Outcome run_captured(Body&& body) {
    StreamCapture out(stdout);
    StreamCapture err(stderr);
    Outcome o;
    try {
        body();
    } catch (const ProcessExit& e) {
        o.code = e.code;
    }
    o.out = out.finish();
    o.err = err.finish();
    return o;
}

}  // namespace quorvane::quorvadm
