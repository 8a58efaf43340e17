// What the helper's install printed, as a server may print it: a helper is
// taken only at an absolute path ending in /askpass, free of control
// characters, with its folder's identity as stat gives it; otherwise a
// reason, and an unsafe folder's fields stay within their bounds.
//
// Input: the install's output as the server gave it.

#include <algorithm>
#include <cstdlib>
#include <string>

#include "fuzz_support.hpp"
#include "terminal/sudo_askpass.hpp"

using namespace quorvane;
using remote_link::AskpassInstall;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const AskpassInstall install = remote_link::parse_askpass_install(fuzz::as_text(data, size));
    if (install.helper) {
        const std::string& path = *install.helper;
        if (!path.starts_with('/') || !path.ends_with("/askpass") || !install.why_not.empty() || install.unsafe)
            std::abort();
        if (std::any_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
            std::abort();
        if (install.made.empty() || install.made.size() >= 80 ||
            install.made.find_first_not_of("0123456789: ") != std::string::npos)
            std::abort();
        return 0;
    }
    if (!install.made.empty()) std::abort();
    if (install.unsafe) {
        if (install.why_not != "unsafe") std::abort();
        const auto& u = *install.unsafe;
        if (u.owner.size() > 12 || u.mode.size() > 12 || u.path.size() > 4096) std::abort();
    } else if (install.why_not == "unsafe" || install.why_not.size() > 40) {
        std::abort();
    }
    return 0;
}
