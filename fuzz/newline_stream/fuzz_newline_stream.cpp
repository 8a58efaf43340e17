// The line-ending stream over arbitrary bytes. The first byte picks the
// target, the chunk size and the read sizes; whatever they are, the result
// must be the same as converting the whole text at once, and must hold no
// line ending other than the target.

#include <algorithm>
#include <cstdlib>
#include <string>

#include "fuzz_support.hpp"
#include "quorvane/transfer/newline_mapper.hpp"

using namespace quorvane;

namespace {

// Hands out its text in pieces of at most a given size.
class PieceSource : public transfer::ByteSource {
public:
    PieceSource(std::string_view text, std::size_t piece) : text_(text), piece_(piece) {}
    std::size_t read(char* buf, std::size_t max) override {
        const std::size_t n = std::min({max, piece_, text_.size()});
        std::copy_n(text_.data(), n, buf);
        text_.remove_prefix(n);
        return n;
    }

private:
    std::string_view text_;
    std::size_t piece_;
};

// The plain reference: every CRLF, lone CR and lone LF becomes eol.
std::string reference(std::string_view in, std::string_view eol) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '\r') {
            out += eol;
            if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
        } else if (in[i] == '\n') {
            out += eol;
        } else {
            out += in[i];
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t control = data[0];
    const std::string_view text = fuzz::as_text(data + 1, size - 1);
    const std::string_view eol = (control & 1) ? transfer::CRLF : transfer::LF;
    const std::ptrdiff_t chunk = 1 + ((control >> 1) & 7);
    const std::size_t piece = 1 + ((control >> 4) & 3);
    const std::ptrdiff_t read_size = (control >> 6) == 3 ? -1 : (control >> 6) + 1;

    PieceSource source(text, piece);
    transfer::EOLConvertingStream stream(source, eol, chunk);
    std::string got;
    for (;;) {
        const std::string part = stream.read(read_size);
        if (read_size >= 0 && part.size() > static_cast<std::size_t>(read_size)) std::abort();
        if (part.empty()) break;
        got += part;
        if (read_size < 0) break;
    }
    if (got != reference(text, eol)) std::abort();

    PieceSource again(text, text.size() + 1);
    transfer::StringSink sink;
    const auto written = transfer::convert_stream(again, sink, eol, 7);
    if (sink.data != got || written != got.size()) std::abort();
    return 0;
}
