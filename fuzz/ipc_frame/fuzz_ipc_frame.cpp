// Bytes a local client sends the daemon: frames read by recv_message from a
// real socket, then each decoded message through the secret check and the
// request models, as the daemon's client loop takes them.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <thread>

#include "fuzz_support.hpp"
#include "quorvane/bus/messages.hpp"
#include "quorvane/bus/secret.hpp"
#include "quorvane/protocol/protocol.hpp"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    // A writer of its own: the input can be larger than the socket buffer.
    std::thread writer([&] {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::send(fds[1], data + done, size - done, MSG_NOSIGNAL);
            if (n <= 0) break;  // the reader stopped at a broken frame
            done += static_cast<std::size_t>(n);
        }
        ::shutdown(fds[1], SHUT_WR);
    });
    try {
        for (;;) {
            auto message = protocol::recv_message(fds[0]);
            if (!message) break;
            bus::validate_secret(*message, "0123456789abcdef");
            try {
                if (auto request = bus::validate_request(*message)) (void)bus::repr(*request);
            } catch (const Error&) {
                // a refused request; the connection goes on
            }
        }
    } catch (const Error&) {
        // a broken frame ends the connection
    }
    ::shutdown(fds[0], SHUT_RDWR);
    writer.join();
    ::close(fds[0]);
    ::close(fds[1]);
    return 0;
}
