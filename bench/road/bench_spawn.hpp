#pragma once

// Starting the commands a bench measures, with their standard streams set
// aside, and waiting for them: the tests' child_process.hpp, with the
// streams a bench wants.

#include <string>
#include <vector>

#include "child_process.hpp"

namespace quorvane::bench {

// Standard input is /dev/null and standard output goes to out (made or
// emptied). Standard error becomes err_fd when that is not -1, else
// /dev/null, or stays ours when keep_err: a failure still shows as the exit
// status, and output on a terminal would cost one side time the other does
// not spend.
struct Streams {
    const char* out = "/dev/null";
    int err_fd = -1;
    bool keep_err = false;
};

// Looked up on PATH; throws when it cannot start.
inline pid_t spawn(const std::vector<std::string>& words, const Streams& streams = {}) {
    using testing::ChildStream;
    const ChildStream err = streams.err_fd >= 0 ? ChildStream::descriptor_of(streams.err_fd)
                            : streams.keep_err  ? ChildStream{}
                                                : ChildStream::null();
    return testing::spawn_child(
        words, {.in = ChildStream::null(), .out = ChildStream::file_at(streams.out), .err = err},
        /*search_path=*/true);
}

// The exit status, or 128 + the signal that ended it.
inline int wait_for(pid_t pid) { return testing::wait_child(pid); }

}  // namespace quorvane::bench
