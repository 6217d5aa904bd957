// The installer's embedded objects, as the rest of the installer sees
// them: the unpacker and the payload, each a complete gzip file, and what
// the unpacked tree takes on disk. They lie in the installer's own file
// after the program (see installer/image.h); open_objects() checks the
// file and maps them.
#pragma once

#include <stdint.h>

extern "C" {
// Valid after open_objects() returned; read-only mappings of the file.
// kvapball_data is null for a payload with a block index, which is read
// through image_fd.
extern const unsigned char *kvap_data;
extern uint32_t kvap_size;
extern const unsigned char *kvapball_data;
extern uint32_t kvapball_size;
extern uint64_t kvap_length;      // unpacked lengths, as mkinstaller
extern uint64_t kvapball_length;  // recorded them
extern uint64_t payload_tree_blocks;  // 4 KiB blocks
extern uint64_t payload_tree_inodes;
// The installer's own file, open read-only and close-on-exec for the rest
// of the run, where the payload lies and its block index (both 0 when it
// has none: an installer of an older mkinstaller).
extern int image_fd;
extern uint64_t kvapball_offset;
extern uint64_t kvapball_index_offset;
extern uint64_t kvapball_index_size;
}

// Opens the running installer's own file, checks its length against the
// one recorded when it was made and the record against itself (a recorded
// length no gzip object of its size can inflate to, an index that does not
// lie between the payload and the file's end, are damage), and maps the
// objects (the payload only when it has no block index). On any failure it prints one message saying what to do
// ("installer: PATH is incomplete (N of M bytes): fetch it again", a stub
// without objects, an unreadable file) and returns false, before anything
// has been written.
bool open_objects() noexcept;
