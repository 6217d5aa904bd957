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
// comes before the end record (or ends the file, in a record that holds
// the file's length itself):
//
//   offset 0   8 bytes       ZV_IMAGE_INDEX_MAGIC
//   offset 8   32-bit        B, the uncompressed bytes of every block but the last
//   offset 12  32-bit        N, the number of blocks: ceil(length / B), 1 when empty
//   offset 16  N x 32-bit    each block's compressed length, in order
//
// The lengths add up to the object's size less its 18 bytes of header and
// trailer. Where it lies is in the end record (the stub's record then has
// zeros there, as for the payload's lengths). An installer made without
// an index has zeros in both (the fields were reserved), and its payload is read as one
// stream.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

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

// The end record. What is known only once the payload is written (its
// compressed and unpacked lengths, the file's length) is written after it,
// in the file's last 64 bytes, so that an installer is written front to
// back in one pass and its signature's hash taken as it is written. The
// stub's record then holds ZV_IMAGE_AT_END as the file's length and zeros
// as the payload's size and length. A record that holds the file's length
// itself (as earlier mkinstallers wrote it) has no end record.
#define ZV_IMAGE_END_MAGIC "zorvane end 1"  // 13 bytes and its NULs
#define ZV_IMAGE_AT_END UINT64_MAX

struct zv_image_end {
  char magic[16];           // ZV_IMAGE_END_MAGIC
  uint64_t fileLength;      // the whole file, this record included
  uint64_t kvapballOffset;  // the stub record's own: the two belong together
  uint64_t kvapballSize;
  uint64_t kvapballLength;
  uint64_t indexOffset;     // the payload's block index, or 0 (see above)
  uint64_t indexSize;       // its length, or 0 when there is none
};

static_assert(sizeof(struct zv_image_end) == 64, "the end record's layout is fixed");

// How far before the end a reader looks for an end record, to tell a file
// that grew (bytes appended after its end) from one cut short.
#define ZV_IMAGE_END_SEARCH 65536u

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

// Deflate makes at most about 1032 bytes of one: a recorded length beyond
// that (a flipped high bit) is damage, not a product too big for the disk.
#define ZV_IMAGE_MAX_RATIO 1032u

static inline int zv_image_length_possible(const struct zv_image_object *o) {
  return o->length <= o->size * ZV_IMAGE_MAX_RATIO;
}

// What a file holding a record is.
enum zv_image_state {
  ZV_IMAGE_WHOLE,      // as written: the record is complete
  ZV_IMAGE_SHORT,      // cut short: *want bytes were written
  ZV_IMAGE_LONG,       // bytes were appended: *want were written
  ZV_IMAGE_NO_END,     // its end record is missing: cut short (or damaged there)
  ZV_IMAGE_BAD_TABLE,  // the record cannot be what mkinstaller wrote
};

static inline int zv_image_zeros(const uint64_t *w, size_t n) {
  uint64_t any = 0;
  for (size_t i = 0; i < n; i++) any |= w[i];
  return any == 0;
}

// Judges a file of `fileSize` bytes holding the stub record `rec`, whose
// last `tailLen` bytes (at most ZV_IMAGE_END_SEARCH, all of them if the
// file is shorter) are at `tail`, and completes `rec` from its end record.
// The installer and mkinstaller's readers both judge by it. Every field
// the file itself can confirm is held to what mkinstaller writes (each
// mark whole, the reserved words zero, the unpacker before the payload
// and the payload ending where the end record or the file begins), so a
// flipped bit there is refused before a byte of the objects is read.
static inline enum zv_image_state zv_image_complete(struct zv_image_record *rec,
                                                     const unsigned char *tail, size_t tailLen,
                                                     uint64_t fileSize, uint64_t *want) {
  static const char endMagic[16] = ZV_IMAGE_END_MAGIC;  // its NULs included
  *want = rec->fileLength;
  uint64_t objectsEnd = rec->fileLength;  // where the objects must end
  if (rec->fileLength != ZV_IMAGE_AT_END) {
    if (fileSize < rec->fileLength) return ZV_IMAGE_SHORT;
    if (fileSize > rec->fileLength) return ZV_IMAGE_LONG;
  } else {
    // The last end record of this installer's in the tail; where it lies
    // says whether the file grew.
    struct zv_image_end e;
    int found = 0;
    for (size_t end = tailLen; end >= sizeof e && !found; end--) {
      const unsigned char *r = tail + end - sizeof e;
      if (r[0] != endMagic[0]) continue;
      memcpy(&e, r, sizeof e);
      found = memcmp(e.magic, endMagic, sizeof e.magic) == 0 &&
              e.fileLength == fileSize - tailLen + end;
    }
    if (!found) return ZV_IMAGE_NO_END;
    *want = e.fileLength;
    if (e.fileLength != fileSize) return ZV_IMAGE_LONG;
    // The stub record leaves the payload's lengths and its index to the
    // end record.
    if (e.kvapballOffset != rec->kvapball.offset || rec->kvapball.size != 0 ||
        rec->kvapball.length != 0 || rec->indexOffset != 0 || rec->indexSize != 0)
      return ZV_IMAGE_BAD_TABLE;
    rec->fileLength = e.fileLength;
    rec->kvapball.size = e.kvapballSize;
    rec->kvapball.length = e.kvapballLength;
    rec->indexOffset = e.indexOffset;
    rec->indexSize = e.indexSize;
    objectsEnd = e.fileLength - sizeof e;
  }
  // The block index, when there is one, lies between the payload and the
  // objects' end: a whole number of entries. What it says is judged by the
  // block decoder.
  if (rec->indexOffset != 0 || rec->indexSize != 0) {
    if (rec->indexSize > objectsEnd || rec->indexOffset != objectsEnd - rec->indexSize ||
        rec->indexSize < ZV_IMAGE_INDEX_HEADER + 4 || (rec->indexSize - ZV_IMAGE_INDEX_HEADER) % 4 != 0)
      return ZV_IMAGE_BAD_TABLE;
    objectsEnd = rec->indexOffset;
  }
  if (memcmp(rec->magic, ZV_IMAGE_MAGIC, sizeof rec->magic) != 0 || !zv_image_zeros(rec->reserved, 2) ||
      !zv_image_object_fits(&rec->kvap, objectsEnd) ||
      !zv_image_object_fits(&rec->kvapball, objectsEnd) ||
      rec->kvap.offset + rec->kvap.size > rec->kvapball.offset ||
      rec->kvapball.offset + rec->kvapball.size != objectsEnd ||
      !zv_image_length_possible(&rec->kvap) || !zv_image_length_possible(&rec->kvapball))
    return ZV_IMAGE_BAD_TABLE;
  return ZV_IMAGE_WHOLE;
}

// What a file judged `state` is, in the words both readers say it: the
// text after "PATH is ", for a file of `have` bytes of which `want` were
// written. Empty for a whole file.
static inline void zv_image_state_text(enum zv_image_state state, uint64_t have, uint64_t want, char *buf,
                                       size_t size) {
  const unsigned long long h = have, w = want;
  switch (state) {
    case ZV_IMAGE_WHOLE: snprintf(buf, size, "%s", ""); break;
    case ZV_IMAGE_SHORT: snprintf(buf, size, "incomplete (%llu of %llu bytes)", h, w); break;
    case ZV_IMAGE_LONG: snprintf(buf, size, "damaged (%llu bytes where %llu were written)", h, w); break;
    case ZV_IMAGE_NO_END: snprintf(buf, size, "incomplete (%llu bytes; its end is missing)", h); break;
    case ZV_IMAGE_BAD_TABLE: snprintf(buf, size, "%s", "damaged (its table of contents is wrong)"); break;
  }
}
