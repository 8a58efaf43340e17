#pragma once

// The libssh session of one connection, with its channels and (later) SFTP
// sessions. libssh is not thread-safe per session, so every libssh call on it
// runs under the transport's I/O mutex (take an Io guard). A close requested
// from another thread only marks the transport closed and shuts its socket
// down, which ends any blocked call at once; the libssh objects are freed when
// the last channel or SFTP user lets go of the transport (they hold it by
// shared_ptr), because ssh_disconnect/ssh_free would free their channels.

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/unique_fd.hpp"
#include "quorvane/remote_link/command_channel.hpp"

namespace quorvane::remote_link {

// A libssh call failed; the text is the library's error text.
class LibsshError : public RuntimeFailure {
public:
    using RuntimeFailure::RuntimeFailure;
};

// A channel request that did nothing on the server: the server refused it,
// or it was never sent (the transport was closed before).
class RequestRefused : public LibsshError {
public:
    using LibsshError::LibsshError;
};

// The server did not answer a request within its limit (the link may
// have stopped answering).
class NoAnswer : public LibsshError {
public:
    using LibsshError::LibsshError;
};

class AgentRelay;
class SshChannel;

class Transport : public std::enable_shared_from_this<Transport> {
public:
    using Clock = std::chrono::steady_clock;

    // Connects (TCP and the SSH handshake, no authentication) with NODELAY on,
    // no ~/.ssh/config processing and empty known-hosts files; the default
    // key files are looked for in key_folder. Throws LibsshError with the
    // library's text.
    static std::shared_ptr<Transport> open(const std::string& host, int port, const std::string& user,
                                           long timeout_seconds, const std::string& key_folder);
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // Holds the I/O mutex. When it lets go and the socket may have been read,
    // threads waiting in wait_for_activity are woken.
    class Io {
    public:
        Io(Io&& other) noexcept;
        Io& operator=(Io&&) = delete;
        ~Io();
        ssh_session session() const noexcept { return transport_->session_; }
        Transport& transport() const noexcept { return *transport_; }
        // The library's current error text.
        std::string error() const;

    private:
        friend class Transport;
        Io(Transport* transport, bool may_read_socket);
        Transport* transport_;
        bool wake_others_;
    };

    // A guard for any libssh call.
    Io io() { return Io(this, true); }
    // A guard for a quick look at channel state: wakes others only when the
    // socket held unread data (so that waiters do not wake each other in turn).
    Io io_for_check() { return Io(this, false); }

    // Not closed by us and not dead: the library has not seen the connection
    // end, and the peer has not hung up (seen on the socket without a lock,
    // so an idle link that nobody reads from is found dead too).
    bool is_active() const noexcept;
    // What is_active and wait_for_activity last found, without looking again.
    bool seen_ending() const noexcept { return closed_.load() || dead_.load(); }
    bool closed() const noexcept { return closed_.load(); }
    // Safe from any thread, also while another holds the I/O mutex.
    void close() noexcept;

    // Counts the times the session may have taken data off the socket.
    std::uint64_t activity() const noexcept { return activity_.load(); }

    // Held from a look at the session until the wait that follows it ends.
    // Only while one is held must a quick look (io_for_check) find out
    // whether it may take someone else's bytes off the socket: alone, a
    // reader skips that system call on every packet. Made before the look's
    // I/O mutex is let go, and it takes activity() as it is then.
    class Watcher {
    public:
        explicit Watcher(Transport& transport) noexcept;
        ~Watcher();
        Watcher(const Watcher&) = delete;
        Watcher& operator=(const Watcher&) = delete;
        std::uint64_t seen() const noexcept { return seen_; }

    private:
        Transport& transport_;
        std::uint64_t seen_;
    };

    // Waits, without the I/O mutex, until the socket is readable or the peer
    // hangs up (which marks the transport dead), activity() differs from what
    // the watcher saw, the transport closes, or the deadline; wake_fd is the
    // caller's own eventfd (it is written when activity moves on).
    void wait_for_activity(const Watcher& watcher, Clock::time_point deadline, int wake_fd);

    // Takes whatever the socket holds and runs the library's handlers. The
    // caller holds io.
    void pump(const Io& io);
    // For a link that nobody reads for a while (the keepalive's look): takes
    // what the socket holds when activity() has not moved since the last
    // call (seen, updated here), so that the peer's answers and the other
    // channels' data are never stuck behind unread bytes.
    void take_unread(std::uint64_t& seen);

    // A session channel (throws LibsshError when the server refuses it or the
    // transport is gone), asked again within retry_budget as below.
    // With a deadline, no blocking wait of the library lasts beyond it.
    static constexpr std::chrono::milliseconds CHANNEL_RETRY_BUDGET{3000};
    std::shared_ptr<SshChannel> open_session_channel(std::chrono::milliseconds retry_budget = CHANNEL_RETRY_BUDGET,
                                                     std::optional<Clock::time_point> deadline = {});

    // An open session channel that the caller owns (and frees under io,
    // then calls session_channel_freed). A refusal that can pass by itself
    // (the server out of free sessions for a moment, as right after one of
    // ours has closed) is asked again after a short, growing wait, within
    // retry_budget in all. Throws LibsshError with the last refusal; when
    // the server is out of sessions because this connection holds them, its
    // text says how many it allows.
    ssh_channel open_raw_session_channel(std::chrono::milliseconds retry_budget = CHANNEL_RETRY_BUDGET,
                                         std::optional<Clock::time_point> deadline = {});
    // The server has refused a channel open on this connection (its
    // session limit, most often): two channels at once may not fit.
    bool refusal_seen() const noexcept { return refusal_seen_.load(); }
    // Held while a short command of ours (sudo's askpass set-up, a
    // password's retirement) has a channel open: on a server with few
    // session slots, a refused open waits for it to end, since it ends by
    // itself (within OWN_COMMAND_SLOT_WAIT), instead of failing after the usual
    // retry budget.
    static constexpr std::chrono::seconds OWN_COMMAND_SLOT_WAIT{15};
    class OwnCommandUse {
    public:
        explicit OwnCommandUse(Transport& transport) noexcept : transport_(transport) { ++transport_.own_command_uses_; }
        ~OwnCommandUse() { --transport_.own_command_uses_; }
        OwnCommandUse(const OwnCommandUse&) = delete;
        OwnCommandUse& operator=(const OwnCommandUse&) = delete;

    private:
        Transport& transport_;
    };

    // A channel of ours that stays open (sudo's helper line, the terminal
    // question's line between commands) and gives its session slot up,
    // closed, when the server refuses a channel open.
    void yield_on_refusal(const std::shared_ptr<SshChannel>& channel);
    // The channel is the caller's again, no longer given up on a refusal;
    // false when a refusal has taken it already (it is closed, or is about
    // to be).
    bool stop_yielding(const std::shared_ptr<SshChannel>& channel);
    // Session channels of open_raw_session_channel open now (a spare too).
    int sessions_open() const noexcept { return sessions_open_.load(); }
    // One session channel of open_raw_session_channel has been freed.
    void session_channel_freed() noexcept { --sessions_open_; }

    // Spares: session channels whose terminal is already granted (unless
    // the server refuses terminals), held for the next commands so that
    // each skips two round trips. One per transport until commands come
    // back to back on it; up to three while they do: one opens in two round
    // trips and a command takes one, so that the next is open by the time
    // the one after it comes, even from a client that is a little late; two
    // between such runs, so that the next run does not wait at its second
    // command. They go with the transport, and a refused channel open lets
    // them go first (a server with few sessions needs the slots).
    static constexpr int MOST_SPARES = 3;
    static constexpr int BETWEEN_RUNS_SPARES = 2;
    // Asks for spares until target of them are ready or being opened.
    // early: asked while a command runs on the last spare; a refusal then
    // ends the asking at once, and no later spare is asked for early (the
    // server has no room beside a command). True when the caller is to run
    // make_spares (on a thread of its own); a maker that runs already takes
    // the ask over.
    bool spare_wanted(int target, bool early);
    // Opens spares, several at once, as long as they are asked for; takes
    // two round trips each, none of them under the I/O mutex. A refusal
    // (the server's session limit) ends it.
    void make_spares(const std::string& term, int width, int height);
    // The maker that was to run will not (its link went).
    void spares_not_made();
    // The server refused a spare beside a running command.
    bool early_spare_refused() const noexcept { return early_spare_refused_.load(); }
    // Commands came back to back on this transport: set once one had to
    // wait for its spare.
    bool brisk() const noexcept { return brisk_.load(); }
    void note_brisk() noexcept { brisk_ = true; }
    // Set once the server has refused a terminal: its commands then run
    // without one, as they do with plain ssh.
    void note_terminals_refused() noexcept { terminals_refused_ = true; }
    bool terminals_refused() const noexcept { return terminals_refused_.load(); }
    // True once per transport for a command that runs without a terminal
    // because of that: the session says so once.
    bool first_command_without_terminal() noexcept { return !terminal_refusal_told_.exchange(true); }
    // The oldest spare that is still open (one the server has closed is let
    // go), else null.
    std::shared_ptr<SshChannel> take_spare();
    // take_spare, but while no spare is ready and one is asked for or being
    // opened, it is waited for, until it is open or given up, or until limit.
    std::shared_ptr<SshChannel> take_spare_when_ready(Clock::time_point limit);
    // Waits, at most until limit, while no spare is ready and one is asked
    // for or being opened; whether one is ready then (waited: set when it
    // had to wait).
    bool wait_for_spare(Clock::time_point limit, bool* waited = nullptr);
    bool has_spare();
    // A spare is asked for or being opened.
    bool spare_on_its_way();

    // What the connection's channels have been, for its tests and log.
    struct ChannelCounts {
        std::uint64_t opened = 0;       // session channels opened for a command, transfer or helper
        std::uint64_t spares_made = 0;  // spares made ready
        std::uint64_t spares_taken = 0;
        std::uint64_t spare_waits = 0;  // takes that waited for a spare on its way
    };
    ChannelCounts channel_counts() const noexcept;

    // The usual limit of one blocking call, in seconds.
    long call_timeout_seconds() const noexcept { return call_timeout_seconds_; }

    // While it lives (within one Io), the library's blocking calls on the
    // session wait at most until deadline, and never longer than usual.
    class CallDeadline {
    public:
        CallDeadline(const Io& io, std::optional<Clock::time_point> deadline);
        ~CallDeadline();
        CallDeadline(const CallDeadline&) = delete;
        CallDeadline& operator=(const CallDeadline&) = delete;

    private:
        Transport* transport_ = nullptr;
    };

    // The cipher in use towards the server, as OpenSSH names it.
    std::string cipher();

    // Opens a session channel that asks the server to forward the agent and
    // relays the server's agent connections to $SSH_AUTH_SOCK. Throws
    // LibsshError or RuntimeFailure when it cannot be set up.
    void enable_agent_forwarding();

private:
    class SpareMaker;  // one run of make_spares

    Transport();
    void note_state(ssh_session s) noexcept;
    void wake_waiters();
    void free_spares(const Io& io) noexcept;
    bool spare_on_its_way(const Io& io) const noexcept;
    // What a refused channel open found and let go of.
    struct Refusal {
        std::string error;
        bool released_slot = false;            // our spare went
        std::vector<std::shared_ptr<SshChannel>> yielding;  // lines of ours, to close once io is let go
    };
    // Asks once for a session channel and waits for the answer without the
    // I/O mutex, until deadline or the usual call time-out. The channel, or
    // none with the refusal filled in; throws LibsshError when the transport
    // is gone or no answer comes.
    ssh_channel ask_for_session_channel(std::optional<Clock::time_point> deadline, int wake_fd, Refusal& refusal);
    static ssh_channel on_agent_open(ssh_session session, void* userdata);

    ssh_session session_ = nullptr;
    long call_timeout_seconds_ = 0;  // the usual limit of one blocking call
    ssh_event event_ = nullptr;      // pumps the socket whatever state our channels are in
    std::mutex io_mutex_;
    std::atomic<bool> closed_{false};
    mutable std::atomic<bool> dead_{false};
    UniqueFd fd_;  // fixed once connected
    std::atomic<std::uint64_t> activity_{0};
    std::atomic<int> watchers_{0};
    std::mutex waiters_mutex_;
    std::vector<int> waiters_;
    ssh_callbacks_struct callbacks_{};
    std::unique_ptr<AgentRelay> relay_;
    ssh_channel agent_request_channel_ = nullptr;
    // Spares, under the I/O mutex. Their states and what moves them:
    //
    //   state     | what holds                          | moved by
    //   ----------+-------------------------------------+-----------------------------------------
    //   none      | spares_target_ 0, no maker          | spare_wanted(target, early) -> asked
    //   asked     | spares_target_ > ready + opening,   | the caller runs make_spares -> opening;
    //             | maker_queued_                       | spares_not_made (link gone) -> none
    //   opening   | maker_running_, spares_opening_ > 0 | open and terminal granted -> ready;
    //             | (two round trips each, no I/O lock) | refused -> refused; closed -> gone
    //   ready     | spares_ (oldest first)              | take_spare hands the oldest still open to
    //             |                                     | a command (one the server closed is let
    //             |                                     | go); the command asks for the next one;
    //             |                                     | a refused open of another channel frees
    //             |                                     | them all (its slot may be theirs) -> none
    //   refused   | spares_target_ 0; early_spare_      | beside a command (spares_early_): no spare
    //             | refused_ when it was beside a       | is asked for early again; otherwise asked
    //             | command; terminals_refused_ when    | again after a growing pause while the
    //             | the terminal was refused            | refusal may pass, within the budget
    //   gone      | closed_: free_spares                | the transport's end; nothing moves it
    //
    // brisk_ (commands came back to back) makes the next ask MOST_SPARES,
    // or BETWEEN_RUNS_SPARES where another is ready, rather than one;
    // refusal_seen_ (any refused open) stops early asks as well.
    struct Spare {
        ssh_channel channel;
        bool terminal;  // its terminal is granted
    };
    std::vector<Spare> spares_;  // ready, oldest first
    int spares_target_ = 0;      // ready and being opened, as asked
    int spares_opening_ = 0;     // by the maker
    bool spares_early_ = false;  // the latest ask came beside a command
    bool maker_queued_ = false;  // a maker is to run
    bool maker_running_ = false;
    std::atomic<bool> brisk_{false};
    std::atomic<bool> early_spare_refused_{false};
    std::atomic<std::uint64_t> opened_count_{0};
    std::atomic<std::uint64_t> spares_made_{0};
    std::atomic<std::uint64_t> spares_taken_{0};
    std::atomic<std::uint64_t> spare_waits_{0};
    std::vector<std::weak_ptr<SshChannel>> yielding_;  // under the I/O mutex
    std::atomic<int> own_command_uses_{0};
    std::atomic<bool> terminals_refused_{false};
    std::atomic<bool> refusal_seen_{false};
    std::atomic<bool> terminal_refusal_told_{false};
    // Session channels of ours that are open: the spare, SFTP, commands and
    // the agent request. The server counts them against its MaxSessions.
    std::atomic<int> sessions_open_{0};
};

// A session channel running one command.
class SshChannel : public CommandChannel {
public:
    // terminal: the channel's terminal has been granted already.
    SshChannel(std::shared_ptr<Transport> transport, ssh_channel channel, bool terminal = false);
    ~SshChannel() override;

    // Throw RequestRefused when the server refused the request or it never
    // went out, LibsshError with the library's text otherwise (the exec may
    // then have started). The exec is sent without blocking, and its reply
    // is read off the socket as it comes, together with whatever output
    // follows it.
    void request_pty(const std::string& term, int width, int height,
                     std::optional<Clock::time_point> deadline = {});
    void request_exec(const std::string& command, std::optional<Clock::time_point> deadline = {});
    // Sends the exec request and returns without its reply, so that the
    // command's input can follow at once; a refusal shows as a channel that
    // closes without an exit status.
    void send_exec(const std::string& command);

    ChannelState wait(WaitFor what, Clock::time_point deadline) override;
    std::string read(Stream stream, std::size_t max) override;
    std::optional<int> exit_status() override;
    // Waits for the server's window without the I/O mutex; gives up when the
    // server has taken nothing for the usual call limit, or at deadline.
    void send_all(std::string_view data) override;
    void send_all(std::string_view data, std::optional<Clock::time_point> deadline);
    void send_eof() override;
    void close() noexcept override;
    // Takes what the socket holds for every channel of the link when nobody
    // else has since the last look (this one's output stays in the library),
    // then waits for room_fd or the deadline.
    void serve_while_held(Clock::time_point deadline, int room_fd) override;

    // Most of one stream the library may hold for a channel. A read takes
    // all the library holds (see read), which keeps a stream to about two
    // windows (libssh 0.10: 1.28 MB each); a server that sends far past its
    // windows ends its command (the channel counts as broken) instead of
    // growing the daemon's memory.
    static constexpr std::size_t HELD_OUTPUT_LIMIT = 64u << 20;

    const std::shared_ptr<Transport>& transport() const { return transport_; }
    // Whether the command runs on a terminal.
    bool terminal() const { return terminal_; }

private:
    ChannelState inspect(const Transport::Io& io);
    static std::string take_kept(std::string& kept, std::size_t max);
    void close_if_overfilled(const Transport::Io& io);
    static void on_exit_status(ssh_session, ssh_channel, int status, void* userdata);
    static void on_exit_signal(ssh_session, ssh_channel, const char*, int, const char*, const char*, void* userdata);
    static void on_close(ssh_session, ssh_channel, void* userdata);
    static int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* userdata);

    std::shared_ptr<Transport> transport_;
    ssh_channel channel_;
    ssh_channel_callbacks_struct callbacks_{};
    UniqueFd wake_fd_;  // an eventfd: written when the transport has news for waiters
    // Written by the callbacks, which run under the I/O mutex.
    std::optional<int> exit_status_;
    bool remote_closed_ = false;
    // What the library holds of standard error: known without asking it,
    // which would cost a look at the socket whenever there is none.
    std::size_t stderr_buffered_ = 0;
    bool overfilled_ = false;  // the library holds more than HELD_OUTPUT_LIMIT of a stream
    std::uint64_t held_seen_ = ~std::uint64_t{0};  // the transport's activity at the last held look
    bool closed_ = false;
    bool terminal_ = false;
    // What a read lands in before it is cut to its length: a piece of a few
    // bytes then costs no allocation of the whole chunk (under the I/O mutex).
    std::vector<char> read_space_;
    // Of each stream (out, err): what a read took from the library beyond
    // what its caller asked for, given first to the next reads.
    std::string kept_[2];
};

// libssh's SHA-256 of a public key blob as OpenSSH prints it.
std::string key_fingerprint(ssh_key key);

}  // namespace quorvane::remote_link
