#pragma once

// Line endings in transfers: text or binary, the converting stream, and which ending a file gets.

#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

#include "quorvane/base/json.hpp"
#include "quorvane/base/unique_fd.hpp"
#include "quorvane/rule_evaluator/rule_evaluator.hpp"
#include "quorvane/transfer/target_platform.hpp"

namespace quorvane::transfer {

// ---- Text and binary classification ---------------------------------------

// Whether a file is to be left unconverted. The extension of `filename` (the
// path itself when no name is given) decides first: a binary extension means
// binary, a text extension text, without reading anything. Otherwise the
// first 8192 bytes are scanned: a NUL byte means binary, none means text (with
// a warning, so such guesses can be audited). Unreadable content is binary.
bool is_binary(const std::string& path, std::string_view filename = {});
// The same for an open stream: it is read from where it stands and moved back
// there; a stream that cannot tell, read or seek counts as unreadable.
bool is_binary(std::istream& stream, std::string_view filename = {});

namespace detail {
// Lower-cased extension of a file name's last "/" component (".gz" for
// "a.tar.gz"), a pseudo-extension for well-known names without one
// (".makefile"), or "".
std::string get_extension(std::string_view filename);
}  // namespace detail

// ---- Line-ending converting stream ----------------------------------------

inline constexpr std::string_view CR = "\r";
inline constexpr std::string_view LF = "\n";
inline constexpr std::string_view CRLF = "\r\n";
inline constexpr std::size_t CHUNK_SIZE = 65536;

// A transfer's line-ending setting: "on", "off" or "auto".
using EOLParam = std::string;

// Where a converting stream reads raw bytes from.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Up to max bytes into buf; 0 only at the end of the data.
    virtual std::size_t read(char* buf, std::size_t max) = 0;
    // Releases what the source holds; sources that hold nothing ignore it.
    virtual void close() {}
};

// Where convert_stream writes converted bytes.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual void write(std::string_view bytes) = 0;
};

// A local file read through its descriptor; close() closes it, and a read
// after that fails.
class FileSource : public ByteSource {
public:
    explicit FileSource(const std::string& path);  // throws SystemFailure
    ~FileSource() override;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;
    std::size_t read(char* buf, std::size_t max) override;
    void close() override;

private:
    UniqueFd fd_;
};

// Collects what is written.
class StringSink : public ByteSink {
public:
    void write(std::string_view bytes) override { data.append(bytes); }
    std::string data;
};

// Reads a source with every line ending (CRLF, lone CR, lone LF) turned into
// target_eol (LF or CRLF), one source chunk at a time, so memory stays bounded
// whatever the size. A CR that ends a chunk is held until the next chunk
// shows whether an LF follows. The source stays the caller's; close() (or
// closing()) closes it.
class EOLConvertingStream {
public:
    // Throws InvalidArgument for a target other than LF or CRLF and for a
    // chunk size below 1.
    EOLConvertingStream(ByteSource& source, std::string_view target_eol, std::ptrdiff_t chunk_size = CHUNK_SIZE);

    // size -1: everything that remains; size >= 0: at most size bytes, fewer
    // only at the end of the data. Other negative sizes throw InvalidArgument.
    std::string read(std::ptrdiff_t size = -1);
    void close() { source_.close(); }

    // Closes the source when it goes out of scope, also on the way out of an
    // error.
    class CloseGuard {
    public:
        explicit CloseGuard(EOLConvertingStream& stream) : stream_(stream) {}
        ~CloseGuard() {
            try {
                stream_.close();
            } catch (...) {
                // A close failure must not replace the error that is leaving.
            }
        }
        CloseGuard(const CloseGuard&) = delete;
        CloseGuard& operator=(const CloseGuard&) = delete;

    private:
        EOLConvertingStream& stream_;
    };
    [[nodiscard]] CloseGuard closing() { return CloseGuard(*this); }

private:
    std::string read_all();
    std::string read_and_convert_chunk();
    std::string convert(const char* data, std::size_t size) const;

    ByteSource& source_;
    bool target_crlf_;
    std::size_t chunk_size_;
    bool pending_cr_ = false;
    bool eof_ = false;
    std::string buffer_;
    std::size_t buffer_pos_ = 0;  // bytes of buffer_ already returned
    std::string raw_;             // one source chunk, with room for a held CR
};

// Copies all of source to target through a converting stream and returns the
// number of converted bytes written. Closes and flushes nothing.
std::uint64_t convert_stream(ByteSource& source, ByteSink& target, std::string_view target_eol,
                             std::ptrdiff_t chunk_size = CHUNK_SIZE);

// ---- Line-ending selection and the eol_policy evaluator -------------------

// CRLF on a Windows workstation, else LF.
std::string_view detect_local_eol();
// CRLF for exactly "windows", else LF.
std::string_view get_eol_for_os(std::string_view os_type);
std::string_view get_eol_for_os(TargetPlatform platform);
// The destination's line ending: the workstation's for "download", the
// remote platform's for "upload" and anything else.
std::string_view detect_target_eol(std::string_view target_platform, std::string_view direction);
std::string_view detect_target_eol(TargetPlatform platform, std::string_view direction);

// Whether a transfer converts: never between equal line endings; otherwise a
// policy verdict "enabled"/"disabled" decides, then eol_param "off" says no,
// and anything else says yes.
bool should_convert(std::string_view local_eol, std::string_view remote_eol, std::string_view eol_param = "auto",
                    const std::optional<std::string>& policy_verdict = std::nullopt);

// "enabled" or "disabled" when an eol_policy rule for the request forces one,
// else none. A failing rule look-up is logged and gives none. Throws
// InvalidArgument for a request that is not a map or a rule whose params are
// not a map or whose force_eol is not text.
std::optional<std::string> get_eol_policy_verdict(const rule_evaluator::RuleEngine* engine,
                                                  const std::string& client_id, const Json& request,
                                                  const std::string& req_type);

// Whether an eol_policy rule applies: uploads and downloads whose remote_path
// (else local_path) the rule's pattern finds; an empty pattern applies to all.
bool eol_policy_evaluator(const rule_evaluator::Rule& rule, const Json& request, const std::string& req_type,
                          const std::string& client_id);

// Registers eol_policy_evaluator for the feature "eol_policy". Call once at
// start-up, before the policy engine is asked about the feature.
void register_eol_policy();

}  // namespace quorvane::transfer
