// How the unpacker names entries in its messages.
#pragma once

#include <string_view>

namespace kvap {

// A name as it is shown: every control byte (below 0x20, and 0x7f, NUL
// included) as "\xHH" and a backslash as "\\", so that an archive's names
// cannot move the cursor, clear the screen or forge a line of their own,
// and no two names look alike. The name on disk is unchanged.
struct Shown {
  char text[4 * 1024 + 1];
};
Shown shown(std::string_view name) noexcept;

}  // namespace kvap
