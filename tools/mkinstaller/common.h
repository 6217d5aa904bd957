// What the parts of mkinstaller share: its messages and the payload's
// prefix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mki {

constexpr const char *kPrefix = "zorvane/";
// The size of one read of a program or an object.
constexpr size_t kReadChunk = size_t{1} << 18;
// The largest object the record's 32-bit size field holds.
constexpr uint64_t kObjectMax = UINT32_MAX;

// Prints "mkinstaller: <what>"; returns the failure status, 1.
int fail(const std::string &what);
// "<what>: <the reason errno `err` names>", never a reason of errno 0.
std::string sysText(const std::string &what, int err);
// A name as kvap shows it: control characters escaped, on one line.
std::string shownName(std::string_view s);

}  // namespace mki
