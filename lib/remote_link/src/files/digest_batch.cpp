// The server's digests of many files in one command: the line built, the
// output read strictly.

#include "files/digest_batch.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/shell.hpp"
#include "quorvane/digest/sha256.hpp"
#include "quorvane/digest/sha256sum.hpp"
#include "files/transfer_digests.hpp"

namespace quorvane::remote_link {

namespace {

// The sections of the output, each opened by its marker on a line of its own.
constexpr std::string_view BEGIN = "@digests", SUMS = "@sums", AFTER = "@after", END = "@end";
constexpr std::string_view NO_LOOK = "@nolook";
constexpr std::string_view SAME = "@same";  // the looks after: those before, each
// The SHA-256 of nothing: what a hasher that will do writes first.
constexpr std::string_view EMPTY_DIGEST = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view LOOK_MARK = "@look ";
// A transfer's look (see transfer_digests.cpp) with the name after it: the
// name tells which file a line is of.
constexpr const char* LOOK_FORMAT = "'@look %d %i %s %Y %y %z %n'";
constexpr std::size_t LOOK_WORDS = 10;  // after the mark, before the name

// Files in one command at most, whatever their names' length: bounds its output.
constexpr std::size_t MOST_FILES = 2048;
// Bytes of a start-up file's words passed over before the output's first marker.
constexpr std::size_t MOST_BYTES_BEFORE = 4096;
// Output one file may give: two looks (at most 200 bytes each, parse_look)
// and a digest line, each with its name and line end, over-counted.
constexpr std::size_t OUTPUT_PER_FILE = 600;
constexpr std::size_t OUTPUT_PER_NAME_BYTE = 3;

// The script around the names: the files are looked at, the regular files
// among them hashed, then all looked at again, each line ending with the
// name given; a stat that fails (none there, no -c, a file gone) adds "@nolook".
// Errors go nowhere (a terminal would mix them in), and nothing reads the
// terminal: sha256sum given no name would.
std::string script_head(const std::string& folder) {
    return "exec 2>/dev/null </dev/null; echo " + std::string(BEGIN) + "; CDPATH= cd -- " + shell_quote(folder) +
           " || exit 0; set --";
}

// Every name is looked at (stat opens nothing); only the regular files
// are hashed, each quarter of them by a part of its own, all four at once:
// a part keeps its files by their places ("${7}"), so that no name is ever
// read as script, and its lines go out whole in turn (the first part's
// straight out, each later one's waiting in a pipe until the one before
// has ended). Where openssl is there and writes sha256sum's lines (its -r),
// it hashes: several times faster where the processor has SHA
// instructions. The looks after the hashing that equal those before, as a
// whole, are said in one word.
std::string script_tail() {
    const std::string look =
        std::string("$(stat -L -c ") + LOOK_FORMAT + R"sh( "$@" || echo )sh" + std::string(NO_LOOK) + ")";
    return "; l=" + look + R"sh(; [ -z "$l" ] || printf '%s\n' "$l"; echo )sh" + std::string(SUMS) +
           "; h=sha256sum; " + R"sh(if [ "$(openssl dgst -sha256 -r /dev/null)" = ")sh" + std::string(EMPTY_DIGEST) +
           R"sh( */dev/null" ]; then h="openssl dgst -sha256 -r"; fi; )sh" +
           R"sh(qv_part() { i=$1; shift; r=; while [ "$i" -le $# ]; do eval "f=\${$i}"; )sh" +
           R"sh(if [ -f "$f" ]; then r="$r \"\${$i}\""; fi; i=$((i+4)); done; [ -z "$r" ] || eval "$h $r"; }; )sh" +
           R"sh(qv_part 4 "$@" | { qv_part 3 "$@" | { qv_part 2 "$@" | { qv_part 1 "$@"; cat; }; cat; }; cat; }; )sh" +
           "echo " + std::string(AFTER) + "; m=" + look + R"sh(; if [ "$m" = "$l" ]; then echo )sh" +
           std::string(SAME) + R"sh(; else [ -z "$m" ] || printf '%s\n' "$m"; fi; echo )sh" + std::string(END);
}

// The name a file is given in the command, and written with in the output.
std::string operand(const BatchFile& file) { return "./" + file.rel; }

// What a piece of script adds to the line remote_sh_line makes of it.
std::size_t line_cost(const std::string& piece) {
    static const std::size_t empty = remote_sh_line("").size();
    return remote_sh_line(piece).size() - empty;
}

// The line's own words split the script every few thousand bytes (three
// bytes each), wherever the pieces fall: room kept for them.
constexpr std::size_t SPLIT_ROOM = (REMOTE_LINE_LIMIT / 3900 + 1) * 3;

// What one file's lines say, as they come.
struct FileLines {
    std::optional<ServerLook> before, after;
    std::string digest;
    bool odd = false;  // a line of it twice, or a look that cannot be read
};

// The line at the start of text without its line end (a terminal's
// carriage return included), and where the next starts.
std::pair<std::string_view, std::size_t> take_line(std::string_view text) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return {line, end == std::string_view::npos ? text.size() : end + 1};
}

// A look line split into the look and the name it ends with; none for any other shape.
std::optional<std::pair<ServerLook, std::string_view>> look_and_name(std::string_view line) {
    if (!line.starts_with(LOOK_MARK)) return std::nullopt;
    std::size_t at = LOOK_MARK.size();
    for (std::size_t word = 0; word < LOOK_WORDS; ++word) {
        at = line.find(' ', at);
        if (at == std::string_view::npos) return std::nullopt;
        ++at;
    }
    auto look = parse_look(line.substr(0, at - 1));
    if (!look) return std::nullopt;
    return std::make_pair(std::move(*look), line.substr(at));
}

// A digest line ("HEX  NAME", or "HEX *NAME" where the hasher marks binary
// reading, as openssl's -r does) split into the digest and the name; none
// for any other shape.
std::optional<std::pair<std::string, std::string_view>> digest_and_name(std::string_view line) {
    constexpr std::size_t HEX = digest::SHA256_HEX_LENGTH;
    if (line.size() < HEX + 2 || line[HEX] != ' ' || (line[HEX + 1] != ' ' && line[HEX + 1] != '*'))
        return std::nullopt;
    auto digest = digest::parse_sha256_digest(line.substr(0, HEX));
    if (!digest) return std::nullopt;
    return std::make_pair(std::move(*digest), line.substr(HEX + 2));
}

// The verdict on one file from its lines: its digest where the looks (when
// the server gave them) show it as listed and unchanged across the hashing.
std::string verdict(const FileLines& lines, const BatchFile& asked, bool no_look_before, bool no_look_after) {
    if (lines.odd || lines.digest.empty()) return {};
    if (!lines.before && !lines.after) return no_look_before && no_look_after ? lines.digest : std::string();
    if (!lines.before || !lines.after || !(*lines.before == *lines.after)) return {};
    if (lines.before->size != asked.size || asked.mtime < 0 ||
        lines.before->mtime != static_cast<std::uint64_t>(asked.mtime))
        return {};
    return lines.digest;
}

}  // namespace

bool batchable(std::string_view rel) {
    return !rel.empty() && rel.find_first_of(std::string_view("\n\r\\\0", 4)) == std::string_view::npos;
}

DigestBatch next_digest_batch(const std::string& folder, const std::vector<BatchFile>& files, std::size_t first) {
    const std::string head = script_head(folder), tail = script_tail();
    const std::size_t fixed = remote_sh_line(head + tail).size() + SPLIT_ROOM;
    if (fixed >= REMOTE_LINE_LIMIT) throw InvalidArgument("the folder's name is too long for a command line");
    std::size_t room = REMOTE_LINE_LIMIT - fixed;
    std::string names;
    std::size_t count = 0;
    std::size_t output_limit = 2 * MOST_BYTES_BEFORE;
    for (std::size_t i = first; i < files.size() && count < MOST_FILES; ++i) {
        const std::string piece = " " + shell_quote(operand(files[i]));
        const std::size_t cost = line_cost(piece);
        if (cost > room) break;
        room -= cost;
        names += piece;
        output_limit += OUTPUT_PER_FILE + OUTPUT_PER_NAME_BYTE * (files[i].rel.size() + 2);
        ++count;
    }
    if (count == 0 && first < files.size())
        throw InvalidArgument("the name " + files[first].rel + " is too long for a command line");
    return {.command = remote_sh_line(head + names + tail),
            .first = first,
            .count = count,
            .output_limit = output_limit};
}

std::vector<std::string> read_digest_batch(std::string_view output, const std::vector<BatchFile>& files) {
    std::vector<std::string> digests(files.size());
    std::map<std::string, std::size_t, std::less<>> by_name;
    for (std::size_t i = 0; i < files.size(); ++i) by_name.emplace(operand(files[i]), i);
    std::vector<FileLines> lines(files.size());

    // Past a start-up file's words to the first marker.
    std::string_view rest = output;
    for (;;) {
        if (rest.empty() || output.size() - rest.size() > MOST_BYTES_BEFORE) return digests;
        const auto [line, next] = take_line(rest);
        rest.remove_prefix(next);
        if (line == BEGIN) break;
    }
    enum class Section { before,
                         sums,
                         after } section = Section::before;
    bool no_look_before = false, no_look_after = false, same_after = false;
    for (;;) {
        if (rest.empty()) return digests;  // cut short: no "@end"
        const auto [line, next] = take_line(rest);
        rest.remove_prefix(next);
        if (line == END && section == Section::after) break;
        if (line == SUMS && section == Section::before) {
            section = Section::sums;
            continue;
        }
        if (line == AFTER && section == Section::sums) {
            section = Section::after;
            continue;
        }
        if (line == SAME && section == Section::after) {
            same_after = true;
            continue;
        }
        if (line == NO_LOOK && section != Section::sums) {
            (section == Section::before ? no_look_before : no_look_after) = true;
            continue;
        }
        // A line of no file asked for, or of no shape: what else the output
        // says cannot be trusted either.
        std::optional<std::size_t> index;
        if (section == Section::sums) {
            auto read = digest_and_name(line);
            if (!read) return std::vector<std::string>(files.size());
            if (const auto it = by_name.find(read->second); it != by_name.end()) index = it->second;
            if (!index) return std::vector<std::string>(files.size());
            FileLines& file = lines[*index];
            file.odd = file.odd || !file.digest.empty();
            file.digest = std::move(read->first);
            continue;
        }
        auto read = look_and_name(line);
        if (!read) return std::vector<std::string>(files.size());
        if (const auto it = by_name.find(read->second); it != by_name.end()) index = it->second;
        if (!index) return std::vector<std::string>(files.size());
        std::optional<ServerLook>& look = section == Section::before ? lines[*index].before : lines[*index].after;
        lines[*index].odd = lines[*index].odd || look.has_value();
        look = std::move(read->first);
    }
    if (same_after) {
        // One word for every look after, or looks of their own: not both.
        const bool own = no_look_after || std::any_of(lines.begin(), lines.end(), [](const FileLines& f) {
                             return f.after.has_value();
                         });
        if (own) return digests;
        no_look_after = no_look_before;
        for (FileLines& file : lines) file.after = file.before;
    }
    for (std::size_t i = 0; i < files.size(); ++i)
        digests[i] = verdict(lines[i], files[i], no_look_before, no_look_after);
    return digests;
}

}  // namespace quorvane::remote_link
