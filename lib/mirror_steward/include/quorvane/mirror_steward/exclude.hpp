#pragma once

// The glob patterns that keep paths out of a sync.

#include <string>
#include <string_view>
#include <vector>

namespace quorvane::mirror_steward {

// Whether a relative path ("a/b/c", components joined by "/") is excluded by
// any of the glob patterns. A pattern is tried against the whole path and
// against its last component: "*.log" excludes "x.log" and "logs/x.log",
// "build" excludes "build" and "src/build". "*" matches any run of characters
// ("/" included), "?" one character, "[...]" one character of a set
// ("[a-z]", negated with "[!...]" or "[^...]"); everything else matches
// itself, case-sensitively. A pattern ending in "/" excludes directories only,
// so callers say whether the path is one.
bool matches_exclude(std::string_view relative_path, const std::vector<std::string>& patterns,
                     bool is_directory = false);

// One pattern against one text, without the last-component rule.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace quorvane::mirror_steward
