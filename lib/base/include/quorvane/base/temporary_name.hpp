#pragma once

// The name a copy is written under beside its target, and how one left by a
// cut-off run is known again.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane {

// The hidden name a copy is written under beside its target before it is
// renamed into the target's place. It carries this program's marker, so a
// file of this shape can be taken for ours and removed when a run that was
// cut off left it; a user's own ".x.part" never has the shape.
//
// The part of the target's name kept, in bytes: the whole name is then at
// most 228 bytes, within NAME_MAX (255).
inline constexpr std::size_t TEMPORARY_NAME_KEPT = 200;

// "." + name (its first TEMPORARY_NAME_KEPT bytes) + ".quorvane-" + 12
// random lower-case hexadecimal digits + ".part". name is one path
// component, not empty.
std::string temporary_name(std::string_view name);

// Whether name has the shape temporary_name gives: a leading ".", at least
// one byte of a name, ".quorvane-", exactly 12 lower-case hexadecimal
// digits and ".part" at the end.
bool is_temporary_name(std::string_view name);

}  // namespace quorvane
