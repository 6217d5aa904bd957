// The installer file's layout, shared by the installer (which reads its own
// file) and mkinstaller (which writes and inspects installers).
//
// An installer is the installer stub, a complete program built once, with
// its two gzip-compressed objects appended after everything the program
// itself needs (its segments and the section table), each on a page
// boundary. The stub holds one record, in its section ".zvimage", that
// mkinstaller fills in: where each object lies, its compressed and
// unpacked lengths, what the unpacked tree takes on disk, and the length
// of the whole file. The loader never touches the objects, so a file cut
// short anywhere in them still starts, and the installer refuses it by
// the recorded length before it reads a byte of them.
//
// Every field is little-endian (the stub is an x86-64 or other
// little-endian program; mkinstaller writes the fields byte by byte).
//
// The payload's gzip file is one member whose deflate stream is cut into
// blocks that decode each on its own, so that the installer inflates them
// in parallel: block k holds the uncompressed bytes [k * B, (k + 1) * B),
// B = ZV_IMAGE_BLOCK, deflated afresh (no preset dictionary, so no
// back-reference reaches into the block before) and ended with a full
// flush, which leaves it on a byte boundary with the four bytes
// 00 00 ff ff; the last block, which may hold fewer bytes (none for an
// empty payload), ends the deflate stream. The header is the fixed ten
// bytes 1f 8b 08 00 00000000 00 03, so the first block starts at the
// object's byte 10, and the CRC-32 and length trailer ends it. Any gzip
// reader reads the whole as one stream.
//
// The block index follows the payload, right after its last byte, and
// ends the file:
//
//   offset 0   8 bytes       ZV_IMAGE_INDEX_MAGIC
//   offset 8   32-bit        B, the uncompressed bytes of every block but the last
//   offset 12  32-bit        N, the number of blocks: ceil(length / B), 1 when empty
//   offset 16  N x 32-bit    each block's compressed length, in order
//
// The lengths add up to the object's size less its 18 bytes of header and
// trailer. An installer made without an index has zeros in indexOffset and
// indexSize (the fields were reserved), and its payload is read as one
// stream.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define ZV_IMAGE_SECTION ".zvimage"
#define ZV_IMAGE_MAGIC "zorvane image 1"  // 15 bytes and its NUL

struct zv_image_object {
  uint64_t offset;  // in the file, a multiple of the page size
  uint64_t size;    // compressed: the gzip file's length, below 4 GiB
  uint64_t length;  // unpacked
};

struct zv_image_record {
  char magic[16];            // ZV_IMAGE_MAGIC
  uint64_t fileLength;       // the whole installer file; 0 in a stub
  struct zv_image_object kvap;      // the unpacker program
  struct zv_image_object kvapball;  // the payload archive
  uint64_t treeBlocks;       // 4 KiB blocks the unpacked tree takes
  uint64_t treeInodes;       // its files and directories, the top included
  uint64_t indexOffset;      // the payload's block index in the file, or 0
  uint64_t indexSize;        // its length, or 0 when there is none
  uint64_t reserved[2];      // zero
};

static_assert(sizeof(struct zv_image_record) == 120, "the record's layout is fixed");
static_assert(offsetof(struct zv_image_record, fileLength) == 16, "the record's layout is fixed");
static_assert(offsetof(struct zv_image_record, indexOffset) == 88, "the record's layout is fixed");

// Objects start on this boundary: a mapping of the file can begin at each.
#define ZV_IMAGE_ALIGN 4096u

// Whether a record's object can be what mkinstaller wrote in a file of
// `fileLength` bytes: on its boundary, a gzip file's least length, within
// the 32-bit size, inside the file. The installer and mkinstaller's
// readers refuse a table that fails it.
static inline int zv_image_object_fits(const struct zv_image_object *o, uint64_t fileLength) {
  return o->offset % ZV_IMAGE_ALIGN == 0 && o->size >= 18 && o->size <= UINT32_MAX &&
         o->offset <= fileLength && o->size <= fileLength - o->offset;
}

// The payload's block form (above).
#define ZV_IMAGE_BLOCK (256u * 1024u)
#define ZV_IMAGE_INDEX_MAGIC "zvblock1"  // 8 bytes, no NUL
#define ZV_IMAGE_INDEX_HEADER 16u
// No block's deflate data may be longer: the bound zlib gives for any of
// its settings, with room for the flush. It keeps a worker's input
// buffer to a fixed size.
#define ZV_IMAGE_BLOCK_PACKED_MAX (ZV_IMAGE_BLOCK + ZV_IMAGE_BLOCK / 8u + ZV_IMAGE_BLOCK / 64u + 256u)

// Whether a record's index can be what mkinstaller wrote: none (both
// zero), or a whole number of entries from the payload's end to the
// file's. What it says is judged by the block decoder. For a record whose
// objects fit (above).
static inline int zv_image_index_fits(const struct zv_image_record *r) {
  if (r->indexOffset == 0 && r->indexSize == 0) return 1;
  return r->indexOffset == r->kvapball.offset + r->kvapball.size && r->indexOffset <= r->fileLength &&
         r->indexSize == r->fileLength - r->indexOffset &&
         r->indexSize >= ZV_IMAGE_INDEX_HEADER + 4 && (r->indexSize - ZV_IMAGE_INDEX_HEADER) % 4 == 0;
}
