#pragma once

// A synchronisation's writes in the folders below the one it names, made
// from a shell that holds each folder: SFTP works by path alone, so another
// account that may write in a folder of the tree can point a name on the
// way at a folder of the user's own between any two requests, and back.
// The shell goes into the folder by its absolute path with links resolved
// (cd -P), checks that it stands where the server resolved it at the start
// (pwd -P), and then names slash-free entries of it alone: whatever the
// path leads to meanwhile, these land in the folder that was checked. Where
// the server has perl, one perl process does the same for the whole command
// (chdir, getcwd) rather than a process a step. Many steps, of many
// folders, go in one command. Text only: the command built, its output read.
//
// The output is the server's and trusted in nothing: after its start marker
// each line must be "@r K WORD" for a step K of the command, once each, or
// the end marker; any other line voids the whole command's outcome.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::remote_link {

struct HeldStep {
    enum class Kind {
        rename,       // from over name, from a regular file and not a link
        remove_file,  // name, not a folder (a link to one is removed as the link)
        remove_dir,   // name, an empty folder
        make_dir,     // name, a new folder
        set_mtime,    // name's modification and access times, a regular file and not a link
    };
    Kind kind = Kind::rename;
    std::string folder;      // absolute, as the server resolves it
    std::string name;        // an entry of folder: no slash, not "." or ".."
    std::string from;        // rename: the entry renamed, as name, or "../" before it for one of a folder above
    std::int64_t mtime = 0;  // set_mtime: seconds since the epoch
};

// What became of one step.
enum class HeldOutcome {
    done,
    folder_changed,  // the folder is gone or not where it was (a link took its place): nothing done in it
    gone,            // the entry it works on is not there
    wrong_kind,      // the entry it works on is not of the kind the step needs
    refused,         // the tool that does it failed
    unknown,         // no line for it, or the output could not be read
};

// One command: the line sent, which steps it carries (steps[first, first +
// count)), and the most output it may give.
struct HeldBatch {
    std::string command;
    std::size_t first = 0;
    std::size_t count = 0;
    std::size_t output_limit = 0;  // bytes
};

// The command for the steps from first on: as many as fit in one line
// (remote_sh_line), at least one; the folders of consecutive steps that are
// the same are entered once. InvalidArgument when even the first does not
// fit, holds a NUL, or names an entry that is not slash-free.
HeldBatch next_held_batch(const std::vector<HeldStep>& steps, std::size_t first);

// The outcome of each of count steps from a command's output.
std::vector<HeldOutcome> read_held_batch(std::string_view output, std::size_t count);

// The time the server gives a command of steps at most.
inline constexpr double HELD_STEPS_TIMEOUT = 120;  // seconds

}  // namespace quorvane::remote_link
