// Telling text from binary: by extension first, else by a NUL byte in the first block.

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "ascii.hpp"
#include "newline_mapper_log.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/transfer/newline_mapper.hpp"

namespace quorvane::transfer {

namespace {

// Decides whether a file or stream is to be treated as binary. Both is_binary overloads ask
// by_extension first, which looks the lower-cased extension up in two fixed tables. When neither
// table knows it, the verdict is scan: read_magic_bytes fetches the head of the data and
// by_content judges it. A head that could not be read travels as nullopt and ends as binary, so
// data that cannot be examined is not reported as text.
constexpr std::size_t MAGIC_SCAN_SIZE = 8192;

// Entries need a leading dot and lower case, the form get_extension returns. The views point at
// string literals, which live as long as the program.
const std::unordered_set<std::string_view>& binary_extensions() {
    static const std::unordered_set<std::string_view> table = {
        ".png", ".jpg", ".jpeg", ".gif", ".bmp", ".ico", ".pdf", ".zip", ".tar", ".gz", ".bz2", ".xz",
        ".7z", ".rar", ".exe", ".dll", ".so", ".dylib", ".o", ".a", ".pyc", ".pyo", ".whl", ".egg",
        ".bin", ".dat", ".db", ".sqlite", ".sqlite3", ".mp3", ".mp4", ".avi", ".mkv", ".wav", ".flac",
        ".ttf", ".otf", ".woff", ".woff2", ".class", ".jar", ".war", ".wasm", ".pak", ".asar"};
    return table;
}

const std::unordered_set<std::string_view>& text_extensions() {
    static const std::unordered_set<std::string_view> table = {
        ".py", ".js", ".ts", ".tsx", ".jsx", ".json", ".yaml", ".yml", ".md", ".txt", ".html",
        ".htm", ".css", ".xml", ".svg", ".sh", ".bash", ".bat", ".cmd", ".ps1", ".cfg", ".ini",
        ".conf", ".env", ".toml", ".sql", ".csv", ".log", ".rst", ".tex", ".r", ".rb", ".go",
        ".java", ".c", ".cpp", ".h", ".hpp", ".cs", ".rs", ".swift", ".kt", ".scala", ".pl", ".lua",
        ".vim", ".el", ".diff", ".patch", ".makefile", ".dockerfile", ".gitignore", ".gitattributes",
        ".editorconfig", ".prettierrc", ".eslintrc", ".map", ".graphql", ".proto", ".tf", ".hcl",
        ".j2", ".jinja2"};
    return table;
}

// Well-known names without an extension.
const std::unordered_map<std::string_view, std::string_view>& special_names() {
    // Keys are lower case because get_extension lowers the name before the look-up. Names such as
    // ".gitignore" are here because a leading dot does not start an extension. A value that
    // neither extension table holds, such as ".jenkinsfile", still leads to a scan of the content.
    static const std::unordered_map<std::string_view, std::string_view> table = {
        {"makefile", ".makefile"},       {"dockerfile", ".dockerfile"},
        {"jenkinsfile", ".jenkinsfile"}, {"vagrantfile", ".vagrantfile"},
        {".gitignore", ".gitignore"},    {".gitattributes", ".gitattributes"},
        {".editorconfig", ".editorconfig"}, {".prettierrc", ".prettierrc"},
        {".eslintrc", ".eslintrc"}};
    return table;
}

// Gives up to MAGIC_SCAN_SIZE bytes: fewer for a short file, an empty string for an empty one.
// Only a failure gives nullopt.
std::optional<std::string> read_magic_bytes(const std::string& path) {
    // Only a regular file is read: a FIFO in the file's place cannot stall the check.
    int err = 0;
    std::string bytes(MAGIC_SCAN_SIZE, '\0');
    std::size_t got = 0;
    try {
        const UniqueFd fd = open_regular_file(path);
        while (got < bytes.size()) {
            // One read may return less than was asked for, so the loop goes on until the block is
            // full or read reports the end with 0.
            const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) err = errno;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
    } catch (const SystemFailure& e) {
        err = e.error_code();
    }
    // An error drops the bytes that had already arrived, so a partial head is not judged.
    if (err != 0) {
        newline_mapper_log().warning("Cannot read file for binary detection: %s: %s", path, std::strerror(err));
        return std::nullopt;
    }
    bytes.resize(got);
    return bytes;
}

std::optional<std::string> read_magic_bytes(std::istream& stream) {
    const char* failure = nullptr;
    std::string bytes(MAGIC_SCAN_SIZE, '\0');
    // The position is kept so the caller can afterwards read the same data from the start. A
    // stream that cannot tell its position is not read, so nothing is consumed.
    const std::istream::pos_type start = stream.tellg();
    if (start == std::istream::pos_type(-1)) {
        failure = "the stream cannot tell its position";
    } else {
        stream.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        bytes.resize(static_cast<std::size_t>(stream.gcount()));
        // Only bad() counts here, since a stream shorter than the block also sets the fail bit.
        // That bit must be cleared before seekg, which would otherwise fail.
        if (stream.bad()) {
            failure = "reading the stream failed";
        } else {
            stream.clear();  // end of data is no failure
            stream.seekg(start);
            if (stream.fail()) failure = "the stream cannot seek";
        }
    }
    if (failure) {
        newline_mapper_log().warning("Cannot read stream for binary detection: %s", failure);
        return std::nullopt;
    }
    return bytes;
}

enum class Verdict { binary, text, scan };

Verdict by_extension(std::string_view filename) {
    if (filename.empty()) return Verdict::scan;
    // A name without a known extension yields an empty string, which is in neither table and so
    // ends as scan.
    const std::string ext = detail::get_extension(filename);
    if (binary_extensions().count(ext)) return Verdict::binary;
    if (text_extensions().count(ext)) return Verdict::text;
    return Verdict::scan;
}

// The test for a missing head comes first because the search dereferences it. UTF-16 text counts
// as binary: its "A" is the bytes 41 00.
bool by_content(const std::optional<std::string>& head, std::string_view filename) {
    if (!head || head->find('\0') != std::string::npos) return true;
    if (filename.empty())
        newline_mapper_log().warning("File with unknown extension, treating as text for EOL conversion");
    else
        newline_mapper_log().warning("File %s has unknown extension, treating as text for EOL conversion",
                                     filename);
    return false;
}

}  // namespace

namespace detail {

std::string get_extension(std::string_view filename) {
    // Last component that is neither empty nor ".": "dir/Makefile/" names Makefile.
    std::string_view name;
    // Walks back one component at a time. For "dir/Makefile/" the first part, after the slash at
    // 12, is empty; end moves to 12, the next slash is at 3, and the part is "Makefile".
    std::size_t end = filename.size();
    while (end > 0) {
        const std::size_t slash = filename.rfind('/', end - 1);
        const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
        const std::string_view part = filename.substr(begin, end - begin);
        if (!part.empty() && part != ".") {
            name = part;
            break;
        }
        if (slash == std::string_view::npos) break;
        end = slash;
    }
    const std::size_t dot = name.rfind('.');
    // "a.tar.GZ" gives ".gz". A dot at the very start or end does not count, so ".gitignore" and
    // "notes." go to the table of whole names.
    if (dot != std::string_view::npos && dot != 0 && dot != name.size() - 1)
        return lower_ascii(name.substr(dot));
    auto it = special_names().find(lower_ascii(name));
    return it == special_names().end() ? std::string() : std::string(it->second);
}

}  // namespace detail

bool is_binary(const std::string& path, std::string_view filename) {
    // The name only steers the extension check and the log text; the content is read from path.
    if (filename.empty()) filename = path;
    switch (by_extension(filename)) {
        case Verdict::binary: return true;
        case Verdict::text: return false;
        case Verdict::scan: break;
    }
    return by_content(read_magic_bytes(path), filename);
}

// With an empty filename the content alone decides. After a successful scan the stream stands
// where it was before the call.
bool is_binary(std::istream& stream, std::string_view filename) {
    switch (by_extension(filename)) {
        case Verdict::binary: return true;
        case Verdict::text: return false;
        case Verdict::scan: break;
    }
    return by_content(read_magic_bytes(stream), filename);
}

}  // namespace quorvane::transfer
