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
  uint64_t reserved[4];      // zero
};

static_assert(sizeof(struct zv_image_record) == 120, "the record's layout is fixed");
static_assert(offsetof(struct zv_image_record, fileLength) == 16, "the record's layout is fixed");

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
