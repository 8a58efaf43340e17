// sudo's askpass helper of one link: set-up, line, waiters and retirements.

#include "terminal/sudo_helper.hpp"

#include "quorvane/base/random.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/base/utf8.hpp"
#include "quorvane/remote_link/session_link.hpp"
#include "quorvane/remote_link/transport.hpp"
#include "session/errands.hpp"
#include "session/own_command.hpp"
#include "terminal/helper_line.hpp"
#include "terminal/sudo_askpass.hpp"

namespace quorvane::remote_link {

namespace {

// Characters of a server's path that an error quotes.
constexpr std::size_t PATH_QUOTE_LIMIT = 200;

// Why a connection has no helper, for the user.
std::string helper_missing_words(const AskpassInstall& install) {
    // A refused folder is told before any why_not code is looked at, because only install.unsafe
    // carries the path, owner and mode that the user needs to mend it.
    if (install.unsafe) {
        using Kind = AskpassInstall::Unsafe::Kind;
        const auto& u = *install.unsafe;
        // The limit counts characters, not bytes, so a long path is never cut inside one. The cut
        // comes before the quoting, so that the closing quote stays.
        const std::string path = quoted_form(u.path.substr(0, utf8_head(u.path, PATH_QUOTE_LIMIT)));
        std::string what = " (owner uid " + quoted_form(u.owner) + ", mode " + quoted_form(u.mode) + ") ";
        switch (u.kind) {
            case Kind::mode:
                what += "is not root's or the login user's, or group or others may write it and it is not sticky";
                break;
            case Kind::acl:
                what += "has an ACL entry that lets another account write it (on the home or runtime folder, a "
                        "default entry too, which what is made inside inherits), or that gives another account a "
                        "right on the helper's own folder";
                break;
            case Kind::content:
                what += "holds something that is not one of the helper's own files (a link, a folder, another "
                        "account's file)";
                break;
        }
        // The order of the tests matters: an ACL fault with untold set must be caught before the
        // plain ACL case, whose setfacl advice cannot be followed where that tool is not found.
        // What is left at the end is Kind::content.
        const char* fix = u.kind == Kind::mode ? "make that folder writable by its owner alone, e.g. chmod go-w"
                          : u.kind == Kind::acl && u.untold
                              ? "getfacl and setfacl are not on the login user's PATH there, so the ACL was told by "
                                "the modes that ls and a new file show: have the entry removed, e.g. after "
                                "installing the acl package there"
                          : u.kind == Kind::acl ? "remove the entry, e.g. setfacl -b or setfacl -k"
                                                : "look at what it holds, then remove that folder";
        const std::string lead =
            "sudo takes its password from an askpass helper on this server, but no folder for the helper is safe "
            "from other accounts: ";
        const std::string why_refused =
            "; the command was not run, so that its password goes to no prompt that another account could imitate (";
        return lead + path + what + why_refused + fix + ")";
    }
    if (install.why_not == "control-path")
        return "the askpass helper's path on this server holds a control character, which a login shell may read "
               "otherwise than sh; the command was not run, so that its password goes to no prompt that another "
               "account could imitate (give the login user a home folder without one)";
    if (install.why_not == "no-askpass") return "sudo on this server does not take -A (askpass)";
    if (install.why_not == "no-sudo") return "no sudo was found on the login user's PATH at connect";
    if (install.why_not == "no-folder")
        return "no folder of the login user's could be made for sudo's askpass helper (no home folder, or none the "
               "login user may write)";
    if (install.why_not == "no-exec")
        return "the folder made for sudo's askpass helper lies where programs may not run (a file system mounted "
               "noexec)";
    // Reached for each code not named above, among them install()'s own "no-link" and "no-answer".
    return "the askpass helper's set-up on the server gave no answer";
}

}  // namespace

// The tag is drawn once and kept for the object's life, so the set-up script of a later connection
// gets the same tag that earlier password ids began with.
SudoHelper::SudoHelper(Errands& errands) : errands_(errands), tag_(random_hex(4)), log_(LOGGER_NAME) {}

SudoHelper::~SudoHelper() = default;

// Runs for a new connection, so ask() gets once as false and replaces whatever state stood before,
// even a finished one.
void SudoHelper::connected(const std::shared_ptr<Transport>& transport, bool sudo_password) {
    if (sudo_password)
        ask(transport, false);
    else
        drop();
}

void SudoHelper::want(const std::shared_ptr<Transport>& transport) { ask(transport, true); }

void SudoHelper::drop() {
    State old;
    {
        // Once the state is empty, an install() still running for the old transport finds that its
        // transport no longer matches and publishes nothing.
        std::lock_guard lock(mutex_);
        old = std::exchange(state_, State{});
    }
    // Closing the old line takes its transport's mutex: not under ours.
    old.line.reset();
}

void SudoHelper::ask(const std::shared_ptr<Transport>& transport, bool once) {
    if (!transport) return;
    State old;
    {
        std::lock_guard lock(mutex_);
        // Holds for a set-up that is pending, done or failed alike: want() does not try a failed
        // one again on the same transport.
        if (once && state_.transport.lock() == transport) return;
        // pending is set before the errand is handed over, so a path_for() that comes right after
        // waits for the result instead of reading "no helper".
        old = std::exchange(state_, State{.transport = transport, .pending = true});
    }
    old.line.reset();
    // The queued errand holds the transport weakly: it does not keep a closed connection alive,
    // and does nothing if that is gone when its turn comes.
    std::weak_ptr<Transport> weak = transport;
    errands_.replace(Errands::Rank::urgent, [this, weak] {
        if (auto wanted = weak.lock()) install(wanted);
    });
}

// Gathers the whole result in locals, since the script and the line's opening talk to the server,
// and takes the mutex only to publish it in one step. Waiters therefore see either pending or a
// complete result.
void SudoHelper::install(const std::shared_ptr<Transport>& transport) {
    // This reason stands only if the transport is no longer active; otherwise the script's report
    // or "no-answer" takes its place.
    AskpassInstall install{.why_not = "no-link"};
    if (transport->is_active()) {
        const std::string script = askpass_install_script(tag_);
        if (auto out = run_own_command(*transport, askpass_install_command(), script))
            install = parse_askpass_install(*out);
        else
            install.why_not = "no-answer";
    }
    std::shared_ptr<HelperLine> line;
    if (install.helper) {
        log_.debug("sudo's askpass helper is ready: %s", *install.helper);
        // On a server that has refused a channel, the line could take the
        // slot a command needs.
        if (!transport->refusal_seen())
            line = HelperLine::open(*transport, askpass_keeper_command(*install.helper, install.made, false));
    } else {
        log_.info("sudo commands use a prompt of their own here: no askpass helper (%s).", install.why_not);
    }
    // Must come before the block below, which moves helper and why_not out of install.
    std::string words = install.helper ? std::string() : helper_missing_words(install);
    {
        std::lock_guard lock(mutex_);
        // The link went on to another transport, or dropped the helper, while the script ran: the
        // result is thrown away and the newer state stays as it is. The local line is let go after
        // the lock, being declared outside its block.
        if (state_.transport.lock() != transport) return;
        state_.pending = false;
        state_.path = std::move(install.helper);
        state_.made = std::move(install.made);
        state_.why_not = std::move(install.why_not);
        state_.why_not_words = std::move(words);
        // Reads state_.why_not, as install.why_not was moved from just above. A control character
        // in the path counts as unsafe although no folder is reported in install.unsafe.
        state_.unsafe = install.unsafe.has_value() || state_.why_not == "control-path";
        // A swap rather than an assignment, so that a line held before is released by the local,
        // after the mutex.
        std::swap(state_.line, line);
    }
    changed_.notify_all();
}

std::optional<std::string> SudoHelper::path_for(const std::shared_ptr<Transport>& transport,
                                                Clock::time_point wait_until) {
    std::unique_lock lock(mutex_);
    // The wait also ends when the state belongs to another transport, since this one's set-up will
    // then never be published. A wait_until already past only tests the condition.
    changed_.wait_until(lock, wait_until,
                        [&] { return !state_.pending || state_.transport.lock() != transport; });
    // Tested again because the wait may have ended by time alone.
    if (state_.pending || state_.transport.lock() != transport) return std::nullopt;
    // Also empty when the set-up finished without a helper; why_not() gives the reason then.
    return state_.path;
}

std::shared_ptr<HelperLine> SudoHelper::line_for(const std::shared_ptr<Transport>& transport) {
    std::shared_ptr<HelperLine> line;
    {
        std::lock_guard lock(mutex_);
        if (state_.transport.lock() == transport) line = state_.line;
    }
    // usable() is asked outside the mutex, on a shared copy that keeps the line alive even if
    // drop() lets it go meanwhile.
    return line && line->usable() ? line : nullptr;
}

std::string SudoHelper::why_not(const std::shared_ptr<Transport>& transport, bool& unsafe) {
    std::lock_guard lock(mutex_);
    // Cleared first, so that the early return leaves no stale value with the caller.
    unsafe = false;
    if (state_.transport.lock() != transport || state_.pending || state_.path) return {};
    unsafe = state_.unsafe;
    return state_.why_not_words;
}

std::string SudoHelper::password_id() const { return tag_ + "-" + random_hex(4); }

std::string SudoHelper::keeper_for(const std::shared_ptr<Transport>& transport) {
    std::lock_guard lock(mutex_);
    if (state_.transport.lock() != transport || state_.pending || !state_.path) return {};
    // The last argument is true for a single use on a channel of its own; install() passes false
    // for the line that stays open.
    return askpass_keeper_command(*state_.path, state_.made, true);
}

void SudoHelper::retire(const std::shared_ptr<Transport>& transport, std::string keeper, std::string_view id) {
    std::weak_ptr<Transport> weak = transport;
    // The errand may run after the caller's strings are gone, so the end line is built from id now
    // and the keeper is moved in. It captures no this and needs nothing of the helper's state.
    errands_.hand(Errands::Rank::tidy, [weak, keeper = std::move(keeper), end = askpass_end_line(id)] {
        if (auto on = weak.lock(); on && on->is_active()) run_own_command(*on, keeper, end);
    });
}

}  // namespace quorvane::remote_link
