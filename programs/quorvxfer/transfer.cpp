// upload and download: the local checks, the request, the announcement and
// the reply loop with its one-line progress display.

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "quorvane/base/exit.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/bus/requests.hpp"
#include "quorvane/client/exchange.hpp"
#include "quorvane/client/output.hpp"
#include "quorvane/protocol/protocol.hpp"
#include "quorvxfer.hpp"

namespace quorvane::quorvxfer {

namespace {

using client::write_line;
using client::write_out;

// When quorvxfer first says it waits for the server, and how often again.
constexpr auto WAIT_NOTICE_AFTER = std::chrono::seconds(2);
constexpr auto WAIT_NOTICE_EVERY = std::chrono::seconds(10);

std::string one_decimal(double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", value);
    return buf;
}

// An absent or non-numeric member counts as 0, so an incomplete progress reply still gives a line,
// with "0 B" or "0.0%" in the gap.
double number_member(const Json& reply, const char* key) {
    auto it = reply.find(key);
    return it != reply.end() && it->is_number() ? it->get<double>() : 0.0;
}

// The daemon's words for a source that moved under the copy, around the two paths.
constexpr const char* CHANGED_AS_READ =
    " changed as it was read, so the copy holds no one version of it; nothing was put in place of ";
constexpr const char* CHANGED_AS_READ_NEXT = ". Run it again once the file is no longer being written.";

// The copy's path for the signal handler: an interrupted upload removes it too.
char g_copy_path[PATH_MAX];
// volatile sig_atomic_t is a type a signal handler may read while normal code writes it. It
// becomes 1 only once g_copy_path holds a complete, terminated path.
volatile sig_atomic_t g_copy_armed = 0;

// Runs as a signal handler, hence the plain buffer and flag instead of a std::string. Restoring
// the default action and raising the signal again lets the process die by that signal, so its
// parent sees an interruption and not an ordinary exit.
void remove_copy_and_die(int sig) {
    if (g_copy_armed) remove_bom_copy(g_copy_path);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// Owns the byte-order-mark-free copy: removed on every way out, a signal
// that arrives while it is being made included.
class CopyGuard {
public:
    // The handlers are installed before any copy exists and stay in place after the guard is gone.
    // With the flag at 0 they do no more than let the signal end the process.
    CopyGuard() {
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, remove_copy_and_die);
    }
    ~CopyGuard() {
        if (!path_) return;
        // Disarmed before the removal, so that a signal arriving during it does not start a second
        // removal of the same path from the handler.
        g_copy_armed = 0;
        remove_bom_copy(path_->c_str());
    }
    // Two guards holding one path would each remove the copy, the first while the second still
    // counts on it.
    CopyGuard(const CopyGuard&) = delete;
    CopyGuard& operator=(const CopyGuard&) = delete;

    // path_ is set first, so the destructor removes the copy even when its path does not fit the
    // handler's buffer; such a copy is only out of the handler's reach. The test uses >= to leave
    // room for the terminating null: with a PATH_MAX of 4096, 4095 characters fit and 4096 do not.
    void own(const std::string& path) {
        path_ = path;
        if (path.size() >= sizeof g_copy_path) return;
        std::memcpy(g_copy_path, path.c_str(), path.size() + 1);
        g_copy_armed = 1;
    }

private:
    std::optional<std::string> path_;
};

// The copy without the byte-order mark, owned by guard from the moment it
// exists: the signals are held until then, so none can leave it behind.
std::optional<std::string> copy_without_bom(const std::string& local, CopyGuard& guard) {
    sigset_t held;
    sigset_t before;
    sigemptyset(&held);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&held, sig);
    ::pthread_sigmask(SIG_BLOCK, &held, &before);
    // Puts the earlier signal mask back exactly once: from the callback below when a copy is made,
    // or from the destructor when there is no mark to strip or the copying throws before the
    // callback.
    struct Release {
        sigset_t& mask;
        bool done = false;
        void operator()() {
            if (!std::exchange(done, true)) ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
        }
        ~Release() { (*this)(); }
    } release{before};
    return strip_bom_if_needed(local, [&](const std::string& path) {
        // The order matters. A signal that came while blocked is delivered at release(), and by
        // then the handler must already know the path to remove.
        guard.own(path);
        release();
    });
}

std::string tags(const argtree::ParsedArgs& args, const std::string& eol) {
    std::string out;
    if (args.flag("resume")) out += " [resume]";
    if (eol != "auto") out += " [eol=" + eol + "]";
    return out;
}

}  // namespace

long long own_umask() {
    // Set and put back at once: nothing else runs in this process meanwhile.
    const mode_t mask = ::umask(077);
    ::umask(mask);
    return static_cast<long long>(mask & 0777);
}

// Matches the daemon's wording, so an error phrased otherwise is handed on as an ordinary error.
// Once "umask" is gone from the request this is false, and that is what bounds the retry in
// exchange_with_mask.
bool refused_umask(const Json& request, const Json& reply) {
    return request.contains("umask") && client::text_member(reply, "type") == bus::ERROR_REPLY &&
           client::text_member(reply, "message").find("'umask': Extra inputs are not permitted") != std::string::npos;
}

// The request is taken by value because a retry erases a member from it; the caller's own object
// keeps its mask.
std::optional<Json> exchange_with_mask(int sock, Json request, std::span<const std::string_view> finals,
                                       const std::function<void(const Json&)>& on_other,
                                       const std::function<void(int sock)>& before_reading) {
    // Runs at most twice: the second request has no "umask", so whatever answers it is returned,
    // as is a lost connection.
    for (;;) {
        protocol::send_message(sock, request);
        // Called after each send, so the wait for the answer to a repeated request is covered as
        // well.
        if (before_reading) before_reading(sock);
        auto reply = client::read_until_final(sock, finals, on_other);
        if (!reply || !refused_umask(request, *reply)) return reply;
        request.erase("umask");
    }
}

void await_server(int sock) {
    using Clock = std::chrono::steady_clock;
    // A steady clock, so setting the system time neither delays a notice nor distorts the seconds
    // shown.
    const auto start = Clock::now();
    auto next_notice = start + WAIT_NOTICE_AFTER;
    for (;;) {
        pollfd p{sock, POLLIN, 0};
        // Rounded up because poll takes whole milliseconds: with 0.4 ms left, rounding down would
        // give 0 and the loop would spin until the time came. The max with 0 matters too, since a
        // negative timeout makes poll wait without end.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_notice - Clock::now()).count();
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
        if (ready != 0 && !(ready < 0 && errno == EINTR)) return;  // an error shows at the read
        // Reached on a timeout or an interrupted poll; after an interruption the notice may not be
        // due yet, so the rest of the wait is taken up again.
        if (Clock::now() < next_notice) continue;
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
        client::warn("Waiting for the server to answer (" + std::to_string(waited) + " s so far) ...");
        // Counted from the planned time and not from now, so the notices keep their rhythm: at
        // about 2, 12 and 22 seconds.
        next_notice += WAIT_NOTICE_EVERY;
    }
}

// Divides by 1024 until the value drops below 1024 or the units run out. 1536 becomes 1.5 and
// gives "1.5 KB". The unit is chosen before rounding, so 1048575 is 1023.999 KB and prints as
// "1024.0 KB". Everything past GB is given in TB, however large.
std::string format_bytes(double n) {
    static const char* const units[] = {"B", "KB", "MB", "GB"};
    for (const char* unit : units) {
        if (n < 1024) {
            if (std::strcmp(unit, "B") == 0) return std::to_string(static_cast<long long>(std::trunc(n))) + " B";
            return one_decimal(n) + " " + unit;
        }
        n /= 1024;
    }
    return one_decimal(n) + " TB";
}

void run_upload(int sock, const argtree::ParsedArgs& args, const Caller& caller) {
    const std::string local = absolute_path(*args.text("local_path"));
    // Checked before the guard, the copy and the request, so a file that cannot be sent ends the
    // run with status 1 and nothing to undo.
    if (auto why = unsendable_file(local)) client::fail("Error: " + *why, 1);
    // Lives in this function and not inside the if below, because the daemon reads the copy by its
    // path: the copy has to outlast run_transfer. That function ends by throwing, and the
    // unwinding then destroys the guard.
    CopyGuard guard;
    std::optional<std::string> copy;
    if (!args.flag("no_strip_bom")) {
        // The file the user named is never sent in the copy's place, mark included.
        try {
            copy = copy_without_bom(local, guard);
        } catch (const SourceChangedDuringCopy&) {
            client::fail("Error: Upload failed: " + client::shown(local) + CHANGED_AS_READ +
                             client::shown(*args.text("remote_path")) + CHANGED_AS_READ_NEXT,
                         2);
        } catch (const SystemFailure& e) {
            client::fail("Error: Upload failed: " + client::shown(e.message()) + "; nothing was sent.", 2);
        }
    }
    if (copy) write_line("BOM detected and stripped from " + client::shown(std::filesystem::path(local).filename().string()));
    // From here on two names are in use: sent is the path the daemon reads, while local is the
    // file the user named, which is shown and recorded.
    const std::string sent = copy.value_or(local);

    const std::string eol = args.text("eol").value_or("auto");
    Json request = bus::build_request(bus::UploadFields{.local_path = sent,
                                                        .remote_path = *args.text("remote_path"),
                                                        .resume = args.flag("resume"),
                                                        .eol = eol,
                                                        .client_id = caller.client_id,
                                                        .server = caller.server,
                                                        .auth = caller.auth});
    // Measures the file that is really sent, so the announced size leaves out a stripped mark. The
    // size is only for display, and a failing stat shows "0 B" without stopping the upload.
    struct stat sent_st {};
    const double size = ::stat(sent.c_str(), &sent_st) == 0 ? static_cast<double>(sent_st.st_size) : 0.0;
    // Paths escaped as the error lines escape them: a name from a listing may hold control characters.
    write_line("Uploading " + client::shown(local) + " → " + client::shown(*args.text("remote_path")) + " (" +
               format_bytes(size) + ")" + tags(args, eol));
    run_transfer(sock, std::move(request), args.text("manifest_path"), local);
}

void run_download(int sock, const argtree::ParsedArgs& args, const Caller& caller) {
    const std::string local = absolute_path(*args.text("local_path"));
    const std::string eol = args.text("eol").value_or("auto");
    Json request = bus::build_request(bus::DownloadFields{.remote_path = *args.text("remote_path"),
                                                          .local_path = local,
                                                          .resume = args.flag("resume"),
                                                          .eol = eol,
                                                          .client_id = caller.client_id,
                                                          .server = caller.server,
                                                          .auth = caller.auth,
                                                          .umask = own_umask()});
    write_line("Downloading " + client::shown(*args.text("remote_path")) + " → " + client::shown(local) +
               tags(args, eol));
    // A download passes neither a manifest nor an original path, so run_transfer records nothing
    // and leaves the reply's local_path as the daemon gave it.
    run_transfer(sock, std::move(request), std::nullopt, std::nullopt);
}

void run_transfer(int sock, const Json& request, const std::optional<std::string>& manifest_path,
                  const std::optional<std::string>& original_local_path) {
    // The request's own type serves as the word in the progress line and later decides whether a
    // manifest record may be written.
    const std::string label = request.at("type").get<std::string>();

    auto reply = exchange_with_mask(
        sock, request, bus::TRANSFER_FINAL_REPLIES, [&](const Json& other) {
            auto type = other.find("type");
            if (type == other.end() || !type->is_string()) return;
            const auto& name = type->get_ref<const std::string&>();
            if (name == "transfer_progress") {
                // The carriage return redraws the same line each time. Nothing ends that line
                // here, which is why the warning below and both outcomes after the loop begin with
                // a line feed.
                write_out("\r  " + label + ": " + format_bytes(number_member(other, "bytes_transferred")) + " / " +
                              format_bytes(number_member(other, "total_bytes")) + "  (" +
                              one_decimal(number_member(other, "percent")) + "%)",
                          stderr);
            } else if (name == "warning") {
                client::warn("\nWarning: " + client::shown(client::text_member(other, "message")));
            }
        },
        await_server);
    if (!reply) client::lost_connection("Error: Connection to daemon lost during transfer.");

    if (reply->at("type").get_ref<const std::string&>() == bus::ERROR_REPLY) {
        write_out("\n", stderr);
        client::fail("Error: " + client::shown_lines(client::text_member(*reply, "message", "Unknown error")), 2);
    }

    write_out("\n", stderr);
    // The daemon read a copy without the byte-order mark, gone by now: the
    // record names the file the user gave.
    if (original_local_path && !original_local_path->empty() && reply->contains("local_path"))
        (*reply)["local_path"] = *original_local_path;
    const double bytes = number_member(*reply, "bytes");
    auto verified = reply->find("verified");
    // Only a boolean true counts as verified. An absent member, null or the string "true" takes
    // the mismatch branch, which ends with status 1 before the manifest is touched.
    if (verified == reply->end() || !verified->is_boolean() || !verified->get<bool>()) {
        // What this run moved, where the daemon says it: a resume's kept bytes did not go.
        const double sent = reply->contains("bytes_transferred") ? number_member(*reply, "bytes_transferred") : bytes;
        client::warn("WARNING: Transfer complete but checksum MISMATCH! (" + format_bytes(sent) + " transferred)");
        write_out(to_line_json(*reply) + "\n");
        throw ProcessExit{1};
    }
    const std::string checksum = client::text_member(*reply, "checksum");
    write_line("Transfer complete: " + format_bytes(bytes) + ", checksum verified (sha256:" +
               client::shown(checksum.substr(0, 16)) + "...)");
    // Reached only after verification, so an upload that failed or did not match leaves the
    // manifest as it was.
    if (manifest_path && !manifest_path->empty() && label == "upload") {
        const std::string local = original_local_path && !original_local_path->empty()
                                      ? *original_local_path
                                      : client::text_member(request, "local_path");
        auto byte_count = reply->find("bytes");
        // The byte count is read again as an integer, because the double used for display is not
        // what the record should hold. It is 0 when the reply gives no number.
        record_in_manifest(*manifest_path, client::text_member(request, "remote_path"), checksum, local,
                           byte_count != reply->end() && byte_count->is_number() ? byte_count->get<long long>() : 0);
        write_line("Manifest updated: " + *manifest_path);
    }
    // The file is in place: a report that cannot be written must not read as
    // a failed transfer.
    client::write_report(to_line_json(*reply) + "\n", "the " + label + " itself landed and was verified (sha256:" +
                                                          client::shown(checksum) + ").");
    throw ProcessExit{0};
}

}  // namespace quorvane::quorvxfer
