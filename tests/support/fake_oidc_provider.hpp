#pragma once

// A sign-in provider on 127.0.0.1 for tests: discovery, device authorization,
// token and key-set endpoints over plain HTTP on loopback, with RSA and P-256
// signing keys made at start. What the token endpoint answers, and what the
// ID token holds, follow a script the test sets.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvane::testing {

class FakeOidcProvider {
public:
    using Json = nlohmann::ordered_json;

    struct IdToken {
        std::string alg = "RS256";   // also ES256, or anything else to send unsigned ("none") or HMAC-named
        bool stranger_key = false;   // signed by a key that is not in the key set
        bool tamper_payload = false; // payload changed after signing
        Json audience;               // null: the client id
        std::string issuer;          // empty: the provider's own
        long long exp_offset = 3600; // seconds from now
        Json extra_claims = Json::object();
    };

    struct Script {
        std::vector<std::string> poll_errors;  // answered in turn before the tokens
        bool grant = true;                     // false: the last error repeats forever
        int interval = 0;                      // seconds, as the device reply says
        int code_lifetime = 600;               // expires_in of the device reply
        int token_lifetime = 3600;             // expires_in of the token reply
        bool refresh_token = true;
        IdToken id_token;
        Json discovery_overrides = Json::object();
    };

    explicit FakeOidcProvider(std::string client_id = "quorvane-cli");
    ~FakeOidcProvider();
    FakeOidcProvider(const FakeOidcProvider&) = delete;
    FakeOidcProvider& operator=(const FakeOidcProvider&) = delete;

    std::string issuer() const;  // http://127.0.0.1:<port>
    const std::string& client_id() const { return client_id_; }
    void set_script(Script script);

    // A signed ID token and the key set, for checks without the HTTP round.
    std::string make_id_token(const IdToken& shape) const;
    Json jwks() const;

    // When each token request came in, and every secret handed out so far
    // (device code, access, ID and refresh tokens).
    std::vector<std::chrono::steady_clock::time_point> token_polls() const;
    std::vector<std::string> secrets() const;
    std::vector<std::string> request_lines() const;  // "POST /token"

private:
    struct Keys;
    void serve();
    std::string handle(const std::string& method, const std::string& path, const std::string& body, int& status);

    std::string client_id_;
    std::unique_ptr<Keys> keys_;
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    int port_ = 0;
    std::thread thread_;

    mutable std::mutex mutex_;
    Script script_;
    std::size_t polls_answered_ = 0;
    std::vector<std::chrono::steady_clock::time_point> polls_;
    std::vector<std::string> secrets_;
    std::vector<std::string> requests_;
};

}  // namespace quorvane::testing
