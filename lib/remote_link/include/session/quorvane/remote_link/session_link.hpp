#pragma once

// SessionLink: the session of one persistent, authenticated SSH connection
// to one server, reused for every command and file on it: connect,
// reconnect and revival, the keepalive monitor, the command channels and
// the spare, status and metrics. The terminal and the files build on it and
// take it by this type. Their operations (commands, transfers, the sudo
// prompt pattern) are declared by them and reached through the face,
// RemoteLink (remote_link.hpp), the session with those operations added,
// which is what users include and create. No type of the rooms above is
// named here: the terminal's parts are held as a ConnectionFollower, which
// the face makes with the link.
//
// Locks, always taken in this order: the exec lock (one command at a time,
// followed streams excepted; a binary semaphore, because a suspended command sequence holds it and may
// be resumed or destroyed on another thread), the session lock _lock
// (re-entrant; the connection fields), the metrics lock. The keepalive lock is
// never held with another. The mutexes of the errands, of sudo's helper, of
// the sudo prompt setting and of the transport holder are leaves: nothing
// else is taken while they are held (a helper line let go under the
// helper's mutex is closed after it), and so is the mutex of the fields
// that get_status shows. The revival's mutex (session/link_revival.hpp)
// comes after the session lock, and only the transport holder's is taken
// inside it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <utility>

#include "quorvane/base/generator.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/base/log.hpp"
#include "quorvane/base/secret_string.hpp"
#include "quorvane/remote_link/command_channel.hpp"
#include "quorvane/remote_link/errors.hpp"

namespace quorvane::remote_link {

class ConnectionFollower;
class Errands;
class LinkRevival;
class RevivalRun;
class SshChannel;
class Transport;

inline constexpr const char* LOGGER_NAME = "quorvane.ssh";

struct RemoteLinkOptions {
    // A screen as a person's: what a program draws or pads to its height
    // (more, an editor, watch) stays small; pagers are taken through longer
    // texts by the reader (input_pacing.hpp).
    int pty_width = 220;
    int pty_height = 50;
    // A type that every server knows (ncurses' base set), with the cursor
    // keys and highlighting that pagers and editors need, and without
    // colours: ls and the programs that read terminfo print none. Not
    // "dumb": less and git's pager warn that such a terminal is not fully
    // functional and wait for RETURN.
    std::string pty_term = "vt220";
    std::string sudo_prompt_pattern;  // learned pattern of the profile; empty: the default
    std::string server_name;          // profile under which a learned pattern is saved
    // Keep a spare session channel, terminal granted, ready for the next
    // command. It keeps the connection in use, so a server's own close of
    // unused connections never comes while the session lives.
    bool spare_channel = true;
};

// connect's arguments after host, port and username.
struct ConnectOptions {
    SecretString password;
    std::optional<std::string> hostkey_fingerprint;  // pinned "SHA256:..."; none or empty: trust on first use
    std::optional<SecretString> sudo_password;       // none: the password
    std::optional<std::string> identity_file;
    std::optional<std::string> cert_key_path;  // with "-cert.pub" beside it
    bool agent_forwarding = false;
};

// The stop token and thread of one keepalive monitor. Every monitor has its
// own, so a monitor that has been replaced never acts on a newer connection.
struct KeepaliveMonitor {
    std::mutex mutex;
    std::condition_variable changed;
    bool stop = false;
    bool finished = false;
    std::thread thread;

    // Waits up to seconds; true when the monitor has been asked to stop.
    bool wait_for_stop(double seconds);
    void request_stop();
};

// Sessions live in shared ownership (a command sequence keeps its session
// alive), made only as the face's RemoteLink.
class SessionLink : public std::enable_shared_from_this<SessionLink> {
public:
    using Clock = std::chrono::steady_clock;

    SessionLink(const SessionLink&) = delete;
    SessionLink& operator=(const SessionLink&) = delete;

    // --- Connection --------------------------------------------------------
    // Returns the ConnectResult {host, port, username, server_hostkey,
    // auth_method, agent_forwarding}. Throws SSHError CONN_FAILED,
    // AUTH_FAILED or HOSTKEY_MISMATCH.
    Json connect(const std::string& host, int port, const std::string& username, const ConnectOptions& options = {});
    // Returns within a second whatever a reconnect attempt is doing: one that
    // holds the link then lets it go when the attempt ends, and keeps
    // nothing the attempt made. Calls waiting for the reconnect end at once.
    void disconnect();

    // --- Revival -----------------------------------------------------------
    // The reconnect of a dead link that runs now (the keepalive monitor's,
    // or one a command, transfer or the daemon started), at which attempt.
    struct RevivalState {
        bool running = false;
        int attempt = 0;  // the attempt begun last; 0 before the first
        int attempts = 0;
    };
    RevivalState revival_state();
    // How long a caller waits for a revival.
    struct RevivalWait {
        std::optional<Clock::time_point> deadline;  // none: until its outcome
        bool one_attempt = false;                   // at most until the next attempt ends
        std::function<bool()> abandoned;            // asked while waiting: CommandAbandoned
    };
    struct Revival {
        enum class Kind {
            live,     // the link was not dead
            revived,  // reconnected: result is its ConnectResult
            pending,  // the wait ended first; the revival goes on (state tells where)
        };
        Kind kind = Kind::live;
        std::optional<Json> result;
        RevivalState state;
    };
    // Never waits on a network step itself: a dead link's revival runs on a
    // thread of its own (or is the one running already), and the caller
    // waits for it as wait says. The revival's failure passes on; the
    // owner's disconnect while the caller waits ends the revival and the
    // wait (SSHError NOT_CONNECTED).
    Revival revive(const RevivalWait& wait);
    // "The link to NAME stopped answering and is being reconnected (attempt
    // N of M)", NAME the profile's name, else the host and port.
    std::string reconnecting_text(const RevivalState& state);
    // The profile's name, else the host and port of the latest connect.
    std::string link_name();

    // --- State and reports -------------------------------------------------
    bool is_connected();
    Json get_status();
    Json get_quality_metrics();

    // The session's transport right now (null when not connected). The
    // transfers take theirs here.
    std::shared_ptr<Transport> current_transport() const;

    // --- What the terminal and the files build on -----------------------------
    // Their types; the functions are private, reached by the rooms alone
    // through RoomAccess (src/session/room_access.hpp).
    // The exec lock (one command at a time), held while an ExecHold lives.
    class ExecHold {
    public:
        explicit ExecHold(std::binary_semaphore& lock) : lock_(&lock) {}
        // Beside the command that has the turn, while its output is held.
        ExecHold() : lock_(nullptr) {}
        ExecHold(ExecHold&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        ExecHold& operator=(ExecHold&&) = delete;
        ~ExecHold() {
            if (lock_) lock_->release();
        }

    private:
        std::binary_semaphore* lock_;
    };
    // One command's channel with the command sent on it, and what the
    // command's failures need to know.
    struct ChannelClaim {
        const std::string& command;
        std::optional<Clock::time_point> deadline;
        std::optional<long long> timeout;      // whole seconds, as the time-out's message gives them
        bool await_reconnect = true;           // see ExecuteOptions
        std::shared_ptr<Transport> transport;  // the session's; after a reconnect, the new one
        std::shared_ptr<SshChannel> channel;   // set once the command has been sent on it

        bool late() const { return deadline && Clock::now() >= *deadline; }
    };
    // What a command starts with, read under _lock: the transport, the sudo
    // password (given, else the stored one) and the login user.
    struct CommandStart {
        std::shared_ptr<Transport> transport;
        std::optional<SecretString> sudo_password;
        std::string login_user;
    };

    Logger log{LOGGER_NAME};

protected:
    // The terminal's parts are the face's to make, the one that knows them,
    // on the link's errands (their background jobs).
    using FollowerMaker = std::function<std::shared_ptr<ConnectionFollower>(Errands& errands)>;
    SessionLink(const RemoteLinkOptions& options, const FollowerMaker& make_follower);
    // Not virtual: a link goes as the RemoteLink it was made.
    ~SessionLink();

private:
    friend class RoomAccess;
    // The tests' view of the monitor and of a revival on their own thread.
    friend class LinkTestAccess;

    // --- The building blocks of the rooms above (RoomAccess) -----------------
    // Waits for the exec lock as a queued command does: a caller that goes
    // away (abandoned) stops waiting within one pass and gets
    // CommandAbandoned, so its thread and connection are freed instead of
    // parking behind a long command; past the deadline the command ends
    // unstarted (SSHError TIMEOUT) rather than after the command ahead of it.
    // beside_held: a short command of ours (a transfer's) that may run
    // beside the command that has the turn while that one's output is held
    // for a client that does not take it.
    ExecHold hold_exec(const std::function<bool()>& abandoned, std::optional<Clock::time_point> deadline,
                       bool beside_held = false);
    // The exec lock when it is free at once (a transfer's command of its own
    // beside the copy): none while a command holds it, which may be for long,
    // unless that command's output is held (then a hold without the lock).
    std::optional<ExecHold> try_hold_exec(bool beside_held = false);
    // Counts the commands whose reader holds their output for a client that
    // does not take it (the reader's hold begins and ends).
    void note_output_held(bool held) { _outputs_held += held ? 1 : -1; }
    // Asks for the pty and the command on a fresh channel; EXEC_FAILED (the
    // channel closed) when the server refuses the command. A server that
    // refuses the terminal runs the command without one.
    // With a deadline, neither request waits beyond it.
    void start_exec(SshChannel& channel, const std::string& command,
                    std::optional<Clock::time_point> deadline = {});

    // The spare, else a channel of its own, else (the transport dead) one
    // again after a reconnect, which it yields as "reconnected". Stops with
    // the time-out before a retry past the deadline; the caller makes any
    // other failure past it the time-out as well.
    Generator<SessionEvent> acquire_channel(ChannelClaim& claim);
    // The revival that commands start with: the reconnect's ConnectResult
    // when the link was dead and has been reconnected; TIMEOUT, saying the
    // link is being reconnected and nothing ran, when deadline passes first.
    // Without await, a reconnect is not waited for (one is begun where none
    // runs): NOT_CONNECTED with the same words.
    std::optional<Json> revive_if_dead(std::optional<Clock::time_point> deadline,
                                       const std::function<bool()>& abandoned, bool await = true);
    // The transport a transfer runs on, read under _lock.
    std::shared_ptr<Transport> transport_for_transfer();
    // _lock is waited for no later than deadline (a reconnect may hold it):
    // TIMEOUT then, nothing having run.
    CommandStart command_start(std::optional<SecretString> given_sudo_password,
                               std::optional<Clock::time_point> deadline = {});
    // Where the server's files lie for a TargetClaim: the host key the
    // latest connect met, so that every profile, alias and login user of one
    // server claims in one place (never connected: a place of this link's own).
    std::string claim_server();
    // Asks the spare maker for target spares, ready or being opened, on the
    // current transport (when spares are on); returns at once. early: asked
    // as a command takes a spare, beside it.
    void want_spare(int target = 1, bool early = false);
    // What the terminal keeps of this link (sudo's helper and prompt
    // pattern), told of every connection; made by the face with the link.
    ConnectionFollower& follower() { return *_follower; }

    // A revival on the caller's thread, the link dead or not: reconnects with
    // growing pauses until an attempt succeeds or they run out (SSHError
    // NOT_CONNECTED), or one fails for a reason that waiting does not mend.
    // Returns the ConnectResult, or none. A revival already running is
    // waited for instead of a second one.
    std::optional<Json> _auto_reconnect();
    // One attempt of a revival, with the arguments of the latest connect; a
    // disconnect lets them go, passwords and all (SSHError NOT_CONNECTED
    // then). Only the revival's attempts call it, under _lock.
    Json _reconnect_attempt();
    // True while the recorded monitor thread runs.
    bool has_keepalive_monitor();
    void _close_transport();
    // disconnect's work once _lock is free: tidy, then close; left undone
    // when connects_seen is given and a connect has come since.
    void _let_go(std::optional<std::uint64_t> connects_seen = std::nullopt);
    void _set_transport(std::shared_ptr<Transport> transport);
    void _start_keepalive_monitor();
    void _stop_keepalive_monitor();
    static void _keepalive_loop(std::weak_ptr<SessionLink> session, std::shared_ptr<KeepaliveMonitor> monitor);
    // The attempts of a revival, with growing pauses, on behalf of monitor
    // (null: of a command or transfer): a monitor's revival ends, returning
    // none, once it is stopped or no longer the session's recorded monitor,
    // and waits on its stop token.
    std::optional<Json> _reconnect_with_backoff(RevivalRun& run, KeepaliveMonitor* monitor);
    // A revival begun runs its attempts and is ended, whatever they throw;
    // the outcome is the caller's to pass on.
    struct RevivalOutcome {
        std::optional<Json> result;
        std::exception_ptr error;
    };
    RevivalOutcome run_revival(RevivalRun& run, KeepaliveMonitor* monitor);
    // The keepalive's bookkeeping of one probe: the round trip of one that
    // was answered; the missed probes in a row (0 after an answer).
    int note_probe(bool delivered, double seconds);
    // The keepalive's end: the link it probed is given up and revived, unless
    // a revival runs already or the monitor was stopped or replaced.
    void give_up_and_revive(KeepaliveMonitor& monitor, const std::shared_ptr<Transport>& transport);
    // After an attempt, under _lock: whether the owner disconnected since
    // the revival's round began; then what the attempt made is closed.
    bool disconnected_meanwhile(std::uint64_t round);
    // _lock, or an empty lock when monitor is asked to stop first.
    std::unique_lock<std::recursive_mutex> lock_unless_stopped(KeepaliveMonitor& monitor);
    // Dead: not marked connected, without a transport, or with one that is
    // no longer active. Read without _lock, which a connect holds across the
    // network.
    bool _seen_dead() const;
    // Runs a revival begun on a thread of its own.
    void start_revival_thread(RevivalRun run);

    // Connection fields, under _lock. The libssh session is both client and
    // transport, so one Transport stands for the two.
    mutable std::mutex _transport_mutex;  // leaf: only for reads without _lock
    std::shared_ptr<Transport> _transport;
    std::recursive_mutex _lock;
    std::binary_semaphore _exec_lock{1};
    std::atomic<int> _outputs_held{0};  // commands whose output waits for their client
    std::atomic<bool> _connected{false};
    std::optional<std::string> _host;
    std::optional<int> _port;
    std::optional<std::string> _username;
    std::optional<SecretString> _password;  // passwords wipe themselves when reset
    std::optional<SecretString> _sudo_password;
    std::optional<std::string> _hostkey_fingerprint;
    std::optional<std::string> _server_hostkey;
    std::string _claim_identity;  // the latest connect's host key fingerprint, kept past a disconnect
    std::optional<std::chrono::system_clock::time_point> _connected_at;

    // The latest connect's arguments, replayed by a revival; none before
    // the first connect and once the link has closed.
    struct ConnectTarget {
        std::string host;
        int port = 0;
        std::string username;
        ConnectOptions options;  // sudo_password resolved: the password when none was given
    };
    std::optional<ConnectTarget> _last_target;
    // Takes a connection that stands (its host key decided, logged in) as
    // the session's, with target's arguments; _lock held.
    void record_connection(std::shared_ptr<Transport> transport, const ConnectTarget& target,
                           const std::string& fingerprint);

    int _pty_width;
    int _pty_height;
    std::string _pty_term;

    // The recorded monitor (under _lock).
    std::shared_ptr<KeepaliveMonitor> _keepalive_thread;
    std::mutex _keepalive_lock;
    int _missed_keepalives = 0;

    const bool _spares_enabled;
    // The terminal's parts, told of every connection; set at construction.
    std::shared_ptr<ConnectionFollower> _follower;

    // The revival running now, the outcome of the latest, and the owner's
    // disconnects: a revival that one follows makes no further attempt, and
    // nobody waiting for it begins another.
    const std::unique_ptr<LinkRevival> _revival;
    // The owner's connects: a disconnect left to finish in the background
    // never closes a link connected after it.
    std::atomic<std::uint64_t> _connects{0};
    // The connect whose link a disconnect has handed to a thread of its own
    // (one past _connects' values when none): a second disconnect of it
    // has nothing left to wait for.
    std::atomic<std::uint64_t> _let_go_of{~std::uint64_t{0}};
    const std::string _profile_name;
    std::mutex _shown_mutex;   // leaf: for the two below
    std::string _target_name;  // host:port of the latest connect
    // The connection fields as get_status shows them.
    struct Shown {
        std::optional<std::string> host;
        std::optional<int> port;
        std::optional<std::string> username;
        std::optional<std::chrono::system_clock::time_point> connected_at;
        std::optional<std::string> server_hostkey;
    };
    Shown _shown;

    std::mutex _metrics_lock;
    int _reconnect_count = 0;
    std::deque<double> _rtt_samples;  // seconds, oldest first
    std::size_t _rtt_max_samples = 60;
    std::optional<double> _last_rtt;
    std::optional<Clock::time_point> _connection_uptime_start;

    // The background work (the spare, sudo's helper set-up, a password's
    // retirement): jobs on a thread of its own that use the link and the
    // helper. Declared last, so that it is destroyed first: its thread is
    // joined while everything a job may touch is still there.
    const std::unique_ptr<Errands> _errands;
};

}  // namespace quorvane::remote_link
