// The server's digests of many files in one command: the line built, the
// output read strictly.

#include "files/digest_batch.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/shell.hpp"
#include "quorvane/base/utf8.hpp"
#include "quorvane/digest/sha256.hpp"
#include "quorvane/digest/sha256sum.hpp"
#include "files/transfer_digests.hpp"

namespace quorvane::remote_link {

namespace {

// The sections of the output, each opened by its marker on a line of its own.
constexpr std::string_view BEGIN = "@digests", SUMS = "@sums", AFTER = "@after", END = "@end";
constexpr std::string_view NO_LOOK = "@nolook";
constexpr std::string_view NO_STAT = "@nostat";  // no stat there: no looks, each file hashed twice
constexpr std::string_view SAME = "@same";       // the looks after: those before, each
constexpr std::string_view OPENED = "@open";     // a file opened: its place and the name its descriptor goes by
constexpr std::string_view LINK = "@link ";      // without stat: the place of a name that is a link
// The SHA-256 of nothing: what a hasher that will do writes first.
constexpr std::string_view EMPTY_DIGEST = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view LOOK_MARK = "@look ";

// A file at least this large goes to the faster hasher that is slower to
// start; so do all of a part's files where they come to this much a part.
constexpr std::uint64_t LARGE_FILE_BYTES = 1 << 20;
// The word that stands for "every file is large" among the large files' numbers.
constexpr std::string_view ALL_LARGE = " all";
// Files in one command at most, whatever their names' length: bounds its output.
constexpr std::size_t MOST_FILES = 2048;
// Parts of a command that hash at once: each starts programs of its own
// (bash, a hasher, stat), which on a busy server cost more than hashing a
// few MiB, so a batch gets one more part only for so many bytes or files.
constexpr std::size_t MOST_PARTS = 4;
constexpr std::uint64_t PART_BYTES = 32 << 20;
constexpr std::size_t PART_FILES = 1000;
// Bytes of a start-up file's words passed over before the output's first marker.
constexpr std::size_t MOST_BYTES_BEFORE = 4096;
// Output one file or folder may give before od: three looks (at most 200
// bytes each, parse_look), two digest lines and its share of the others,
// each with its name and line end, over-counted; od writes each byte as
// about three.
constexpr std::size_t OUTPUT_PER_FILE = 900;
constexpr std::size_t OUTPUT_PER_NAME_BYTE = 3;
constexpr std::size_t HEX_BYTES_PER_BYTE = 4;

// A look in stat -c's words with the name after it: the name tells which
// file or folder a line is of.
std::string look_format() { return "'" + std::string(LOOK_FIELDS) + " %n'"; }

// The script around the names: the folders on the files' way, then the
// files, are looked at by name (links not followed), then the regular files
// hashed, then the folders looked at again (a file's own look after the
// hashing is the one through its open descriptor); a stat that fails (none
// there, a file gone) adds "@nolook". Everything after the first marker
// goes through od, so that names reach the reader as the bytes they are.
// Errors go nowhere (a terminal would mix them in), and nothing reads the
// terminal.
std::string script_head(const std::string& folder) {
    return "exec 2>/dev/null </dev/null; echo " + std::string(BEGIN) + "; CDPATH= cd -- " + shell_quote(folder) +
           " || exit 0; set --";
}

// The files are hashed in parts that run at once, each taking every p-th
// file: a part keeps its files by their places ("${7}"), so that no name is
// ever read as script, and its lines go out whole in turn (the first part's
// straight out, each later one's waiting until the one before has ended).
// A part opens its regular files seven at a time (the descriptors every sh
// can name), each seven in a subshell of its own that holds them while the
// next seven are opened below it; each file is then named by its holder's
// descriptor (/proc/PID/fd/N, the PID read from /proc/self/stat, so no
// program is started for it), and the innermost hashes them all and looks
// at them all through those names, a program each: the bytes and the look
// are of the file opened, whatever its name leads to meanwhile. Small files
// go to sha256sum, which starts fast; the large ones (their numbers among
// the files in b) to openssl where it is there and writes sha256sum's lines
// (its -r): several times faster where the processor has SHA instructions,
// but slower to start, so it is tried only where a file, or a part's files
// together, are large (b then says " all "). Where bash is there, a part is
// one bash instead, which holds all its files open at once ({n}<,
// /dev/fd/N): a subshell per seven files costs more than the hashing of
// small files. The looks by name go straight out, never held in the
// shell's memory. Without stat, each part hashes twice, and the names that
// are links are said before and after, the looks after in one word; a stat
// that looked at every name has shown it is there, so only after one that
// failed is stat tried on ".".
std::string script_tail(std::size_t folders, const std::string& large, bool hex, std::size_t parts) {
    const std::string look = std::string("$(stat -c ") + look_format() + R"sh( "$@" || echo )sh" +
                             std::string(NO_LOOK) + ")";
    // sh's part: the hashing and the looks through the open files named in S and L.
    const std::string sum = R"sh([ -z "$S" ] || { sha256sum $S; [ "$t" = 1 ] || sha256sum $S; }; )sh"
                            R"sh([ -z "$L" ] || { $h $L; [ "$t" = 1 ] || $h $L; }; )sh"
                            R"sh([ -z "$S$L" ] || stat -L -c ")sh" +
                            std::string(LOOK_FIELDS) + " %n\" $S $L || echo " + std::string(NO_LOOK);
    // bash's own part: its files and descriptors in arrays, as a loop over
    // "${!i}" and a growing "$S $y" each cost time by the count of files
    // for every file.
    const std::string bash_part =
        R"sh(d=$1; b=$2; t=$3; h=$4; p=$5; i=$6; shift 6; e=$#; a=("" "$@"); S=(); L=(); )sh"
        R"sh(while [ "$i" -le "$e" ]; do f=${a[i]}; )sh"
        R"sh(if [ -f "$f" ] && ! [ -h "$f" ] && exec {n}<"$f"; then y=/dev/fd/$n; echo "@open $i $y"; )sh"
        R"sh(case "$b" in " all "|*" $((i-d)) "*) L+=("$y") ;; *) S+=("$y") ;; esac; fi; i=$((i+p)); done; )sh"
        R"sh([ ${#S[@]} = 0 ] || { sha256sum "${S[@]}"; [ "$t" = 1 ] || sha256sum "${S[@]}"; }; )sh"
        R"sh([ ${#L[@]} = 0 ] || { $h "${L[@]}"; [ "$t" = 1 ] || $h "${L[@]}"; }; )sh"
        R"sh([ $((${#S[@]}+${#L[@]})) = 0 ] || stat -L -c ")sh" +
        std::string(LOOK_FIELDS) + R"sh( %n" "${S[@]}" "${L[@]}" || echo )sh" + std::string(NO_LOOK);
    // The first part's lines go straight out; each later one's wait, whole,
    // for those of the parts before it. They wait in the shell's memory, not
    // in the pipe: a full pipe would hold its part up before it is done.
    std::string pipeline = R"sh(qv_part $((d+1)) "$@")sh";
    for (std::size_t k = 2; k <= parts; ++k)
        pipeline = "{ o=$(qv_part $((d+" + std::to_string(k) + R"sh()) "$@"); )sh" +
                   R"sh([ -z "$o" ] || printf '%s\n' "$o"; } | { )sh" + pipeline + "; cat; }";
    if (parts == 1) pipeline = "( " + pipeline + " )";  // a part keeps its descriptors to itself, as in a pipe
    return "; d=" + std::to_string(folders) + "; p=" + std::to_string(parts) + "; b='" + large + " '; { " +
           R"sh(qv_links() { j=1; for f do if [ -h "$f" ]; then echo "@link $j"; fi; j=$((j+1)); done; }; )sh" +
           R"sh(qv_folders() { a=; i=1; while [ "$i" -le "$d" ]; do a="$a \"\${$i}\""; i=$((i+1)); done; )sh" +
           R"sh(eval "stat -c )sh" + look_format() + R"sh($a" || echo )sh" + std::string(NO_LOOK) + "; }; " +
           "qv_sum() { " + sum + "; }; " +
           R"sh(qv_part() { if [ -n "$B" ]; then bash -c ')sh" + bash_part +
           R"sh(' bash "$d" "$b" "$t" "$h" "$p" "$@"; else qv_hold "$@"; fi; }; )sh" +
           R"sh(B=; if command -v bash >/dev/null; then B=bash; fi; )sh" +
           R"sh(qv_hold() { i=$1; shift; n=3; w=; read -r w x </proc/self/stat; )sh" +
           R"sh(while [ "$n" -le 9 ] && [ "$i" -le $# ]; do eval "f=\${$i}"; )sh" +
           R"sh(if [ -f "$f" ] && ! [ -h "$f" ] && eval "command exec $n<\"\$f\""; then )sh" +
           R"sh(y=/proc/$w/fd/$n; echo "@open $i $y"; )sh" +
           R"sh(case "$b" in " all "|*" $((i-d)) "*) L="$L $y" ;; *) S="$S $y" ;; esac; n=$((n+1)); fi; i=$((i+p)); done; )sh" +
           R"sh(if [ "$i" -le $# ]; then ( qv_hold "$i" "$@" ); else qv_sum; fi; }; )sh" + "t=1; S=; L=; stat -c " + look_format() +
           R"sh( "$@" || { echo )sh" + std::string(NO_LOOK) +
           R"sh(; stat -L -c %d . >/dev/null || { t=2; echo )sh" + std::string(NO_STAT) +
           R"sh(; qv_links "$@"; }; }; )sh" + "echo " + std::string(SUMS) + "; h=sha256sum; " +
           R"sh(if [ "$b" != " " ] && [ "$(openssl dgst -sha256 -r /dev/null)" = ")sh" + std::string(EMPTY_DIGEST) +
           R"sh( */dev/null" ]; then h="openssl dgst -sha256 -r"; fi; )sh" +
           pipeline + "; echo " + std::string(AFTER) + R"sh(; if [ "$t" = 1 ]; then [ "$d" = 0 ] || qv_folders "$@"; )sh" +
           "else m=" + look + "; if [ \"$m\" = " + std::string(NO_LOOK) + " ]; then echo " + std::string(SAME) +
           R"sh(; else [ -z "$m" ] || printf '%s\n' "$m"; fi; qv_links "$@"; fi; )sh" + "echo " +
           std::string(END) + "; }" + (hex ? " | od -An -v -tx1" : "");
}

// How many parts a batch of so many bytes and files is hashed in.
std::size_t parts_for(std::uint64_t bytes, std::size_t files) {
    const std::uint64_t by_bytes = (bytes + PART_BYTES - 1) / PART_BYTES;
    const std::size_t by_files = (files + PART_FILES - 1) / PART_FILES;
    return std::clamp<std::size_t>(std::max(static_cast<std::size_t>(by_bytes), by_files), 1, MOST_PARTS);
}

// The name a file or folder is given in the command, and written with in the output.
std::string operand(const std::string& rel) { return "./" + rel; }

// The folders on the files' way below the batch's folder, each once, in
// the order the files first pass them; and for each file the places of
// its folders among them.
struct Operands {
    std::vector<std::string> folders;
    std::vector<std::vector<std::size_t>> folders_of;
};

// Adds file's folders to ops; the names of the folders new to it.
std::vector<std::string> add_file(Operands& ops, std::map<std::string, std::size_t, std::less<>>& seen,
                                  const BatchFile& file) {
    std::vector<std::string> added;
    std::vector<std::size_t> mine;
    for (std::size_t slash = file.rel.find('/'); slash != std::string::npos; slash = file.rel.find('/', slash + 1)) {
        std::string folder = file.rel.substr(0, slash);
        auto [it, fresh] = seen.emplace(folder, ops.folders.size());
        if (fresh) {
            ops.folders.push_back(folder);
            added.push_back(std::move(folder));
        }
        mine.push_back(it->second);
    }
    ops.folders_of.push_back(std::move(mine));
    return added;
}

// What a piece of script adds to the line remote_sh_line makes of it.
std::size_t line_cost(const std::string& piece) {
    static const std::size_t empty = remote_sh_line("").size();
    return remote_sh_line(piece).size() - empty;
}

// The line's own words split the script every few thousand bytes (three
// bytes each), wherever the pieces fall: room kept for them, and for the
// count of folders written into the tail.
constexpr std::size_t SPLIT_ROOM = (REMOTE_LINE_LIMIT / 3900 + 1) * 3 + 16;

// What one file's or folder's lines say, as they come.
struct PlaceLines {
    std::optional<ServerLook> before, after, opened;  // by name, and through the open file
    std::vector<std::string> digests;
    bool link = false;  // said to be a link (without stat)
    bool odd = false;   // a line of it twice, or a look that cannot be read
};

// The line at the start of text without its line end, and where the next starts.
std::pair<std::string_view, std::size_t> take_line(std::string_view text) {
    const std::size_t end = text.find('\n');
    return {text.substr(0, end), end == std::string_view::npos ? text.size() : end + 1};
}

// The line at the start of raw output (a terminal's carriage return dropped).
std::pair<std::string_view, std::size_t> take_raw_line(std::string_view text) {
    auto [line, next] = take_line(text);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return {line, next};
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// od's words (two hexadecimal digits each, between blanks and line ends) as
// the bytes they stand for, up to the first word of another shape (a
// logout's words after the output).
std::string from_hex(std::string_view text) {
    std::string bytes;
    std::size_t at = 0;
    while (at < text.size()) {
        const char c = text[at];
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
            ++at;
            continue;
        }
        if (at + 1 >= text.size()) break;
        const int high = hex_value(c), low = hex_value(text[at + 1]);
        const bool ends = at + 2 == text.size() || text[at + 2] == ' ' || text[at + 2] == '\n' || text[at + 2] == '\r';
        if (high < 0 || low < 0 || !ends) break;
        bytes += static_cast<char>(high * 16 + low);
        at += 2;
    }
    return bytes;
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

// A place (1 for the first operand) written in decimal, at most last; none otherwise.
std::optional<std::size_t> place_in(std::string_view word, std::size_t last) {
    if (word.empty() || word.size() > 9 || word.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    std::size_t n = 0;
    for (char c : word) n = n * 10 + static_cast<std::size_t>(c - '0');
    if (n == 0 || n > last) return std::nullopt;
    return n;
}

// A folder on a file's way: a folder by its looks, the same before and
// after, or (without stat) no link.
bool folder_held(const PlaceLines& lines, bool without_looks) {
    if (lines.odd || lines.link) return false;
    if (without_looks) return !lines.before && !lines.after;
    return lines.before && lines.after && *lines.before == *lines.after && lines.before->folder();
}

// The verdict on one file from its lines: its digest where its looks show
// it as listed, not a link, the file that was hashed (through the open
// file: the same device and inode) and unchanged across the hashing, below
// folders that held; without stat, where it was hashed twice alike.
std::string verdict(const PlaceLines& lines, const BatchFile& asked, bool without_looks) {
    if (lines.odd) return {};
    if (without_looks) {
        if (lines.link || lines.before || lines.after || lines.opened || lines.digests.size() != 2 ||
            lines.digests[0] != lines.digests[1])
            return {};
        return lines.digests[0];
    }
    // The look through the open file, after the hashing, is the file's look
    // after; one by name, where there is one, must agree too.
    if (lines.link || lines.digests.size() != 1 || !lines.before || !lines.opened) return {};
    if ((lines.after && !(*lines.before == *lines.after)) || lines.opened->line != lines.before->line ||
        !lines.before->regular_file())
        return {};
    if (lines.before->size != asked.size || asked.mtime < 0 ||
        lines.before->mtime != static_cast<std::uint64_t>(asked.mtime))
        return {};
    return lines.digests[0];
}

// Whether a batch's output must come as od's hexadecimal: the command's
// reader decodes UTF-8, so a name that is not UTF-8 would come back as
// another; od costs about four bytes of output a byte, so only then.
bool needs_bytes(const std::vector<BatchFile>& files) {
    return std::any_of(files.begin(), files.end(), [](const BatchFile& f) { return !is_valid_utf8(f.rel); });
}

// The output after its first marker, past a start-up file's words; none
// where the marker is missing or comes too late.
std::optional<std::string_view> past_start(std::string_view output) {
    std::string_view rest = output;
    for (;;) {
        if (rest.empty() || output.size() - rest.size() > MOST_BYTES_BEFORE) return std::nullopt;
        const auto [line, next] = take_raw_line(rest);
        rest.remove_prefix(next);
        if (line == BEGIN) return rest;
    }
}

// The places of a batch: the folders on the files' way first, then the
// files, as the command named them (1 for the first).
struct BatchPlaces {
    Operands ops;
    std::size_t folders = 0, count = 0;
    std::map<std::string, std::size_t, std::less<>> by_name;
};

BatchPlaces places_of(const std::vector<BatchFile>& files) {
    BatchPlaces places;
    std::map<std::string, std::size_t, std::less<>> seen;
    for (const BatchFile& file : files) add_file(places.ops, seen, file);
    places.folders = places.ops.folders.size();
    places.count = places.folders + files.size();
    for (std::size_t k = 0; k < places.folders; ++k) places.by_name.emplace(operand(places.ops.folders[k]), k + 1);
    for (std::size_t i = 0; i < files.size(); ++i)
        places.by_name.emplace(operand(files[i].rel), places.folders + i + 1);
    return places;
}

enum class Section { before,
                     sums,
                     after };

// What the output has said so far, place by place and as a whole.
struct BatchReading {
    explicit BatchReading(std::size_t places) : lines(places + 1), opened_before(places + 1, false) {}
    Section section = Section::before;
    std::vector<PlaceLines> lines;  // by place; 0 unused
    std::vector<bool> opened_before;
    std::map<std::string, std::size_t, std::less<>> held;  // the place each open file's name stands for now
    bool in_opens = false;
    bool no_look_before = false, no_look_after = false, same_after = false, any_look = false;
    bool without_looks = false;
};

// Takes a marker line that its section allows; false for any other line.
bool read_marker(std::string_view line, BatchReading& r) {
    if (line == SUMS && r.section == Section::before) {
        r.section = Section::sums;
        return true;
    }
    if (line == AFTER && r.section == Section::sums) {
        r.section = Section::after;
        return true;
    }
    if (line == SAME && r.section == Section::after) {
        r.same_after = true;
        return true;
    }
    if (line == NO_LOOK) {
        if (r.section == Section::before) r.no_look_before = true;
        if (r.section == Section::after) r.no_look_after = true;
        return true;
    }
    if (line == NO_STAT && r.section == Section::before) {
        r.without_looks = true;
        return true;
    }
    return false;
}

// A line of the hashing: a file opened, its digest, or its look through the
// open descriptor. False for a line of no place asked for, or of no shape:
// what else the output says cannot be trusted either.
bool read_sums_line(std::string_view line, const BatchPlaces& places, BatchReading& r) {
    if (line.starts_with(OPENED)) {
        // "@open PLACE NAME": the name the file's open descriptor goes by in
        // this part's lines; a part's names start afresh.
        if (!r.in_opens) r.held.clear();
        r.in_opens = true;
        const std::string_view words = line.substr(OPENED.size());
        const std::size_t blank = words.find(' ', 1);
        if (words.empty() || words.front() != ' ' || blank == std::string_view::npos) return false;
        const auto place = place_in(words.substr(1, blank - 1), places.count);
        if (!place || *place <= places.folders) return false;
        r.lines[*place].odd = r.lines[*place].odd || r.opened_before[*place];
        r.opened_before[*place] = true;
        return r.held.emplace(std::string(words.substr(blank + 1)), *place).second;
    }
    r.in_opens = false;
    std::size_t place = 0;
    if (auto look = look_and_name(line)) {
        if (const auto it = r.held.find(look->second); it != r.held.end()) place = it->second;
        if (place == 0) return false;
        r.lines[place].odd = r.lines[place].odd || r.lines[place].opened.has_value();
        r.lines[place].opened = std::move(look->first);
        return true;
    }
    auto read = digest_and_name(line);
    if (!read) return false;
    if (const auto it = r.held.find(read->second); it != r.held.end()) place = it->second;
    if (place == 0) return false;
    r.lines[place].digests.push_back(std::move(read->first));
    return true;
}

// A line of the looks by name, before or after the hashing (or, without
// stat, a name that is a link). False as read_sums_line.
bool read_look_line(std::string_view line, const BatchPlaces& places, BatchReading& r) {
    if (line.starts_with(LINK)) {
        const auto place = place_in(line.substr(LINK.size()), places.count);
        if (!place) return false;
        r.lines[*place].link = true;
        return true;
    }
    auto read = look_and_name(line);
    if (!read) return false;
    const auto it = places.by_name.find(read->second);
    if (it == places.by_name.end()) return false;
    PlaceLines& place = r.lines[it->second];
    std::optional<ServerLook>& look = r.section == Section::before ? place.before : place.after;
    place.odd = place.odd || look.has_value();
    look = std::move(read->first);
    r.any_look = r.any_look || r.section == Section::before;
    return true;
}

// The looks after made whole where one word said they are those before;
// false where the output contradicts itself.
bool settle_looks_after(BatchReading& r) {
    if (r.same_after) {
        // One word for every look after, or looks of their own: not both.
        const bool own = r.no_look_after || std::any_of(r.lines.begin(), r.lines.end(), [](const PlaceLines& p) {
                             return p.after.has_value();
                         });
        if (own) return false;
        r.no_look_after = r.no_look_before;
        for (PlaceLines& place : r.lines) place.after = place.before;
    }
    // Without stat there are no looks and each file is hashed twice; looks
    // beside that word are of no server that gave it.
    return !(r.without_looks && (r.any_look || !r.no_look_before || !r.no_look_after));
}

// Each file's digest, or "" where it or a folder on its way did not hold.
std::vector<std::string> verdicts(const std::vector<BatchFile>& files, const BatchPlaces& places,
                                  const BatchReading& r) {
    std::vector<std::string> digests(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& mine = places.ops.folders_of[i];
        const bool held = std::all_of(mine.begin(), mine.end(), [&](std::size_t k) {
            return folder_held(r.lines[k + 1], r.without_looks);
        });
        if (held) digests[i] = verdict(r.lines[places.folders + i + 1], files[i], r.without_looks);
    }
    return digests;
}

}  // namespace

bool batchable(std::string_view rel) {
    return !rel.empty() && rel.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos;
}

DigestBatch next_digest_batch(const std::string& folder, const std::vector<BatchFile>& files, std::size_t first) {
    const std::string head = script_head(folder), tail = script_tail(0, "", true, MOST_PARTS);
    const std::size_t fixed = remote_sh_line(head + tail).size() + SPLIT_ROOM;
    if (fixed >= REMOTE_LINE_LIMIT) throw InvalidArgument("the folder's name is too long for a command line");
    std::size_t room = REMOTE_LINE_LIMIT - fixed;
    std::string folder_names, file_names, large;
    Operands ops;
    std::map<std::string, std::size_t, std::less<>> seen;
    std::size_t count = 0;
    std::uint64_t bytes = 0;
    std::size_t output_limit = 2 * MOST_BYTES_BEFORE;
    for (std::size_t i = first; i < files.size() && count < MOST_FILES; ++i) {
        std::string pieces;
        // Each folder's lines are counted once, with the first file below it.
        std::size_t lines = 1, names = files[i].rel.size() + 2;
        const std::string& rel = files[i].rel;
        for (std::size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
            if (seen.contains(std::string_view(rel).substr(0, slash))) continue;
            pieces += " " + shell_quote(operand(rel.substr(0, slash)));
            names += slash + 2;
            ++lines;
        }
        const std::string piece = " " + shell_quote(operand(rel));
        const std::string number = files[i].size >= LARGE_FILE_BYTES ? " " + std::to_string(count + 1) : "";
        const std::size_t cost = line_cost(pieces) + line_cost(piece) + line_cost(number);
        if (cost > room) break;
        room -= cost;
        folder_names += pieces;
        file_names += piece;
        large += number;
        add_file(ops, seen, files[i]);
        bytes += files[i].size;
        output_limit += OUTPUT_PER_FILE * lines + OUTPUT_PER_NAME_BYTE * names;
        ++count;
    }
    if (count == 0 && first < files.size())
        throw InvalidArgument("the name " + files[first].rel + " is too long for a command line");
    const std::vector<BatchFile> taken(files.begin() + static_cast<std::ptrdiff_t>(first),
                                       files.begin() + static_cast<std::ptrdiff_t>(first + count));
    const bool hex = needs_bytes(taken);
    const std::size_t parts = parts_for(bytes, count);
    if (bytes >= parts * LARGE_FILE_BYTES) large = ALL_LARGE;
    return {.command = remote_sh_line(head + folder_names + file_names +
                                      script_tail(ops.folders.size(), large, hex, parts)),
            .first = first,
            .count = count,
            .output_limit = hex ? output_limit * HEX_BYTES_PER_BYTE : output_limit};
}

DigestBatchRead read_digest_batch(std::string_view output, const std::vector<BatchFile>& files) {
    const std::optional<std::string_view> rest = past_start(output);
    if (!rest) return {std::vector<std::string>(files.size()), false};
    const BatchPlaces places = places_of(files);
    const bool hex = needs_bytes(files);
    const std::string decoded = hex ? from_hex(*rest) : std::string();
    std::string_view text = hex ? std::string_view(decoded) : *rest;

    BatchReading reading(places.count);
    // Cut short (no "@end"), or a line not to be trusted: no digest at all.
    const auto none = [&] { return DigestBatchRead{std::vector<std::string>(files.size()), reading.without_looks}; };
    for (;;) {
        if (text.empty()) return none();
        const auto [line, next] = hex ? take_line(text) : take_raw_line(text);
        text.remove_prefix(next);
        if (line == END && reading.section == Section::after) break;
        if (read_marker(line, reading)) continue;
        const bool read = reading.section == Section::sums ? read_sums_line(line, places, reading)
                                                           : read_look_line(line, places, reading);
        if (!read) return none();
    }
    if (!settle_looks_after(reading)) return none();
    return {verdicts(files, places, reading), reading.without_looks};
}

}  // namespace quorvane::remote_link
