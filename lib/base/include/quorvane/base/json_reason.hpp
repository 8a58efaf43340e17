#pragma once

// A parse failure's reason in words a person reads, without the reader's codes or excerpts.

#include <string>
#include <string_view>

namespace quorvane {

// The reason of a parse_json failure as a person reads it: "not valid JSON at
// line L, column C" when the reader named the place; the reader's own codes
// and excerpts of the input are left out.
std::string plain_json_error(std::string_view parse_message);

}  // namespace quorvane
