// What an SFTP server sends back: the client's packet framing and the reading
// of every reply kind.

#include "fuzz_support.hpp"
#include "files/sftp_client.hpp"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        remote_link::SftpClient::decode_server_bytes(fuzz::as_text(data, size));
    } catch (const remote_link::SftpError&) {
    }
    return 0;
}
