// Steps in held folders: the command built, its output read strictly.

#include "files/held_steps.hpp"

#include <cstdio>
#include <ctime>
#include <optional>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/shell.hpp"

namespace quorvane::remote_link {

namespace {

constexpr std::string_view BEGIN = "@held", END = "@end", RESULT = "@r ";
// Bytes of a start-up file's words passed over before the start marker.
constexpr std::size_t MOST_BYTES_BEFORE = 4096;
// Steps in one command at most, whatever their names' length: bounds its
// output within what a command beside the SFTP channel keeps of it.
constexpr std::size_t MOST_STEPS = 1024;
// "@r K WORD" and its line end, over-counted.
constexpr std::size_t OUTPUT_PER_STEP = 32;

// One word per outcome; each step's line ends with one.
struct Word {
    std::string_view word;
    HeldOutcome outcome;
};
constexpr Word WORDS[] = {
    {"ok", HeldOutcome::done},
    {"moved", HeldOutcome::folder_changed},
    {"gone", HeldOutcome::gone},
    {"kind", HeldOutcome::wrong_kind},
    {"fail", HeldOutcome::refused},
};

// Each step a function of the script, given its number and its operands;
// each says its word on a line of its own. Errors go nowhere (a terminal
// would mix them in), and nothing reads the terminal. mv -T renames over a
// file or a link, never into a folder; both GNU and busybox have it. The
// BSDs' mv has no -T but -h (a link to a folder is renamed over, not
// followed); as it would rename into a folder, a folder there is refused
// first, and one made there in between is still inside the held folder.
// touch -t is read in TZ's time, so the time goes as UTC.
constexpr std::string_view SCRIPT_HEAD =
    R"sh(exec 2>/dev/null </dev/null; echo @held; )sh"
    R"sh(qv_mv() { if [ -h "$2" ]; then w=kind; elif ! [ -e "$2" ]; then w=gone; elif ! [ -f "$2" ]; then w=kind; )sh"
    R"sh(elif [ -d "$3" ] && ! [ -h "$3" ]; then w=fail; )sh"
    R"sh(elif mv -f -T -- "$2" "$3" || mv -f -h -- "$2" "$3"; then w=ok; else w=fail; fi; echo "@r $1 $w"; }; )sh"
    R"sh(qv_rm() { if [ -h "$2" ]; then w=; elif ! [ -e "$2" ]; then w=gone; elif [ -d "$2" ]; then w=kind; else w=; fi; )sh"
    R"sh(if [ -z "$w" ]; then if rm -f -- "$2"; then w=ok; else w=fail; fi; fi; echo "@r $1 $w"; }; )sh"
    R"sh(qv_rd() { if [ -h "$2" ]; then w=kind; elif ! [ -e "$2" ]; then w=gone; elif ! [ -d "$2" ]; then w=kind; )sh"
    R"sh(elif rmdir -- "$2"; then w=ok; else w=fail; fi; echo "@r $1 $w"; }; )sh"
    R"sh(qv_md() { if mkdir -- "$2"; then w=ok; else w=fail; fi; echo "@r $1 $w"; }; )sh"
    R"sh(qv_tm() { if [ -h "$2" ]; then w=kind; elif ! [ -e "$2" ]; then w=gone; elif ! [ -f "$2" ]; then w=kind; )sh"
    R"sh(elif TZ=UTC0 touch -c -h -t "$3" -- "$2"; then w=ok; else w=fail; fi; echo "@r $1 $w"; }; )sh";

// The same steps where the server has perl: one process for the whole
// command instead of one a step (a rename's cost is the process that makes
// it). Four words a step: its number, what it does and its operands; "cd"
// enters a folder as cd -P does and holds it only where getcwd then tells
// the path asked for. perl's rename is rename(2): over a file or a link,
// never over a folder, as mv -T; across file systems (a copy's temporary
// file in REMOTE_DIR, its folder a mount below it) it cannot, and mv -T
// copies as the steps without perl do; unlink removes a link itself; a time
// is set by touch -h, run in the held folder, as perl's own utime follows a
// link.
constexpr std::string_view PERL_STEPS =
    R"pl(use Cwd (); $|=1; my $held = 0; while (@ARGV >= 4) { my ($k, $o, $a, $b) = splice(@ARGV, 0, 4); )pl"
    R"pl(if ($o eq "cd") { $held = chdir($a) && Cwd::getcwd() eq $a; next } )pl"
    R"pl(my $w = "fail"; if (!$held) { $w = "moved" } )pl"
    R"pl(elsif ($o eq "mv") { if (-l $a) { $w = "kind" } elsif (!-e _) { $w = "gone" } elsif (!-f _) { $w = "kind" } )pl"
    R"pl(else { $w = rename($a, $b) || ($!{EXDEV} && system("mv", "-f", "-T", "--", $a, $b) == 0) ? "ok" : "fail" } } )pl"
    R"pl(elsif ($o eq "rm") { if (-l $a) { $w = unlink($a) ? "ok" : "fail" } elsif (!-e _) { $w = "gone" } )pl"
    R"pl(elsif (-d _) { $w = "kind" } else { $w = unlink($a) ? "ok" : "fail" } } )pl"
    R"pl(elsif ($o eq "rd") { if (-l $a) { $w = "kind" } elsif (!-e _) { $w = "gone" } elsif (!-d _) { $w = "kind" } )pl"
    R"pl(else { $w = rmdir($a) ? "ok" : "fail" } } )pl"
    R"pl(elsif ($o eq "md") { $w = mkdir($a) ? "ok" : "fail" } )pl"
    R"pl(elsif ($o eq "tm") { if (-l $a) { $w = "kind" } elsif (!-e _) { $w = "gone" } elsif (!-f _) { $w = "kind" } )pl"
    R"pl(else { local $ENV{TZ} = "UTC0"; $w = system("touch", "-c", "-h", "-t", $b, "--", $a) == 0 ? "ok" : "fail" } } )pl"
    R"pl(print "\@r $k $w\n"; })pl";
constexpr std::string_view SCRIPT_TAIL = " fi; echo @end";

// A folder entered, its steps, and the word for each of them when it
// cannot be entered or is not where the server resolved it: pwd -P's
// answer compared with a mark after it, so that a line end that ends the
// folder's name counts too.
std::string folder_open(const std::string& folder) {
    return "if cd -P -- " + shell_quote(folder) + " && p=$(pwd -P; echo .) && [ \"$p\" = " +
           shell_quote(folder + "\n.") + " ]; then";
}
std::string folder_close(std::size_t first, std::size_t last) {
    return " else k=" + std::to_string(first) + "; while [ \"$k\" -le " + std::to_string(last) +
           " ]; do echo \"@r $k moved\"; k=$((k+1)); done; fi; ";
}

std::string operand(const std::string& name) { return shell_quote("./" + name); }

void check_name(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        throw InvalidArgument("not a name within one folder: " + name);
}

// touch -t's form of mtime in UTC: CCYYMMDDhhmm.ss.
std::string touch_stamp(std::int64_t mtime) {
    const auto t = static_cast<std::time_t>(mtime);
    std::tm utc{};
    if (mtime < 0 || !::gmtime_r(&t, &utc)) throw InvalidArgument("a time before 1970 cannot be set");
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d.%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                  utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

// A step written both ways: perl's words and the function's call.
struct StepText {
    std::string perl, call;
};
StepText step_text(const HeldStep& step, std::size_t number) {
    check_name(step.name);
    const std::string k = std::to_string(number);
    const auto both = [&](const char* function, const char* word, const std::string& a, const std::string& b) {
        return StepText{" " + k + " " + word + " " + a + " " + (b.empty() ? "''" : b),
                        " " + std::string(function) + " " + k + " " + a + (b.empty() ? "" : " " + b) + ";"};
    };
    switch (step.kind) {
        case HeldStep::Kind::rename: {
            // An entry of the folder, or of one of the folders above it.
            std::string_view from = step.from;
            while (from.starts_with("../")) from.remove_prefix(3);
            check_name(std::string(from));
            return both("qv_mv", "mv", operand(step.from), operand(step.name));
        }
        case HeldStep::Kind::remove_file: return both("qv_rm", "rm", operand(step.name), "");
        case HeldStep::Kind::remove_dir: return both("qv_rd", "rd", operand(step.name), "");
        case HeldStep::Kind::make_dir: return both("qv_md", "md", operand(step.name), "");
        case HeldStep::Kind::set_mtime: {
            const std::string stamp = touch_stamp(step.mtime);
            return both("qv_tm", "tm", operand(step.name), stamp);
        }
    }
    return {};
}

// What a piece of script adds to the line remote_sh_line makes of it.
std::size_t line_cost(const std::string& piece) {
    static const std::size_t empty = remote_sh_line("").size();
    return remote_sh_line(piece).size() - empty;
}

// The line's own words split the script every few thousand bytes (three
// bytes each), wherever the pieces fall: room kept for them.
constexpr std::size_t SPLIT_ROOM = (REMOTE_LINE_LIMIT / 3900 + 1) * 3 + 16;

std::pair<std::string_view, std::size_t> take_line(std::string_view text) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return {text, std::string_view::npos};  // not whole
    std::string_view line = text.substr(0, end);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return {line, end + 1};
}

// A step's number as written (decimal, no leading zero), at most count.
std::optional<std::size_t> number_in(std::string_view word, std::size_t count) {
    if (word.empty() || word.size() > 9 || word[0] == '0' ||
        word.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    std::size_t n = 0;
    for (char c : word) n = n * 10 + static_cast<std::size_t>(c - '0');
    if (n == 0 || n > count) return std::nullopt;
    return n;
}

}  // namespace

HeldBatch next_held_batch(const std::vector<HeldStep>& steps, std::size_t first) {
    // perl where the server has it, else the functions folder by folder.
    const std::string perl_head = "if command -v perl >/dev/null; then perl -e " + shell_quote(PERL_STEPS) + " --";
    const std::string sh_head = "; else";
    const std::size_t fixed = line_cost(std::string(SCRIPT_HEAD) + perl_head + sh_head + std::string(SCRIPT_TAIL)) +
                              SPLIT_ROOM + remote_sh_line("").size() +
                              line_cost(folder_close(MOST_STEPS, MOST_STEPS));
    std::size_t room = REMOTE_LINE_LIMIT - fixed;
    std::string perl, sh;
    std::size_t count = 0, block_first = 1;
    const std::string* folder = nullptr;
    for (std::size_t i = first; i < steps.size() && count < MOST_STEPS; ++i) {
        const HeldStep& step = steps[i];
        if (step.folder.empty() || step.folder[0] != '/')
            throw InvalidArgument("not an absolute folder: " + step.folder);
        const std::size_t number = count + 1;
        const bool opens = !folder || *folder != step.folder;
        const StepText text = step_text(step, number);
        std::string perl_piece, sh_piece;
        if (opens) {
            perl_piece = " 0 cd " + shell_quote(step.folder) + " ''";
            sh_piece = (folder ? folder_close(block_first, number - 1) : " ") + folder_open(step.folder);
        }
        perl_piece += text.perl;
        sh_piece += text.call;
        // The block's close is kept room for (fixed).
        const std::size_t cost = line_cost(perl_piece) + line_cost(sh_piece);
        if (cost > room) break;
        room -= cost;
        perl += perl_piece;
        sh += sh_piece;
        if (opens) block_first = number;
        folder = &step.folder;
        ++count;
    }
    if (count == 0 && first < steps.size())
        throw InvalidArgument("the name " + steps[first].name + " is too long for a command line");
    if (count > 0) sh += folder_close(block_first, count);
    else sh += " :";
    return {.command = remote_sh_line(std::string(SCRIPT_HEAD) + perl_head + perl + sh_head + sh +
                                      std::string(SCRIPT_TAIL)),
            .first = first,
            .count = count,
            .output_limit = 2 * MOST_BYTES_BEFORE + OUTPUT_PER_STEP * count};
}

std::vector<HeldOutcome> read_held_batch(std::string_view output, std::size_t count) {
    std::vector<HeldOutcome> outcomes(count, HeldOutcome::unknown);
    const auto none = [&] { return std::vector<HeldOutcome>(count, HeldOutcome::unknown); };
    std::string_view rest = output;
    for (;;) {
        if (output.size() - rest.size() > MOST_BYTES_BEFORE) return none();
        const auto [line, next] = take_line(rest);
        if (next == std::string_view::npos) return none();
        rest.remove_prefix(next);
        if (line == BEGIN) break;
    }
    std::vector<bool> said(count + 1, false);
    for (;;) {
        const auto [line, next] = take_line(rest);
        // Cut short: what was said holds, the rest has no line.
        if (next == std::string_view::npos) return outcomes;
        rest.remove_prefix(next);
        if (line == END) return outcomes;
        if (!line.starts_with(RESULT)) return none();
        const std::string_view words = line.substr(RESULT.size());
        const std::size_t blank = words.find(' ');
        if (blank == std::string_view::npos) return none();
        const auto number = number_in(words.substr(0, blank), count);
        if (!number || said[*number]) return none();
        said[*number] = true;
        const std::string_view word = words.substr(blank + 1);
        const Word* known = nullptr;
        for (const Word& w : WORDS)
            if (w.word == word) known = &w;
        if (!known) return none();
        outcomes[*number - 1] = known->outcome;
    }
}

}  // namespace quorvane::remote_link
