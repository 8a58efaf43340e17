// The scripted fake daemon of the client-program tests.

#include "fake_daemon.hpp"

#include "free_port.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <set>
#include <stdexcept>
#include <thread>

#include "quorvane/bus/caller.hpp"
#include "quorvane/bus/listener.hpp"
#include "quorvane/bus/secret.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/protocol/protocol.hpp"

namespace quorvane::testing {

// Everything the connections and the test's thread share, guarded by mutex. It is held by
// shared_ptr apart from FakeDaemon, so a connection still being served keeps it alive after the
// FakeDaemon has gone.
struct FakeDaemon::State {
    mutable std::mutex mutex;
    std::map<std::string, Handler> handlers;
    std::vector<FakeRequest> requests;
    // Sockets being served now: serve adds and removes them, the destructor shuts them down, and
    // wait_until_served waits for none to be left.
    std::set<int> open;
    std::condition_variable ended;  // a connection's serving ended
    int next_connection = 0;
    bool stopping = false;

    // Returns a copy, so the handler runs without the mutex and may itself call on() or
    // requests(). An unknown type gives an empty handler.
    Handler handler_for(const std::string& type) {
        std::lock_guard<std::mutex> hold(mutex);
        auto it = handlers.find(type);
        return it == handlers.end() ? Handler{} : it->second;
    }

    // Serves one connection until the client leaves, a handler asks to hang up, or a request has
    // no handler. The mutex is held only around the shared fields, never while receiving, sleeping
    // or sending, so a delayed answer does not hold up other connections.
    void serve(int sock) {
        int number;
        {
            std::lock_guard<std::mutex> hold(mutex);
            // A connection that arrives once the destructor has begun shutting sockets down is
            // neither numbered nor added to open, since nothing would shut it down any more.
            if (stopping) return;
            number = next_connection++;
            open.insert(sock);
        }
        try {
            while (auto request = protocol::recv_message(sock)) {
                const std::string type = request->value("type", std::string());
                {
                    // Recorded before the handler is looked up, so requests() also shows a request
                    // that got no answer.
                    std::lock_guard<std::mutex> hold(mutex);
                    requests.push_back({number, *request});
                }
                Handler handler = handler_for(type);
                if (!handler) break;
                FakeAnswer answer = handler(*request);
                if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
                for (const auto& reply : answer.replies) protocol::send_message(sock, reply);
                if (answer.hang_up) break;
            }
        } catch (const std::exception&) {
            // The client went away; nothing to answer.
        }
        // Each break and each caught exception comes through here. Once the socket is out of open,
        // the destructor no longer touches it, and waiters check again whether any are left.
        std::lock_guard<std::mutex> hold(mutex);
        open.erase(sock);
        ended.notify_all();
    }
};

FakeDaemon::FakeDaemon() : FakeDaemon(Options{}) {}

// The default handlers and the secret are in place before the listener starts, so the first client
// already finds both. Handlers set later with on() replace these defaults.
FakeDaemon::FakeDaemon(Options options) : options_(std::move(options)), state_(std::make_shared<State>()) {
    on("ping", FakeAnswer{{of_type("pong")}});
    // Echoes what the client asked for and fills the gaps: a request with only host "h" is
    // answered with host "h", port 22 and user "fake-user".
    on("connect", [](const Json& request) {
        Json reply = of_type("connected");
        reply["host"] = request.value("host", Json("fake-host"));
        reply["port"] = request.value("port", Json(22));
        reply["username"] = request.value("username", Json("fake-user"));
        reply["server"] = request.value("server", Json(""));
        reply["server_hostkey"] = "SHA256:fakefakefake";
        return FakeAnswer{{reply}};
    });
    config::ensure_config_dir();
    if (options_.write_secret) bus::write_secret(options_.secret);

    bus::ListenerOptions where;
    if (options_.tcp) {
        port_ = free_tcp_port();
        where.host = "127.0.0.1";
        where.port = port_;
    } else {
        where.socket_path = bus::DEFAULT_SOCKET_PATH().string();
    }
    // The callback holds only a weak reference, so the listener does not keep the state alive;
    // lock() holds it for as long as serve runs.
    std::weak_ptr<State> weak = state_;
    listener_ = std::make_unique<bus::BusListener>(
        [weak](int sock, const bus::PeerAddress&) {
            if (auto state = weak.lock()) state->serve(sock);
        },
        where);
    listener_->start();
}

// Setting stopping and shutting down the open sockets happen under one lock, so no connection can
// slip in between. The shutdown wakes a serve that is blocked in recv_message, which then ends.
FakeDaemon::~FakeDaemon() {
    listener_->stop();
    {
        std::lock_guard<std::mutex> hold(state_->mutex);
        state_->stopping = true;
        for (int sock : state_->open) ::shutdown(sock, SHUT_RDWR);
    }
    if (options_.write_secret) bus::delete_secret();
}

// Replaces any handler for this type. Connections already open use the new one from their next
// request, because serve looks it up each time.
FakeDaemon& FakeDaemon::on(const std::string& type, Handler handler) {
    std::lock_guard<std::mutex> hold(state_->mutex);
    state_->handlers[type] = std::move(handler);
    return *this;
}

FakeDaemon& FakeDaemon::on(const std::string& type, FakeAnswer answer) {
    return on(type, [answer](const Json&) { return answer; });
}

// A copy taken under the lock, so the caller can walk it while connections go on adding requests.
std::vector<FakeRequest> FakeDaemon::requests() const {
    std::lock_guard<std::mutex> hold(state_->mutex);
    return state_->requests;
}

std::vector<Json> FakeDaemon::requests_of(const std::string& type) const {
    std::vector<Json> found;
    for (const auto& request : requests())
        if (request.message.value("type", std::string()) == type) found.push_back(request.message);
    return found;
}

// Also true at once when no client has connected yet, so it says something only after the client's
// connection has been taken up. False means a connection was still being served when the limit
// passed.
bool FakeDaemon::wait_until_served(std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> hold(state_->mutex);
    return state_->ended.wait_for(hold, limit, [this] { return state_->open.empty(); });
}

// Connection numbers start at 0 and are never reused, so the next number is also the count of
// connections served so far, ended ones included.
int FakeDaemon::connections() const {
    std::lock_guard<std::mutex> hold(state_->mutex);
    return state_->next_connection;
}

Json FakeDaemon::of_type(const std::string& type) {
    Json reply = Json::object();
    reply["type"] = type;
    return reply;
}

Json FakeDaemon::output(const std::string& data, const std::string& stream) {
    Json reply = of_type("output");
    reply["stream"] = stream;
    reply["data"] = data;
    return reply;
}

// The exit code is Json rather than int, so a test can also send null.
Json FakeDaemon::done(const Json& exit_code) {
    Json reply = of_type("done");
    reply["exit_code"] = exit_code;
    return reply;
}

Json FakeDaemon::result(const std::string& out, const std::string& err, const Json& exit_code) {
    Json reply = of_type("result");
    reply["stdout"] = out;
    reply["stderr"] = err;
    reply["exit_code"] = exit_code;
    return reply;
}

// An empty code or reason leaves its key out, so the client sees a missing field and not an empty
// string.
Json FakeDaemon::error(const std::string& message, const std::string& code, const std::string& reason) {
    Json reply = of_type("error");
    reply["message"] = message;
    if (!code.empty()) reply["code"] = code;
    if (!reason.empty()) reply["reason"] = reason;
    return reply;
}

}  // namespace quorvane::testing
