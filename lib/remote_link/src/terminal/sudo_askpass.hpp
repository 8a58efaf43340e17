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
//   another account holds the usual one), leaves no ACL entry a right on
//   it, refuses it when it holds anything but the helper's own files,
//   writes the helper (scripts/askpass_helper.sh) into it (every file
//   made new, never through a name that exists or a link), removes what
//   earlier connections of this session left, and answers
//   "quorvane-askpass ready IDENTITY PATH" or "quorvane-askpass none WHY";
// - right after, the connection's line (helper_line.hpp): the helper's
//   text run by /bin/sh from our own command line (never a program that
//   the helper's path leads to) with --keep, on a channel without a
//   terminal that stays open; it sweeps what is past its time (one
//   sweeper per connection, none per command);
// - per sudo command, "put ID" and the password on that line (or, without
//   one, the same text with --keep once on a channel of its own): it
//   checks the whole path from / to the folder and the folder's identity,
//   then writes pw-ID (0600, made new, then renamed) and answers; the
//   command starts only after "ok", and where something changed it is not
//   started at all. A password is removed after PASSWORD_FILE_LIFETIME
//   whatever happens to the link, and when its connection closes (the
//   line ends with it; what waits for a password placed once watches the
//   connection's sshd), so nothing of ours runs on after it;
// - sudo runs as env QUORVANE_ASKPASS_ID=ID SUDO_ASKPASS=HELPER sudo ...
//   -A -p '%p', HELPER being the path that the put's answer named where
//   the server has /proc: /proc/PID/cwd/askpass, PID a process of the
//   keeper's whose working folder is the helper's (the line's keeper, or
//   what waits to retire a password placed once). That path leads to the
//   folder itself, so no other account can point it elsewhere between
//   the put's check and sudo's start of the helper. The helper answers
//   only when sudo asks for the login user's own password, checks the
//   folder's own path again (a changed one gets nothing: noted "moved"),
//   gives pw-ID once and notes what it did, also that sudo asked again
//   (it does so after a wrong password);
// - when the command ends, whatever its status, "end ID" on the line (or
//   on a channel of its own) removes whatever is left and tells what the
//   helper did, which is sudo's own evidence for a verdict.
// What cannot be closed without /proc (not Linux): sudo runs the helper by
// its folder's path, and a folder above it that another account may write
// in the moment between the put's check and sudo's start of the helper
// lets sudo run that account's program as the login user in the helper's
// place, which can read the password; where the path is still changed at
// the command's end, the verdict says so.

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
// The helper as the install writes it, after its first lines (the
// interpreter, the folder's identity as "made='DEV:INODE UID MODE'", its
// path as "dir=", the login user's name as "login=" and "narrow=1" where
// what is made in it comes out 0600).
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
    std::string made;                   // with a helper: its folder's "DEV:INODE UID MODE"
    std::string why_not;                // when there is none: "no-askpass", "no-folder", "no-exec", "unsafe",
                                        // "control-path" (a path no login shell line can carry), ...
    // "unsafe": the folder that another account can change (as the server
    // named it: hostile text), its owner's uid and its mode in octal.
    struct Unsafe {
        enum class Kind {
            mode,     // its owner, or its mode lets group or others write (the helper's own: in)
            acl,      // an ACL entry lets another account write (a default one on the base too),
                      // or gives it a right on the helper's own folder
            content,  // the helper's own folder holds what is not the helper's own file
        };
        Kind kind = Kind::mode;
        bool untold = false;  // acl: told without getfacl and setfacl, which the server lacks
        std::string path;
        std::string owner;
        std::string mode;
    };
    std::optional<Unsafe> unsafe;
};
AskpassInstall parse_askpass_install(std::string_view output);

// The command that runs the helper's text with --keep (with once: one
// put or end, whose password outlives it) by /bin/sh from the line
// itself: lines that every login shell reads alike (remote_sh_line), the
// folder and its identity set first. Never the program at the helper's path.
std::string askpass_keeper_command(const std::string& helper, const std::string& made, bool once);

// What the keeper answered to a put.
struct AskpassPut {
    enum class Kind {
        placed,
        moved,   // something on the path, or the folder, changed: nothing placed
        failed,  // no answer, or the password could not be written
    };
    Kind kind = Kind::failed;
    std::string what;  // moved: "KIND OWNER MODE PATH" as the server said it (hostile text)
    std::string pin;   // placed: the path through /proc that sudo runs the helper by; empty: the helper's own
};
AskpassPut parse_askpass_put(std::optional<std::string_view> answer);
// What changed ("KIND OWNER MODE PATH" as the server said it), in words.
std::string askpass_change_words(std::string_view what);
// The error of a put that found something changed: what changed, in words.
std::string askpass_moved_error(std::string_view what);

// What the helper did for one command, as the keeper's "end" tells it.
struct AskpassReport {
    enum class Kind {
        unused,         // sudo never asked (NOPASSWD, a ticket): the password was still there
        given,          // sudo asked for the login user's password and got it, once
        asked_again,    // it got it, and asked again: sudo refused it
        other_account,  // sudo asked for another account's password: none given
        missing,        // sudo asked, and the password never arrived
        moved,          // sudo asked while the path to the helper's folder was changed: nothing was given
        changed,        // sudo ran the helper by its folder's path, which is changed now: another
                        // account's program may have run in its place
        unknown,        // nothing to tell (the channel failed, the files had gone)
    };
    Kind kind = Kind::unknown;
    std::string account;  // other_account: whose password sudo asked for
    std::string what;     // moved, changed: "KIND OWNER MODE PATH" as the server said it (hostile text)
};
AskpassReport parse_askpass_end(std::string_view output);

// What goes on the keeper's input: "put ID", then the password on a line
// of its own (none when the password cannot go on a line: a line end or a
// NUL in it); "end ID".
std::optional<SecretString> askpass_put_line(std::string_view id, const SecretString& password);
std::string askpass_end_line(std::string_view id);
// A line that the keeper printed: when it answers verb ("put" or "end")
// for id, the answer's words; none for any other line.
std::optional<std::string_view> served_answer(std::string_view line, std::string_view verb, std::string_view id);
// The same, looked for in output, the keeper's whole output (its last such line).
std::optional<std::string> served_answer_in(std::string_view output, std::string_view verb, std::string_view id);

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
