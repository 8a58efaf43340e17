/*
 * Plays the provider's side of the OAuth device flow over loopback HTTP, with ID tokens signed by
 * OpenSSL keys made at construction. The constructor binds a port and then starts one thread, on
 * which serve() takes connections one at a time: read_request() parses the request, handle()
 * builds the JSON reply, and the connection is closed. The script, the poll counter and the
 * recorded polls, secrets and request lines are shared between that thread and the test under
 * mutex_. Keys, port and client id are set before the thread starts and only read afterwards, so
 * they need no lock. The destructor wakes the thread through a pipe and joins it before closing
 * the descriptors.
 */
#include "fake_oidc_provider.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <memory>
#include <stdexcept>

namespace quorvane::testing {

namespace {

// Bounds a single wait on a client socket, not a whole request; a stalled client holds up the one
// serving thread this long per wait.
constexpr int IO_TIMEOUT_MS = 5000;

std::string b64url(std::string_view data) {
    // EVP_EncodeBlock writes four characters for each started group of three bytes, plus a NUL
    // that its return value leaves out. For 32 bytes that is 4 * 11 + 1 = 45 bytes of room and n =
    // 44; dropping the one '=' below leaves 43.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(n));
    // JOSE wants the URL-safe alphabet without padding.
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
}

// The count is in bytes before encoding: 24 bytes become 32 characters. The result needs no
// percent-encoding in a form, which handle() relies on when it compares a device code with the raw
// body.
std::string random_text(std::size_t bytes) {
    std::string raw(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
    return b64url(raw);
}

// A pad of 0 gives the shortest big-endian form, as a key set wants for the RSA numbers: 65537
// becomes three bytes. A positive pad fixes the length with zeros on the left, because a P-256
// coordinate must be 32 bytes even when its top byte is zero.
std::string bn_bytes(EVP_PKEY* key, const char* param, int pad) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, param, &bn) != 1) throw std::runtime_error("key parameter");
    std::string out(pad > 0 ? static_cast<std::size_t>(pad) : static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size()));
    BN_free(bn);
    return out;
}

std::string sign(EVP_PKEY* key, std::string_view data, bool ecdsa_raw) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t len = 0;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
    // With no buffer, this call only asks for the largest size the signature can have.
    EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    std::string sig(len, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(ctx);
    // A DER-encoded ECDSA signature varies in length and may be shorter than the size first
    // reported.
    sig.resize(len);
    if (!ecdsa_raw) return sig;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(sig.data());
    ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
    // JWS wants an ES256 signature as r followed by s, 32 bytes each, while OpenSSL produces a DER
    // structure; hence the parsing and the zero-padded halves.
    std::string raw(64, '\0');
    BN_bn2binpad(ECDSA_SIG_get0_r(parsed), reinterpret_cast<unsigned char*>(raw.data()), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(parsed), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
    ECDSA_SIG_free(parsed);
    return raw;
}

// False on a timeout or a failed poll. A hang-up or socket error counts as ready, and the read or
// send that follows reports it.
bool wait_fd(int fd, short events) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, IO_TIMEOUT_MS) == 1;
}

// Leaves method empty when the client stops before the end of the headers, which serve() takes as
// the sign to send no reply. An empty return value alone cannot tell that from a request without a
// body.
std::string read_request(int fd, std::string& method, std::string& path) {
    std::string data;
    char buf[4096];
    std::size_t header_end = std::string::npos;
    while (header_end == std::string::npos) {
        if (!wait_fd(fd, POLLIN)) return {};
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return {};
        data.append(buf, static_cast<std::size_t>(n));
        // Searches all the data so far, since the blank line may be split between two reads.
        header_end = data.find("\r\n\r\n");
    }
    const std::string head = data.substr(0, header_end);
    // In "POST /token HTTP/1.1" the spaces are at 4 and 11, so the path is the 11 - 4 - 1 = 6
    // characters from 5 on.
    std::size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    method = head.substr(0, sp1);
    path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t length = 0;
    // Each round starts at a line break, so the request line is skipped. The last header has no
    // break after it in head; the count passed to substr is then huge and the line runs to the
    // end.
    for (std::size_t at = 0; (at = head.find("\r\n", at)) != std::string::npos;) {
        at += 2;
        std::string line = head.substr(at, head.find("\r\n", at) - at);
        for (auto& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (line.rfind("content-length:", 0) == 0) length = std::stoul(line.substr(15));
    }
    // The reads above may already have taken in part of the body, or all of it.
    std::string body = data.substr(header_end + 4);
    // A timeout or an early close ends the loop, and the body is handed on short.
    while (body.size() < length) {
        if (!wait_fd(fd, POLLIN)) break;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        body.append(buf, static_cast<std::size_t>(n));
    }
    return body;
}

// The added "&" lets the first field match and makes the key match a whole name, so "code" does
// not find "device_code". It also shifts positions by one: for key "b" in "a=1&b=2", at is 4 and
// the value starts at 4 + 1 + 1 = 6. Values stay percent-encoded, and a missing field reads as
// empty.
std::string form_value(const std::string& body, const std::string& key) {
    std::size_t at = ("&" + body).find("&" + key + "=");
    if (at == std::string::npos) return {};
    std::size_t start = at + key.size() + 1;
    return body.substr(start, body.find('&', start) - start);
}

}  // namespace

// The stranger keys sign like the other two but are left out of jwks(), so their signatures are
// well formed and match no published key.
struct FakeOidcProvider::Keys {
    EVP_PKEY* rsa = EVP_RSA_gen(2048);
    EVP_PKEY* ec = EVP_EC_gen("P-256");
    EVP_PKEY* stranger_rsa = EVP_RSA_gen(2048);
    EVP_PKEY* stranger_ec = EVP_EC_gen("P-256");
    ~Keys() {
        for (EVP_PKEY* k : {rsa, ec, stranger_rsa, stranger_ec}) EVP_PKEY_free(k);
    }
};

FakeOidcProvider::FakeOidcProvider(std::string client_id)
    : client_id_(std::move(client_id)), keys_(std::make_unique<Keys>()) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so bind() lets the kernel pick a free one and getsockname() reads it
    // back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(stop_pipe_, O_CLOEXEC) != 0)
        throw std::runtime_error("fake provider: cannot listen");
    port_ = ntohs(addr.sin_port);
    // Started last, because serve() uses the listener, the pipe and the port.
    thread_ = std::thread([this] { serve(); });
}

// The byte makes serve() return at its next poll; a request in progress is finished first. The
// descriptors are closed after the join because the thread still polls them until then.
FakeOidcProvider::~FakeOidcProvider() {
    (void)!::write(stop_pipe_[1], "x", 1);
    thread_.join();
    for (int fd : {listen_fd_, stop_pipe_[0], stop_pipe_[1]}) ::close(fd);
}

std::string FakeOidcProvider::issuer() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Starts the poll errors over and forgets the recorded polls. Secrets and request lines are kept,
// so a device code that is the newest secret stays usable under the new script.
void FakeOidcProvider::set_script(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
    polls_answered_ = 0;
    polls_.clear();
}

std::vector<std::chrono::steady_clock::time_point> FakeOidcProvider::token_polls() const {
    std::lock_guard lock(mutex_);
    return polls_;
}

std::vector<std::string> FakeOidcProvider::secrets() const {
    std::lock_guard lock(mutex_);
    return secrets_;
}

std::vector<std::string> FakeOidcProvider::request_lines() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// The kid values must match those make_id_token() puts in the header.
FakeOidcProvider::Json FakeOidcProvider::jwks() const {
    Json rsa{{"kty", "RSA"}, {"kid", "rsa-1"}, {"use", "sig"}, {"alg", "RS256"},
             {"n", b64url(bn_bytes(keys_->rsa, OSSL_PKEY_PARAM_RSA_N, 0))},
             {"e", b64url(bn_bytes(keys_->rsa, OSSL_PKEY_PARAM_RSA_E, 0))}};
    Json ec{{"kty", "EC"}, {"kid", "ec-1"}, {"use", "sig"}, {"crv", "P-256"},
            {"x", b64url(bn_bytes(keys_->ec, OSSL_PKEY_PARAM_EC_PUB_X, 32))},
            {"y", b64url(bn_bytes(keys_->ec, OSSL_PKEY_PARAM_EC_PUB_Y, 32))}};
    return Json{{"keys", Json::array({rsa, ec})}};
}

// Takes no lock, and neither do jwks() and issuer(): handle() calls them while holding mutex_,
// which is not recursive. That also leaves them open to direct calls from the test.
std::string FakeOidcProvider::make_id_token(const IdToken& shape) const {
    const bool es = shape.alg == "ES256";
    Json header{{"alg", shape.alg}, {"typ", "JWT"}};
    if (shape.alg == "RS256" || es) header["kid"] = es ? "ec-1" : "rsa-1";
    const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    Json claims{{"iss", shape.issuer.empty() ? issuer() : shape.issuer},
                {"sub", "user-1234"},
                {"aud", shape.audience.is_null() ? Json(client_id_) : shape.audience},
                {"email", "ada@example.com"},
                {"iat", now},
                {"exp", now + shape.exp_offset}};
    // Applied last, so an extra claim replaces a standard one of the same name.
    for (const auto& [k, v] : shape.extra_claims.items()) claims[k] = v;
    const std::string signed_part = b64url(header.dump()) + "." + b64url(claims.dump());
    std::string signature;
    // With "none" the signature stays empty and the token ends in a dot; other unknown names get
    // random text in its place.
    if (shape.alg == "RS256" || es) {
        EVP_PKEY* key = es ? (shape.stranger_key ? keys_->stranger_ec : keys_->ec)
                           : (shape.stranger_key ? keys_->stranger_rsa : keys_->rsa);
        signature = b64url(sign(key, signed_part, es));
    } else if (shape.alg != "none") {
        signature = b64url(random_text(32));
    }
    // Header and signature stay as they were, so the signature covers a different payload from the
    // one sent.
    if (shape.tamper_payload) {
        Json changed = claims;
        changed["sub"] = "someone-else";
        return b64url(header.dump()) + "." + b64url(changed.dump()) + "." + signature;
    }
    return signed_part + "." + signature;
}

void FakeOidcProvider::serve() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // Checked before accepting, so a stop wins over connections still waiting.
        if (fds[1].revents) return;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::string method, path;
        std::string body = read_request(fd, method, path);
        if (!method.empty()) {
            int status = 200;
            std::string reply = handle(method, path, body, status);
            std::string response = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
                                   "\r\nContent-Type: application/json\r\nContent-Length: " +
                                   std::to_string(reply.size()) + "\r\nConnection: close\r\n\r\n" + reply;
            std::size_t sent = 0;
            while (sent < response.size() && wait_fd(fd, POLLOUT)) {
                // One send may take only part of the reply. MSG_NOSIGNAL turns a vanished client
                // into an error here instead of a SIGPIPE that could end the test process.
                ssize_t n = ::send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
        }
        ::close(fd);
    }
}

// Holds mutex_ for the whole answer, so the script cannot change halfway. The caller presets
// status to 200, and only the error replies change it.
std::string FakeOidcProvider::handle(const std::string& method, const std::string& path, const std::string& body,
                                     int& status) {
    std::lock_guard lock(mutex_);
    requests_.push_back(method + " " + path);
    const std::string base = issuer();
    if (method == "GET" && path == "/.well-known/openid-configuration") {
        Json doc{{"issuer", base},
                 {"device_authorization_endpoint", base + "/device"},
                 {"token_endpoint", base + "/token"},
                 {"jwks_uri", base + "/jwks"},
                 {"id_token_signing_alg_values_supported", {"RS256", "ES256"}}};
        for (const auto& [k, v] : script_.discovery_overrides.items()) doc[k] = v;
        return doc.dump();
    }
    if (method == "GET" && path == "/jwks") return jwks().dump();
    if (method == "POST" && path == "/device") {
        if (form_value(body, "client_id") != client_id_) {
            status = 400;
            return Json{{"error", "invalid_client"}}.dump();
        }
        const std::string device_code = random_text(24);
        secrets_.push_back(device_code);
        return Json{{"device_code", device_code},
                    {"user_code", "WDJB-MJHT"},
                    {"verification_uri", base + "/activate"},
                    {"verification_uri_complete", base + "/activate?user_code=WDJB-MJHT"},
                    {"expires_in", script_.code_lifetime},
                    {"interval", script_.interval}}
            .dump();
    }
    if (method == "POST" && path == "/token") {
        polls_.push_back(std::chrono::steady_clock::now());
        // Only the newest secret counts as a valid device code. Once tokens are issued they are
        // the newest, so a second use of the same code gets invalid_grant. The grant type is
        // compared in its percent-encoded form because form_value() does not decode.
        const bool known_code =
            !secrets_.empty() && form_value(body, "device_code") == secrets_.back() &&
            form_value(body, "grant_type") == "urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code" &&
            form_value(body, "client_id") == client_id_;
        if (!known_code) {
            status = 400;
            return Json{{"error", "invalid_grant"}}.dump();
        }
        // With two errors and grant true, polls 0 and 1 get them in turn and the third gets
        // tokens. With grant false the index stays at min(2, 1) = 1, repeating the last error. The
        // check for an empty list keeps size() - 1 from wrapping around.
        if (polls_answered_ < script_.poll_errors.size() || (!script_.grant && !script_.poll_errors.empty())) {
            std::size_t i = std::min(polls_answered_, script_.poll_errors.size() - 1);
            ++polls_answered_;
            status = 400;
            return Json{{"error", script_.poll_errors[i]}}.dump();
        }
        Json tokens{{"access_token", random_text(32)},
                    {"token_type", "Bearer"},
                    {"expires_in", script_.token_lifetime},
                    {"id_token", make_id_token(script_.id_token)}};
        if (script_.refresh_token) tokens["refresh_token"] = random_text(32);
        for (const char* key : {"access_token", "id_token", "refresh_token"})
            if (tokens.contains(key)) secrets_.push_back(tokens[key].get<std::string>());
        return tokens.dump();
    }
    status = 404;
    return Json{{"error", "not_found"}}.dump();
}

}  // namespace quorvane::testing
