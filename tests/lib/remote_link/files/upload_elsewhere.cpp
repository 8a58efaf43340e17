// One upload through a session of its own in a process of its own, as a
// second daemon (its own HOME, its own claims) would run it beside a test's
// own. Prints one line: the "transfer_complete" event, or "error: " and why.
//
// upload_elsewhere HOST PORT USER LOCAL REMOTE, the password on standard input.

#include <iostream>
#include <string>

#include "quorvane/remote_link/remote_link.hpp"

int main(int argc, char** argv) {
    using namespace quorvane::remote_link;
    if (argc != 6) {
        std::cerr << "usage: upload_elsewhere HOST PORT USER LOCAL REMOTE\n";
        return 2;
    }
    std::string password;
    std::getline(std::cin, password);
    try {
        auto link = RemoteLink::create();
        link->connect(argv[1], std::stoi(argv[2]), argv[3], {.password = password});
        for (auto& event : link->upload(argv[4], argv[5]))
            if (event.value("type", "") == "transfer_complete") std::cout << event.dump() << "\n";
    } catch (const std::exception& e) {
        std::cout << "error: " << e.what() << "\n";
    }
    return 0;
}
