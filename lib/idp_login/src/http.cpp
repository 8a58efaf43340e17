// HTTP for sign-in on libcurl, loaded on first use, with verified TLS and bounded replies.

#include "http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstring>
#include <memory>
#include <type_traits>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/shared_library.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/base/text.hpp"

namespace quorvane::idp_login::detail {

namespace {

// 1 MiB, counted over the whole body by collect, not per chunk.
constexpr std::size_t MAX_REPLY_BYTES = 1 << 20;
constexpr long CONNECT_TIMEOUT_S = 10;
constexpr long REQUEST_TIMEOUT_S = 30;

// libcurl is loaded on first use, not linked: its thirty-odd dependent
// libraries would otherwise be loaded by every quorvadm command, doubling the
// start of the ones that never sign in.
struct CurlApi {
    // decltype takes each pointer's type from curl's header without evaluating the name, so no
    // link-time reference to libcurl arises.
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_easy_escape) easy_escape = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
    decltype(&::curl_url) url = nullptr;
    decltype(&::curl_url_set) url_set = nullptr;
    decltype(&::curl_url_get) url_get = nullptr;
    decltype(&::curl_url_cleanup) url_cleanup = nullptr;
    decltype(&::curl_free) free = nullptr;
    decltype(&::curl_version_info) version_info = nullptr;
    bool loaded = false;
};

// Loads and initialises the library on the first call; the static makes concurrent first callers
// wait for one attempt. A failure is kept too, so later calls do not try again.
const CurlApi& curl_api() {
    static const CurlApi api = [] {
        CurlApi a;
        SharedLibrary lib("libcurl.so.4");
        if (!lib) return a;
        lib.bind(a.global_init, "curl_global_init");
        lib.bind(a.easy_init, "curl_easy_init");
        lib.bind(a.easy_setopt, "curl_easy_setopt");
        lib.bind(a.easy_perform, "curl_easy_perform");
        lib.bind(a.easy_getinfo, "curl_easy_getinfo");
        lib.bind(a.easy_cleanup, "curl_easy_cleanup");
        lib.bind(a.easy_strerror, "curl_easy_strerror");
        lib.bind(a.easy_escape, "curl_easy_escape");
        lib.bind(a.slist_append, "curl_slist_append");
        lib.bind(a.slist_free_all, "curl_slist_free_all");
        lib.bind(a.url, "curl_url");
        lib.bind(a.url_set, "curl_url_set");
        lib.bind(a.url_get, "curl_url_get");
        lib.bind(a.url_cleanup, "curl_url_cleanup");
        lib.bind(a.free, "curl_free");
        lib.bind(a.version_info, "curl_version_info");
        // The order matters: global_init is called through its pointer only once all symbols are
        // known to be bound.
        a.loaded = lib.all_bound() && a.global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
        return a;
    }();
    return api;
}

// The loaded library; RuntimeFailure when it is missing.
const CurlApi& curl() {
    const CurlApi& api = curl_api();
    if (!api.loaded) throw RuntimeFailure("The HTTP client library libcurl could not be loaded.");
    return api;
}

struct UrlParts {
    std::string scheme;
    std::string host;
};

// Parses with libcurl itself, so the host that is checked is the one the transfer will use. None
// when the text does not parse or lacks a host; no scheme is guessed, so "idp.example/x" is
// refused.
std::optional<UrlParts> split_url(const std::string& url) {
    const CurlApi& c = curl();
    std::unique_ptr<CURLU, decltype(c.url_cleanup)> handle(c.url(), c.url_cleanup);
    if (!handle || c.url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    UrlParts parts;
    for (auto [part, out] : {std::pair{CURLUPART_SCHEME, &parts.scheme}, std::pair{CURLUPART_HOST, &parts.host}}) {
        char* value = nullptr;
        if (c.url_get(handle.get(), part, &value, 0) != CURLUE_OK) return std::nullopt;
        *out = value;
        c.free(value);
    }
    return parts;
}

bool is_loopback(std::string host) {
    if (host == "localhost") return true;
    // libcurl gives an IPv6 host in brackets, which inet_pton does not read: "[::1]" becomes
    // "::1".
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

// Write callback of http_json. Returning a count other than n makes libcurl stop with
// CURLE_WRITE_ERROR, which http_json reports as a reply too large.
size_t collect(char* data, size_t size, size_t count, void* user) {
    auto* out = static_cast<std::string*>(user);
    const size_t n = size * count;
    if (out->size() + n > MAX_REPLY_BYTES) return 0;  // aborts the transfer
    out->append(data, n);
    return n;
}

}  // namespace

void check_endpoint(const std::string& url, const std::string& what) {
    auto parts = split_url(url);
    if (!parts) throw InvalidArgument("The " + what + " is not a valid address: " + quoted_form(url));
    if (parts->scheme == "https") return;
    if (parts->scheme == "http" && is_loopback(parts->host)) return;
    throw InvalidArgument("The " + what + " must use https (plain http only to a loopback address): " +
                          quoted_form(url));
}

HttpReply http_json(const std::string& url, const std::string& form) {
    const CurlApi& c = curl();
    std::unique_ptr<CURL, decltype(c.easy_cleanup)> easy(c.easy_init(), c.easy_cleanup);
    if (!easy) throw RuntimeFailure("The HTTP client could not be started.");
    std::unique_ptr<curl_slist, decltype(c.slist_free_all)> headers(
        c.slist_append(nullptr, "Accept: application/json"), c.slist_free_all);
    // The handle only borrows body, error, the header list and the form, so they must live until
    // easy_perform has returned.
    std::string body;
    char error[CURL_ERROR_SIZE] = {};
    CURL* h = easy.get();
    // A local of this name hides libcurl's global function, so the calls below go through the
    // loaded pointer.
    auto curl_easy_setopt = c.easy_setopt;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect could lead to an address check_endpoint has not passed; its 3xx status goes back
    // to the caller instead.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 requires the certificate to name the host; VERIFYPEER alone checks just its chain.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_S);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, REQUEST_TIMEOUT_S);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_USERAGENT, "quorvadm");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    // A proxy set in the environment would otherwise receive the plain-http request meant for this
    // machine.
    if (auto parts = split_url(url); parts && is_loopback(parts->host)) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    if (!form.empty()) {
        // POSTFIELDS is what turns the request into a POST; the explicit size spares libcurl a
        // strlen.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, form.c_str());
    }
    CURLcode rc = c.easy_perform(h);
    if (rc != CURLE_OK) {
        // The buffer stays empty when libcurl had no detail to add; the general text for the code
        // serves then.
        std::string detail = error[0] ? error : c.easy_strerror(rc);
        if (rc == CURLE_WRITE_ERROR) detail = "the reply is too large";
        throw RuntimeFailure("Cannot reach " + url + ": " + detail);
    }
    HttpReply reply;
    // An HTTP error status is no exception here: a 400 reply arrives with its status and JSON
    // body.
    c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    try {
        reply.body = parse_json(body);
    } catch (const ParseError&) {
        reply.body = nullptr;
    }
    return reply;
}

std::string form_escape(const std::string& value) {
    const CurlApi& c = curl();
    // Percent-encodes for a form: "openid email" becomes "openid%20email". An empty value gives
    // length 0, which makes libcurl use strlen, and stays empty.
    char* escaped = c.easy_escape(nullptr, value.c_str(), static_cast<int>(value.size()));
    if (escaped == nullptr) throw RuntimeFailure("Out of memory.");
    std::string out = escaped;
    c.free(escaped);
    return out;
}

bool curl_speaks_https() {
    // Asks curl_api rather than curl, so a missing library answers false instead of throwing.
    const CurlApi& c = curl_api();
    if (!c.loaded) return false;
    const curl_version_info_data* info = c.version_info(CURLVERSION_NOW);
    if (info == nullptr || !(info->features & CURL_VERSION_SSL)) return false;
    for (const char* const* p = info->protocols; p && *p; ++p)
        if (std::strcmp(*p, "https") == 0) return true;
    return false;
}

}  // namespace quorvane::idp_login::detail
