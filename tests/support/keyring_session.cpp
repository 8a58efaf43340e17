/*
 * Gives a test its own D-Bus session bus and, on request, a gnome-keyring daemon with an unlocked
 * default collection. start() spawns the bus, waits until its socket accepts, points
 * DBUS_SESSION_BUS_ADDRESS at it, and then spawns the keyring and polls until it is usable. The
 * later queries run dbus-send, which finds the bus through that variable, so they depend on state
 * shared by the whole process. The destructor stops the daemons and puts the variable back to its
 * earlier value or unsets it.
 */
#include "keyring_session.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "quorvane/base/process.hpp"
#include "child_stop.hpp"
#include "test_files.hpp"
#include "test_home.hpp"

namespace quorvane::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// One bound for both daemons together: start() computes the deadline once, after spawning the bus.
constexpr auto START_BOUND = 10s;

// Starts a helper with its output in log and, when given, input on its
// standard input. It gets SIGTERM when this process dies, so a crashed test
// leaves nothing running.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& log, const std::vector<std::string>& env,
            const std::string* input) {
    // Close-on-exec matters for the write end: if the helper kept a copy, its standard input would
    // never reach the end. dup2() clears the flag on the copy that becomes descriptor 0.
    int in_pipe[2] = {-1, -1};
    if (input && ::pipe2(in_pipe, O_CLOEXEC) != 0) return -1;
    const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Taken before the fork so the child can tell whether its parent is still the same.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl() took effect, no signal will come; the changed parent
        // id shows that, and the child leaves by itself. The kernel ties the signal to the thread
        // that forked, so that thread must outlive the helper.
        if (::getppid() != parent) ::_exit(127);
        const int in = input ? in_pipe[0] : ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        ::dup2(log_fd, 1);
        ::dup2(log_fd, 2);
        // putenv() keeps the pointer instead of copying, which works because the strings live in
        // the child's memory until execv().
        for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(log_fd);
    // The parent drops both ends of the pipe, so the helper sees the end of its input right after
    // the text.
    if (input) {
        ::close(in_pipe[0]);
        if (pid > 0 && !input->empty()) {
            [[maybe_unused]] ssize_t n = ::write(in_pipe[1], input->data(), input->size());
        }
        ::close(in_pipe[1]);
    }
    return pid;
}

// Also reaps the child, so it reports true just once for a given pid, which must not be used
// afterwards.
bool exited(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == pid; }

// Connecting proves that the daemon is listening; the socket file alone would not, as it appears
// at bind, before listen.
bool socket_answers(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

// A method call on the session bus through dbus-send; its printed reply, or
// nothing when the call failed.
std::optional<std::string> bus_call(const std::vector<std::string>& call) {
    // With --print-reply, dbus-send waits for the answer, so a failed call shows in its exit code.
    std::vector<std::string> argv = {"dbus-send", "--session", "--print-reply"};
    argv.insert(argv.end(), call.begin(), call.end());
    ProcessOptions options;
    options.timeout = 5s;
    ProcessResult r = run_process(argv, options);
    if (r.exit_code != 0) return std::nullopt;
    return r.out;
}

// Asks the bus itself, not the service, so the question has an answer before anything owns the
// name.
bool secret_service_owned() {
    auto reply = bus_call({"--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                           "string:org.freedesktop.secrets"});
    return reply && reply->find("boolean true") != std::string::npos;
}

// The object path of the default collection, or empty.
std::string default_collection_path() {
    auto reply = bus_call({"--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                           "org.freedesktop.Secret.Service.ReadAlias", "string:default"});
    if (!reply) return {};
    const auto start = reply->find("object path \"");
    if (start == std::string::npos) return {};
    // The marker searched for is 13 characters long, quote included, so the path starts right
    // behind it.
    const auto from = start + 13;
    const std::string path = reply->substr(from, reply->find('"', from) - from);
    // The service answers "/" when the alias points to no collection.
    return path == "/" ? std::string() : path;
}

}  // namespace

// Returns null with the reason in why_not when a program is not installed or a daemon does not
// come up in time.
std::unique_ptr<KeyringSession> KeyringSession::start(bool with_keyring, std::string& why_not) {
    const auto bus_daemon = which("dbus-daemon");
    if (!bus_daemon || !which("dbus-send")) {
        why_not = "dbus-daemon and dbus-send are not installed";
        return nullptr;
    }
    const auto keyring_daemon = which("gnome-keyring-daemon");
    if (with_keyring && !keyring_daemon) {
        why_not = "gnome-keyring-daemon is not installed";
        return nullptr;
    }
    std::unique_ptr<KeyringSession> session(new KeyringSession);
    session->dir_ = test_home() / "session";
    fs::create_directories(session->dir_ / "run");
    // This becomes the keyring daemon's XDG_RUNTIME_DIR, which by convention is open to its owner
    // alone.
    fs::permissions(session->dir_ / "run", fs::perms::owner_all);
    const fs::path socket = session->dir_ / "bus";
    fs::remove(socket);  // left by an earlier session of this process
    {
        // The block closes the stream, so the whole configuration is on disk before the bus reads
        // it.
        std::ofstream conf(session->dir_ / "bus.conf");
        conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                "<busconfig>\n  <type>session</type>\n  <listen>unix:path="
             << socket.string() << "</listen>\n  <listen>unix:abstract=" << session->abstract_name()
             << "</listen>\n  <auth>EXTERNAL</auth>\n"
                "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n";
    }
    // --nofork keeps the daemon a direct child, so the pid is the one to wait for and stop.
    session->bus_pid_ = spawn({*bus_daemon, "--config-file=" + (session->dir_ / "bus.conf").string(), "--nofork",
                               "--nopidfile"},
                              session->dir_ / "bus.log", {}, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + START_BOUND;
    while (!socket_answers(socket)) {
        if (exited(session->bus_pid_) || std::chrono::steady_clock::now() > deadline) {
            session->bus_pid_ = -1;
            why_not = "dbus-daemon did not start: " + read_text(session->dir_ / "bus.log");
            return nullptr;
        }
        std::this_thread::sleep_for(10ms);
    }
    session->address_ = "unix:path=" + socket.string();
    // Saved before the overwrite; the flag keeps an empty value apart from an unset one.
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        session->had_address_ = true;
        session->old_address_ = old;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", session->address_.c_str(), 1);
    if (!with_keyring) return session;

    // --unlock reads the login password on standard input and creates the
    // login collection, which becomes the default one, unlocked.
    const std::string password = "quorvane-test";
    // The runtime directory is set in the child only, and --foreground keeps the daemon under the
    // pid returned here.
    session->keyring_pid_ = spawn({*keyring_daemon, "--foreground", "--unlock", "--components=secrets"},
                                  session->dir_ / "keyring.log",
                                  {"XDG_RUNTIME_DIR=" + (session->dir_ / "run").string()}, &password);
    // Owning the name does not yet mean the login collection exists, so both are awaited; the
    // alias is read only once the name has an owner.
    while (!secret_service_owned() || default_collection_path().empty()) {
        if (exited(session->keyring_pid_) || std::chrono::steady_clock::now() > deadline) {
            if (!exited(session->keyring_pid_)) stop_child(session->keyring_pid_, 3s);
            session->keyring_pid_ = -1;
            why_not = "gnome-keyring-daemon did not provide an unlocked keyring: " +
                      read_text(session->dir_ / "keyring.log");
            // Dropping the session runs its destructor, which stops the bus and puts the address
            // back.
            return nullptr;
        }
        std::this_thread::sleep_for(20ms);
    }
    return session;
}

// The keyring goes first, while the bus it is connected to still runs.
KeyringSession::~KeyringSession() {
    stop_child(keyring_pid_, 3s);
    stop_child(bus_pid_, 3s);
    if (had_address_)
        ::setenv("DBUS_SESSION_BUS_ADDRESS", old_address_.c_str(), 1);
    else
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// Reads the Locked property back instead of relying on the reply to Lock, because a service may
// answer that call with a prompt and leave the collection open.
bool KeyringSession::lock_default_collection(std::string& why_not) {
    const std::string path = default_collection_path();
    if (path.empty()) {
        why_not = "no default collection";
        return false;
    }
    auto reply = bus_call({"--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                           "org.freedesktop.Secret.Service.Lock", "array:objpath:" + path});
    auto locked = bus_call({"--dest=org.freedesktop.secrets", path, "org.freedesktop.DBus.Properties.Get",
                            "string:org.freedesktop.Secret.Collection", "string:Locked"});
    if (!reply || !locked || locked->find("boolean true") == std::string::npos) {
        why_not = "the Lock call did not lock " + path;
        return false;
    }
    return true;
}

// Returns the labels of unlocked items stored under key; a failed search looks the same as no
// match. dbus-send splits the dictionary at commas, so key must not contain one.
std::vector<std::string> KeyringSession::items(const std::string& key) const {
    std::vector<std::string> labels;
    auto reply = bus_call({"--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                           "org.freedesktop.Secret.Service.SearchItems",
                           "dict:string:string:xdg:schema,org.quorvane.Secret,key," + key});
    if (!reply) return labels;
    // The reply holds two arrays, the unlocked items and the locked ones.
    const auto first = reply->find("array [");
    // Cutting at the second array leaves out the locked items, so after lock_default_collection()
    // the items of that collection no longer show up. Without a second array the count is huge and
    // the text runs to its end.
    const auto second = reply->find("array [", first + 1);
    const std::string unlocked = reply->substr(first, second - first);
    for (auto at = unlocked.find("object path \""); at != std::string::npos;
         at = unlocked.find("object path \"", at + 1)) {
        const auto from = at + 13;
        const std::string path = unlocked.substr(from, unlocked.find('"', from) - from);
        auto label = bus_call({"--dest=org.freedesktop.secrets", path, "org.freedesktop.DBus.Properties.Get",
                               "string:org.freedesktop.Secret.Item", "string:Label"});
        // An item whose label cannot be read is left out and the others still count.
        if (!label) continue;
        const auto open = label->find("string \"");
        if (open == std::string::npos) continue;
        // The marker is 8 characters long. With it at 40 and the last quote at 53, the label is
        // the 53 - 40 - 8 = 5 characters from 48 on. Searching for the quote from the end keeps
        // quotes inside a label.
        labels.push_back(label->substr(open + 8, label->rfind('"') - open - 8));
    }
    return labels;
}

}  // namespace quorvane::testing
