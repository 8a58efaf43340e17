#pragma once

// Standard error of the test process, captured at its descriptor for one
// in-process command: the programs' writer goes to the descriptor, so
// swapping std::cerr's buffer would miss their lines.

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "quorvane/base/exit.hpp"

namespace quorvane::quorvadm {

class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_ = ::dup(2);
        if (file_ != nullptr && saved_ >= 0) ::dup2(::fileno(file_), 2);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    ~StderrCapture() {
        restore();
        if (file_ != nullptr) std::fclose(file_);
    }

    // Everything written since the start; standard error is the test's own again.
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
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }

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
    std::ostringstream out;
    auto* old_out = std::cout.rdbuf(out.rdbuf());
    StderrCapture err;
    Outcome o;
    try {
        body();
    } catch (const ProcessExit& e) {
        o.code = e.code;
    }
    std::cout.rdbuf(old_out);
    o.out = out.str();
    o.err = err.finish();
    return o;
}

}  // namespace quorvane::quorvadm
