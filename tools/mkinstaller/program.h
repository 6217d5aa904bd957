// Reading installers and stubs: the record in a program's file, found
// through its ELF section table, and the gzip objects it names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "installer/image.h"
#include "utils/internal/unique_fd.h"

namespace mki {

// Reads `len` bytes at `at` of a program's file or of its bytes in memory.
using ReadAt = std::function<bool(void *buf, size_t len, uint64_t at)>;

// A reader of the file open on `fd`.
ReadAt fileReader(int fd);

// Whether a program is kvap: it carries kvap's mark in a section of its
// own (kvap/main.cpp), which no other program has.
bool isKvap(const ReadAt &readAt, uint64_t size);

// An installer or stub opened and its record read.
struct Program {
  std::string name;
  zv::UniqueFd fd;
  uint64_t size = 0;
  uint64_t recordAt = 0;
  zv_image_record rec{};
};

// Opens a program with a record of this version: a stub or an installer.
// *err says what else the file is; a cut download ends in ": fetch it
// again" only when `download` (a stub comes from a build, not a download).
// With `fd` >= 0, the file already open there (a copy of the descriptor)
// rather than `path` opened again.
bool openProgram(const std::string &path, Program *p, std::string *err, bool download = true,
                 int fd = -1);

// An installer whose length and table are what mkinstaller wrote; `fd` as
// for openProgram.
bool openInstaller(const std::string &path, Program *p, std::string *err, int fd = -1);

// Inflates the object at `o` in `fd`, handing the bytes to `out` until it
// returns false; after that the rest is still inflated, only to learn
// whether the object is whole. True when the gzip file is intact, ends
// exactly at its recorded size and unpacks to its recorded length;
// otherwise *why says what is wrong.
bool inflateObject(int fd, const zv_image_object &o,
                   const std::function<bool(const char *, size_t)> &out, std::string *why,
                   uint64_t *length);

// The same for the payload of an installer with a block index, inflated
// by the installer's own block decoder (installer/blocks.h), its blocks
// handed to `out` in order: true when the index, every block, the CRC-32
// and the length agree.
bool inflateBlocks(const Program &p, const std::function<bool(const char *, size_t)> &out,
                   std::string *why);

}  // namespace mki
