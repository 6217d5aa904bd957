// How the unpacker names entries in its messages.
#pragma once

#include <string_view>

namespace kvap {

// A name as it is shown: every control byte (C0 below 0x20, NUL included,
// and 0x7f; C1 from 0x80 to 0x9f, alone or encoded in UTF-8 as U+0080 to
// U+009F) as "\xHH" for each byte and a backslash as "\\", so that an
// archive's names cannot move the cursor, clear the screen or forge a line
// of their own, and no two names look alike. The name on disk is unchanged.
struct Shown {
  char text[4 * 1024 + 1];
};
Shown shown(std::string_view name) noexcept;

}  // namespace kvap
