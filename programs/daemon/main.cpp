// quorvane-daemon: options, start-up, wait for SIGTERM or SIGINT, stop.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <iostream>

#include "heap.hpp"
#include "options.hpp"

int main(int argc, char** argv) {
    using namespace quorvane::daemon;
    std::vector<std::string> args(argv + 1, argv + argc);
    DaemonOptions options;
    try {
        bool help = false;
        options = parse_options(args, help);
        if (help) {
            std::cout << USAGE << "\n";
            return 0;
        }
    } catch (const UsageError& e) {
        std::cerr << USAGE << "\nquorvane-daemon: error: " << e.what() << "\n";
        return 2;
    }

    bound_heap();

    // Blocked before any thread exists, so every thread inherits the mask and
    // only the sigwait below takes these signals.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    Daemon daemon(options);
    try {
        daemon.start();
    } catch (const StartRefused& e) {
        std::cerr << e.what() << "\n";
        return 1;
    } catch (const std::exception& e) {
        // A full disk or a state directory that cannot be made: one line, not
        // an abort. start() has already undone what it did.
        std::cerr << "Error: Daemon start-up failed: " << e.what() << "\n";
        return 1;
    }
    int signal_number = 0;
    while (sigwait(&stop_signals, &signal_number) != 0) {
    }
    daemon.stop();
    // Client threads and keepalive monitors may still be winding down; they
    // must not meet the static destructors of a normal exit.
    ::_exit(0);
}
