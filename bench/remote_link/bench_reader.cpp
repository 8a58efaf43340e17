// The reader's CPU per MB of a command's output on a terminal: base64 lines
// ending in CR LF, as a pseudo-terminal gives them, through the whole reader
// (decoding, sudo's watch, the terminal model that tells a pager's prompt,
// the output events) from a channel in memory, so that no network or server
// takes part. Steady under valgrind --tool=callgrind, which counts the
// instructions.
//
//   bench_reader [MIB] [ROUNDS]    (default 10 MiB, 5 rounds; prints the best)

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "quorvane/protocol/protocol.hpp"
#include "quorvane/remote_link/channel_reader.hpp"

namespace {

using namespace quorvane::remote_link;

// Serves its text as fast as it is read, then the exit status and EOF.
class MemoryChannel : public CommandChannel {
public:
    explicit MemoryChannel(const std::string& text) : text_(text) {}
    ChannelState wait(WaitFor, Clock::time_point) override {
        ChannelState s;
        s.stdout_ready = at_ < text_.size();
        s.exited = !s.stdout_ready;
        s.eof = s.exited;
        return s;
    }
    std::string read(Stream stream, std::size_t max) override {
        if (stream == Stream::err || at_ >= text_.size()) return {};
        const std::size_t n = std::min(max, text_.size() - at_);
        std::string piece = text_.substr(at_, n);
        at_ += n;
        return piece;
    }
    std::optional<int> exit_status() override { return at_ < text_.size() ? std::nullopt : std::optional<int>(0); }
    void send_all(std::string_view) override {}
    void send_eof() override {}
    void close() noexcept override {}

private:
    const std::string& text_;
    std::size_t at_ = 0;
};

std::string base64_lines(std::size_t bytes) {
    // What `base64` prints for zeros: "AAAA..." in lines of 76, CR LF on a terminal.
    const std::string line = std::string(76, 'A') + "\r\n";
    std::string out;
    out.reserve(bytes + line.size());
    while (out.size() < bytes) out += line;
    out.resize(bytes);
    return out;
}

double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::string text = base64_lines(mib << 20);
    quorvane::Logger log("quorvane.bench");
    auto pattern = PromptPattern::compile(std::string(quorvane::protocol::DEFAULT_SUDO_PROMPT_PATTERN));
    double best = 1e9;
    std::size_t seen = 0;
    for (int r = 0; r < rounds; ++r) {
        ReaderContext ctx{.transport_alive = [] { return true; },
                          .prompt = [&] { return pattern; },
                          .learn = [](const std::string&) {},
                          .log = &log};
        ReadOptions options{.command = "head -c " + std::to_string(mib) + "M /dev/zero | base64",
                            .foreground_programs = [](const std::string&) { return std::optional<std::string>(); }};
        const double start = cpu_seconds();
        seen = 0;
        for (auto& event : read_channel(std::make_shared<MemoryChannel>(text), std::move(options), std::move(ctx)))
            if (event.value("type", "") == std::string_view("output"))
                seen += event["data"].get_ref<const std::string&>().size();
        best = std::min(best, cpu_seconds() - start);
    }
    if (seen != text.size()) {
        std::fprintf(stderr, "bench_reader: %zu bytes out of %zu in\n", seen, text.size());
        return 1;
    }
    std::printf("reader CPU ms per MB\t%.3f\n", best * 1000 / (static_cast<double>(text.size()) / 1e6));
    return 0;
}
