// Handlers of commands whose implementation is not part of this build yet.

#include <string>
#include <string_view>

#include "handlers.hpp"
#include "output.hpp"

namespace quorvane::quorvadm {

namespace {

[[noreturn]] void not_available(std::string_view command) {
    fail("Error: '" + std::string(command) + "' is not available in this build.");
}

}  // namespace

#define QUORVADM_PENDING(handler, word) \
    void handler(const ParsedArgs&, const std::string&, int) { not_available(word); }

QUORVADM_PENDING(cmd_ca, "ca")

#undef QUORVADM_PENDING

}  // namespace quorvane::quorvadm
