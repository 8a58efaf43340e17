// The converting stream: one pass over each chunk, a CR held over between chunks.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quorvane/base/errors.hpp"
#include "quorvane/transfer/newline_mapper.hpp"

namespace quorvane::transfer {

// Rewrites the line endings of a byte stream to LF or CRLF without holding the whole input.
// FileSource delivers raw bytes, EOLConvertingStream converts them chunk by chunk and keeps the
// surplus in buffer_ until a read asks for it, and convert_stream pumps the result into a sink.
// pending_cr_ links the chunks: a CR at the end of one is held back until the next shows whether
// an LF follows. A source signals its end by returning 0, after which it is not asked again.
FileSource::FileSource(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (!fd_) throw_errno("Cannot open " + path);
}

FileSource::~FileSource() { close(); }

// May return fewer bytes than max; 0 means the end of the file. Reading after close throws, so it
// cannot be mistaken for that end.
std::size_t FileSource::read(char* buf, std::size_t max) {
    if (!fd_) throw SystemFailure("Read from a closed file", EBADF);
    for (;;) {
        const ssize_t n = ::read(fd_.get(), buf, max);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) throw_errno("Read failed");
    }
}

void FileSource::close() { fd_.reset(); }

EOLConvertingStream::EOLConvertingStream(ByteSource& source, std::string_view target_eol,
                                         std::ptrdiff_t chunk_size)
    : source_(source), target_crlf_(target_eol == CRLF) {
    if (target_eol != CRLF && target_eol != LF)
        throw InvalidArgument("target_eol must be LF or CRLF");
    // Asking the source for 0 bytes would read as the end of the data.
    if (chunk_size < 1)
        throw InvalidArgument("chunk_size must be at least 1 (got " + std::to_string(chunk_size) + ")");
    chunk_size_ = static_cast<std::size_t>(chunk_size);
}

std::string EOLConvertingStream::convert(const char* data, std::size_t size) const {
    // One pass: a CRLF, a lone CR and a lone LF are each one line ending.
    std::string out;
    // The worst case for CRLF is data made of lone endings: "\n\n" grows from 2 bytes to 4.
    // Towards LF the text never grows. The final resize cuts the unused room.
    out.resize(target_crlf_ ? size * 2 : size);
    char* w = out.data();
    const char* p = data;
    const char* const end = data + size;
    while (p < end) {
        const char* q = p;
        while (q < end && *q != '\r' && *q != '\n') ++q;
        std::memcpy(w, p, static_cast<std::size_t>(q - p));
        w += q - p;
        if (q == end) break;
        // In "a\r\nb" q stops at the CR and moves on to the LF, so one ending is written and p
        // continues at "b". A CR that ends the data would count as a lone one, which is why the
        // caller holds it back.
        if (*q == '\r' && q + 1 < end && q[1] == '\n') ++q;
        if (target_crlf_) *w++ = '\r';
        *w++ = '\n';
        p = q + 1;
    }
    out.resize(static_cast<std::size_t>(w - out.data()));
    return out;
}

// An empty result does not mean the end, since a chunk of just "\r" is held back whole; only eof_
// tells the end.
std::string EOLConvertingStream::read_and_convert_chunk() {
    if (eof_) return {};
    // raw_[0] is room for a CR held over from the previous chunk.
    raw_.resize(chunk_size_ + 1);
    const std::size_t got = source_.read(raw_.data() + 1, chunk_size_);
    if (got == 0) {
        eof_ = true;
        if (!pending_cr_) return {};
        pending_cr_ = false;  // a lone CR at the very end is a line ending
        return std::string(target_crlf_ ? CRLF : LF);
    }
    std::size_t begin = 1;
    std::size_t end = 1 + got;
    // The held CR goes in front before the last byte is tested. Chunks "a\r" and "\nb" give "a",
    // then "\r\nb" with a single ending. A held CR followed by the chunk "\r" converts the first
    // and holds the second.
    if (pending_cr_) {
        raw_[0] = '\r';
        begin = 0;
        pending_cr_ = false;
    }
    if (raw_[end - 1] == '\r') {
        pending_cr_ = true;
        --end;
    }
    return convert(raw_.data() + begin, end - begin);
}

std::string EOLConvertingStream::read_all() {
    // What earlier reads left in the buffer comes first, to keep the byte order.
    std::string out = buffer_.substr(buffer_pos_);
    buffer_.clear();
    buffer_pos_ = 0;
    while (!eof_) out += read_and_convert_chunk();
    return out;
}

// Returns fewer than size bytes only when the data has ended; a size of 0 returns nothing and does
// not touch the source.
std::string EOLConvertingStream::read(std::ptrdiff_t size) {
    if (size == -1) return read_all();
    if (size < 0) throw InvalidArgument("read size must be -1 or at least 0 (got " + std::to_string(size) + ")");
    const auto want = static_cast<std::size_t>(size);
    while (buffer_.size() - buffer_pos_ < want && !eof_) {
        std::string piece = read_and_convert_chunk();
        if (piece.empty()) continue;
        if (buffer_pos_ > 0) {  // drop what was returned before growing
            buffer_.erase(0, buffer_pos_);
            buffer_pos_ = 0;
        }
        if (buffer_.empty())
            buffer_ = std::move(piece);
        else
            buffer_ += piece;
    }
    const std::size_t n = std::min(want, buffer_.size() - buffer_pos_);
    std::string out = buffer_.substr(buffer_pos_, n);
    buffer_pos_ += n;
    // Once everything is handed out the position returns to 0, so returned bytes are not kept.
    if (buffer_pos_ == buffer_.size()) {
        buffer_.clear();
        buffer_pos_ = 0;
    }
    return out;
}

// Returns the number of bytes written after conversion, not the number read.
std::uint64_t convert_stream(ByteSource& source, ByteSink& target, std::string_view target_eol,
                             std::ptrdiff_t chunk_size) {
    EOLConvertingStream stream(source, target_eol, chunk_size);
    std::uint64_t count = 0;
    for (;;) {
        // The constructor has refused a chunk_size below 1, so this is never -1, which would read
        // everything at once, nor 0, whose empty piece would look like the end.
        const std::string piece = stream.read(chunk_size);
        if (piece.empty()) return count;
        target.write(piece);
        count += piece.size();
    }
}

}  // namespace quorvane::transfer
