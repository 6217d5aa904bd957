// The installer's embedded objects, as the rest of the installer sees
// them: the unpacker and the payload, each a complete gzip file, and what
// the unpacked tree takes on disk. They lie in the installer's own file
// after the program (see installer/image.h); open_objects() checks the
// file and maps them.
#pragma once

#include <stdint.h>

extern "C" {
// Valid after open_objects() returned; read-only mappings of the file.
extern const unsigned char *kvap_data;
extern uint32_t kvap_size;
extern const unsigned char *kvapball_data;
extern uint32_t kvapball_size;
extern uint64_t kvap_length;      // unpacked lengths, as mkinstaller
extern uint64_t kvapball_length;  // recorded them
extern uint64_t payload_tree_blocks;  // 4 KiB blocks
extern uint64_t payload_tree_inodes;
}

// Opens the running installer's own file, checks its length against the
// one recorded when it was made and the record against itself (a recorded
// length no gzip object of its size can inflate to is damage), and maps
// both objects. On any failure it prints one message saying what to do
// ("installer: PATH is incomplete (N of M bytes): fetch it again", a stub
// without objects, an unreadable file) and returns false, before anything
// has been written.
bool open_objects() noexcept;
