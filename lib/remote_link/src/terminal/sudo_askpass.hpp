#pragma once

// sudo's password through sudo's own askpass helper: the helper on the
// server, the commands that place and retire one command's password, and
// what the helper reports of it.
//
// Why: text on a terminal can be printed by anything, and a prompt token is
// read by anyone who lists processes. sudo -A runs SUDO_ASKPASS as the
// login user and reads the password from it; the password waits in a file
// that only the login user can open, in a 0700 folder of theirs. No
// program that sudo runs as another account, and no other account, can
// reach it.
//
// Shape, per connection and per command:
// - at connect, off the command path, a script with no secret in it (the
//   install script, scripts/askpass_install.sh fed to sh on standard
//   input) checks that sudo takes -A, picks a folder that no other account
//   can move, replace or take first (the login user's own runtime folder,
//   else the home; the base and every folder above it root's or the
//   user's, and writable by others only when sticky, by mode or ACL; no
//   default ACL entry on the base that lets another account write), makes
//   a 0700 folder of the user's there in one step (another name where
//   another account holds the usual one), takes any ACL entry it
//   inherited off it, refuses it when it holds anything but the helper's
//   own files, writes the helper (scripts/askpass_helper.sh) into it
//   (every file made new, never through a name that exists or a link),
//   removes what earlier connections of this session left, and answers
//   "quorvane-askpass ready PATH" or "quorvane-askpass none WHY";
// - right after, the connection's line (helper_line.hpp): "HELPER --serve"
//   on a channel without a terminal that stays open, so that placing and
//   retiring a password costs no round trip; it sweeps what is past its
//   time (one sweeper per connection, none per command);
// - per sudo command, "put ID" and the password on that line (or, without
//   one, "HELPER --put ID" on a channel of its own, the password on its
//   standard input only): it lands as pw-ID (0600, written under a
//   temporary name, then renamed) and is removed after
//   PASSWORD_FILE_LIFETIME whatever happens to the link;
// - sudo runs as env QUORVANE_ASKPASS_ID=ID SUDO_ASKPASS=HELPER sudo ...
//   -A -p '%p': the helper answers only when sudo asks for the login
//   user's own password, waits a bounded time for pw-ID (the two channels
//   run side by side), gives it once and notes what it did, also that
//   sudo asked again (it does so after a wrong password);
// - when the command ends, "end ID" on the line (or "HELPER --end ID")
//   removes whatever is left and tells what the helper did, which is
//   sudo's own evidence for a verdict.
// The helper and the line check, before each answer and each put, that
// the folder is still the one the install made (device, inode, owner,
// mode 0700) and that the path from / to it holds no link and no folder
// that another account could change, and stop when either fails.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvane/base/secret_string.hpp"

namespace quorvane::remote_link {

// Seconds a placed password may wait for sudo on the server at most.
inline constexpr int PASSWORD_FILE_LIFETIME = 60;

// The environment variable that tells the helper which command it serves.
inline constexpr std::string_view ASKPASS_ID_VARIABLE = "QUORVANE_ASKPASS_ID";

// The script that sets the helper up (run by sh from its standard input:
// askpass_install_command). session_tag: hex letters of this session, whose earlier
// connections' files it removes.
std::string askpass_install_script(std::string_view session_tag);
// The helper as the install writes it, after its first two lines (the
// interpreter, and the folder's identity as "made='DEV:INODE UID 700'").
std::string askpass_helper_text();
// text with every %%QV:NAME%% replaced by NAME's value, in one pass (what
// goes in is never read again); a placeholder without a value throws.
std::string fill_placeholders(std::string_view text,
                              const std::vector<std::pair<std::string_view, std::string_view>>& values);
// The line that runs the install: sh reading its standard input.
std::string askpass_install_command();

// What the install script answered: the helper's path, or why there is none.
struct AskpassInstall {
    std::optional<std::string> helper;  // absolute path
    std::string why_not;                // when there is none: "no-askpass", "no-folder", "unsafe",
                                        // "control-path" (a path no login shell line can carry), ...
    // "unsafe": the folder that another account can change (as the server
    // named it: hostile text), its owner's uid and its mode in octal.
    struct Unsafe {
        enum class Kind {
            mode,     // its owner, or its mode lets group or others write
            acl,      // an ACL entry lets another account write (a default one on the base too),
                      // or an ACL that can be neither read nor removed
            content,  // the helper's own folder holds what is not the helper's own file
        };
        Kind kind = Kind::mode;
        std::string path;
        std::string owner;
        std::string mode;
    };
    std::optional<Unsafe> unsafe;
};
AskpassInstall parse_askpass_install(std::string_view output);

// The commands on the helper's own channel: lines that every login shell
// reads alike (remote_sh_line), the helper's path quoted for sh alone.
std::string askpass_put_command(const std::string& helper, std::string_view id);
std::string askpass_end_command(const std::string& helper, std::string_view id);

// What the helper did for one command, as "--end" tells it.
struct AskpassReport {
    enum class Kind {
        unused,         // sudo never asked (NOPASSWD, a ticket): the password was still there
        given,          // sudo asked for the login user's password and got it, once
        asked_again,    // it got it, and asked again: sudo refused it
        other_account,  // sudo asked for another account's password: none given
        missing,        // sudo asked, and the password never arrived
        moved,          // the helper's folder is no longer the one it made: nothing was placed
        unknown,        // nothing to tell (the channel failed, the files had gone)
    };
    Kind kind = Kind::unknown;
    std::string account;  // other_account: whose password sudo asked for
};
AskpassReport parse_askpass_end(std::string_view output);

// The connection's line: the command that serves it, what goes on it, and
// its answer to "end".
std::string askpass_serve_command(const std::string& helper);
// "put ID", then the password on a line of its own; none when the
// password cannot go on a line (a line end or a NUL in it).
std::optional<SecretString> askpass_put_line(std::string_view id, const SecretString& password);
std::string askpass_end_line(std::string_view id);
// A line that the serving helper printed: when it answers "end" for id,
// the answer in the words of "--end"; none for any other line.
std::optional<std::string_view> served_end(std::string_view line, std::string_view id);

// One command's way of sending sudo its password: the command as sent, and
// the id of its password file.
struct AskpassCommand {
    std::string sent;
    std::string id;
};
// The command with env QUORVANE_ASKPASS_ID=ID SUDO_ASKPASS=HELPER before
// the sudo that may ask (the first word, or the one after sudo -k), and
// -A -p '%p' after that sudo's options, so that -p '%p' is the one sudo
// keeps; none where that sudo cannot take -A this way (its own -A, -S,
// --askpass or --stdin, options that cannot be read).
std::optional<AskpassCommand> askpass_command(std::string_view command, const std::string& helper, std::string id);

}  // namespace quorvane::remote_link
