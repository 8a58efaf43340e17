#pragma once

// A scripted stand-in for the daemon: a real IPC listener with the real frame
// that records every request it gets and answers with scripted replies. Use it
// only for replies the real daemon cannot be made to give (broken streams,
// odd reply kinds, exact request shapes).
//
//   FakeDaemon fake;                                   // ping and connect answered
//   fake.on("exec", [](const Json&) { return FakeAnswer{{output("hi"), done(0)}}; });
//   ... run the program ...
//   fake.requests_of("exec")[0]                        // what it sent

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvane::bus {
class BusListener;
}

namespace quorvane::testing {

using Json = nlohmann::ordered_json;

// What the fake does with one request.
struct FakeAnswer {
    std::vector<Json> replies;                  // sent in order
    bool hang_up = false;                       // then close the connection
    std::chrono::milliseconds delay{0};         // wait before the first reply
};

// One request as it arrived: the connection (numbered from 0 in the order the
// connections were accepted) and the message.
struct FakeRequest {
    int connection;
    Json message;
};

class FakeDaemon {
public:
    using Handler = std::function<FakeAnswer(const Json& request)>;

    struct Options {
        bool tcp = false;               // TCP on 127.0.0.1 at a free port instead of daemon.sock
        std::string secret = "fake-daemon-secret";
        bool write_secret = true;       // write ipc_secret in the state directory
    };

    // Starts listening at once: the state directory's daemon.sock, or TCP.
    // Answers "ping" with pong and "connect" with a "connected" reply built
    // from the request until on() says otherwise; a request of a type without
    // a handler gets no reply and its connection is closed.
    FakeDaemon();
    explicit FakeDaemon(Options options);
    ~FakeDaemon();
    FakeDaemon(const FakeDaemon&) = delete;
    FakeDaemon& operator=(const FakeDaemon&) = delete;

    // The answer to each later request of this type.
    FakeDaemon& on(const std::string& type, Handler handler);
    // The same answer every time.
    FakeDaemon& on(const std::string& type, FakeAnswer answer);

    int port() const { return port_; }  // TCP only
    const std::string& secret() const { return options_.secret; }

    std::vector<FakeRequest> requests() const;
    std::vector<Json> requests_of(const std::string& type) const;
    int connections() const;
    // Until no connection is being served any more: every request a client
    // that has gone sent is then in requests(). False at the limit.
    bool wait_until_served(std::chrono::milliseconds limit) const;

    // Reply builders.
    static Json output(const std::string& data, const std::string& stream = "stdout");
    static Json done(const Json& exit_code);
    static Json result(const std::string& out, const std::string& err, const Json& exit_code);
    static Json error(const std::string& message, const std::string& code = "", const std::string& reason = "");
    static Json of_type(const std::string& type);

    struct State;

private:
    Options options_;
    int port_ = 0;
    std::shared_ptr<State> state_;  // shared with the connection threads
    std::unique_ptr<bus::BusListener> listener_;
};

}  // namespace quorvane::testing
