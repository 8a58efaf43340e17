// Bytes a local client sends the daemon: frames read by recv_message from a
// real socket, then each decoded message through the secret check and the
// request models, as the daemon's client loop takes them. The same bytes as
// a daemon's replies, read by the clients' MessageReader, must give the same
// messages and end the same way.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "fuzz_support.hpp"
#include "quorvane/bus/messages.hpp"
#include "quorvane/bus/secret.hpp"
#include "quorvane/protocol/protocol.hpp"

using namespace quorvane;

namespace {

// The messages read from data as it arrives on a socket, and whether the
// reading ended in a broken frame.
struct Reading {
    std::vector<protocol::Json> messages;
    bool broken = false;
};

template <class Next>
Reading read_all(const std::uint8_t* data, std::size_t size, Next&& make_next,
                 const std::function<void(const protocol::Json&)>& each) {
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
    Reading reading;
    try {
        auto next = make_next(fds[0]);
        while (auto message = next()) {
            each(*message);
            reading.messages.push_back(std::move(*message));
        }
    } catch (const Error&) {
        reading.broken = true;  // a broken frame ends the connection
    }
    ::shutdown(fds[0], SHUT_RDWR);
    writer.join();
    ::close(fds[0]);
    ::close(fds[1]);
    return reading;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Reading daemon = read_all(
        data, size, [](int sock) { return [sock] { return protocol::recv_message(sock); }; },
        [](const protocol::Json& message) {
            bus::validate_secret(message, "0123456789abcdef");
            try {
                if (auto request = bus::validate_request(message)) (void)bus::repr(*request);
            } catch (const Error&) {
                // a refused request; the connection goes on
            }
        });
    const Reading client = read_all(
        data, size,
        [](int sock) {
            return [reader = std::make_shared<protocol::MessageReader>(sock)] { return reader->next(); };
        },
        [](const protocol::Json&) {});
    if (client.messages != daemon.messages || client.broken != daemon.broken) std::abort();
    return 0;
}
