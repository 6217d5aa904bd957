// The kvap archive stream, as its reader (kvap) takes it and its writers
// (mkkvap, mkinstaller, the tests' builder) make it: every width, tag,
// marker and limit in one place.
//
// A stream is a 10-byte header, entries, then a marker in the place of
// the next entry's path length. Every number is fixed-width ASCII, so
// the stream has no byte order and no alignment. An entry is:
//
//   path length  kLenField   "%04d", 1 to kPathMax
//   path         its length  "/" between components, no NUL
//   kind         kKindField  a file's body length "%010u", or a link's tag
//                            and body length: "SLNK00"/"HLNK00" and "%04d"
//   body         its length  the file's bytes, the link's target, or the
//                            earlier path a hard link shares
//   checksum     kSumField   "%010u" of the body alone (kvap/checksum.h)
//   mode         kModeField  "%03o" where the variant and kind carry one:
//                            files and hard links in the mode-carrying
//                            variant, symbolic links in both
#pragma once

#include <cstdint>
#include <string_view>

namespace kvap {

// The two variants' headers; the reader is told which one to expect.
inline constexpr std::string_view kHeaderPlain = "KVAP v 1.4";
inline constexpr std::string_view kHeaderModes = "KVAP vm1.4";  // with permission modes
inline constexpr int kHeaderLen = 10;
static_assert(kHeaderPlain.size() == kHeaderLen && kHeaderModes.size() == kHeaderLen);

// Field widths.
inline constexpr int kLenField = 4;    // path length, or a marker
inline constexpr int kKindField = 10;  // kind-and-length
inline constexpr int kKindTag = 6;     // a link's tag at the start of the kind field
inline constexpr int kLinkDigits = kKindField - kKindTag;  // a link's body length
inline constexpr int kSumField = 10;
inline constexpr int kModeField = 3;
inline constexpr int kTailMax = kSumField + kModeField;  // the fields after a body

inline constexpr std::string_view kSymlinkTag = "SLNK00";
inline constexpr std::string_view kHardlinkTag = "HLNK00";
static_assert(kSymlinkTag.size() == kKindTag && kHardlinkTag.size() == kKindTag);

// printf forms of the fields, for the writers.
inline constexpr char kLenFormat[] = "%04d";
inline constexpr char kMarkerFormat[] = "%4d";  // space padded: "   0", "  -7"
inline constexpr char kFileLenFormat[] = "%010u";
inline constexpr char kLinkLenFormat[] = "%04d";
inline constexpr char kSumFormat[] = "%010u";
inline constexpr char kModeFormat[] = "%03o";

// Limits. The reader keeps a path, and a link's body, in a buffer of
// 1024 bytes with its NUL, so both are at most 1023 bytes, although a
// link's 4-digit length could say 9999. A file body's length is a 32-bit
// count.
inline constexpr int kPathMax = 1023;
inline constexpr int kLinkMax = kPathMax;
inline constexpr uint64_t kFileMax = UINT32_MAX;

// Markers, in the place of a path length. 0 ends the archive; kSection
// starts a new section (a fresh header, then entries); a negative code
// says the packer stopped, and the stream ends there. A code is 4
// characters with its sign, so -1 to -999.
inline constexpr int kEndMarker = 0;
inline constexpr int kSectionMarker = -7;
inline constexpr int kMarkerMin = -999;

// The packer's stops that have a text of their own.
inline constexpr int kStopLstat = -2;     // an entry's status could not be had
inline constexpr int kStopReadlink = -3;  // a link's target could not be read
inline constexpr int kStopOpen = -4;      // a file could not be opened (or read)
inline constexpr int kStopChanged = -5;   // a file changed (its size) while packed
inline constexpr int kStopLookup = -6;

struct Stop {
  int code;
  const char *reason;
};
inline constexpr Stop kStops[] = {
    {kStopLstat, "lstat failed"},      {kStopReadlink, "readlink failed"},
    {kStopOpen, "open failed"},        {kStopChanged, "file changed size"},
    {kStopLookup, "QEL lookup failed"},
};

// kvap's mark: the text kvap carries in an ELF section of its own, by
// which mkinstaller knows a program as kvap before it embeds it. Macros
// as well, for the section attribute, which takes only a literal.
#define KVAP_MARK_TEXT "zorvane kvap 1"
#define KVAP_MARK_SECTION ".zvkvap"
inline constexpr char kMark[] = KVAP_MARK_TEXT;
inline constexpr char kMarkSection[] = KVAP_MARK_SECTION;

}  // namespace kvap
