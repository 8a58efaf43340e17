#include "quorvane/startup/startup.hpp"

namespace quorvane::startup {

namespace {
[[noreturn]] void pending() { throw RuntimeFailure("not implemented yet"); }
}  // namespace

KeyValue kv_pair_type(std::string_view) { pending(); }
int port_type(std::string_view) { pending(); }
std::string hostname_type(std::string_view) { pending(); }
std::string profile_name_type(std::string_view) { pending(); }
std::int64_t positive_int_type(std::string_view) { pending(); }
std::int64_t non_negative_int_type(std::string_view) { pending(); }

}  // namespace quorvane::startup
