// Finding the embedded objects in the installer's own file.
#include "installer/objects.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "installer/image.h"

extern "C" {
// The record mkinstaller fills in. Not const, and read through a barrier:
// the compiler must not fold the stub's zeros into the code, since the
// bytes on disk are changed after the link.
__attribute__((section(ZV_IMAGE_SECTION), used, aligned(16)))
struct zv_image_record zv_image = {ZV_IMAGE_MAGIC, 0, {0, 0, 0}, {0, 0, 0}, 0, 0, {0, 0, 0, 0}};

const unsigned char *kvap_data = nullptr;
uint32_t kvap_size = 0;
const unsigned char *kvapball_data = nullptr;
uint32_t kvapball_size = 0;
uint64_t kvap_length = 0;
uint64_t kvapball_length = 0;
uint64_t payload_tree_blocks = 0;
uint64_t payload_tree_inodes = 0;
}

namespace {

constexpr const char *kSelf = "/proc/self/exe";

// The installer's path for messages: where the kernel found it.
const char *selfName() {
  static char name[1024];
  ssize_t n = readlink(kSelf, name, sizeof name - 1);
  if (n <= 0) return kSelf;
  name[n] = 0;
  return name;
}

// A damaged or cut installer: one line, and the cure.
[[noreturn]] void refuse(const char *path, const char *what) {
  fprintf(stderr, "installer: %s is %s: fetch it again\n", path, what);
  exit(1);
}

bool objectFits(const zv_image_object &o, uint64_t fileLength) {
  return o.offset % ZV_IMAGE_ALIGN == 0 && o.size >= 18 && o.size <= UINT32_MAX &&
         o.offset <= fileLength && o.size <= fileLength - o.offset;
}

const unsigned char *mapObject(int fd, const zv_image_object &o, const char *path) {
  void *p = mmap(nullptr, o.size, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(o.offset));
  if (p == MAP_FAILED) {
    int err = errno;
    fprintf(stderr, "installer: cannot map %s: %s\n", path, strerror(err));
    exit(1);
  }
  return static_cast<const unsigned char *>(p);
}

}  // namespace

void open_objects() noexcept {
  zv_image_record rec;
  asm volatile("" : : "r"(&zv_image) : "memory");
  memcpy(&rec, &zv_image, sizeof rec);
  const char *path = selfName();
  if (rec.fileLength == 0) {
    fprintf(stderr,
            "installer: %s is an installer stub without a product: make an installer from it "
            "with mkinstaller\n",
            path);
    exit(1);
  }
  // The file the kernel started, whatever its name now leads to.
  int fd = open(kSelf, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    fprintf(stderr,
            "installer: cannot read its own file %s: %s\n"
            "The installer unpacks what its file carries: make it readable (chmod u+r).\n",
            path, strerror(err));
    exit(1);
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int err = errno;
    fprintf(stderr, "installer: %s: %s\n", path, strerror(err));
    exit(1);
  }
  const auto have = static_cast<unsigned long long>(st.st_size);
  const unsigned long long want = rec.fileLength;
  char what[96];
  if (have != want) {
    snprintf(what, sizeof what,
             have < want ? "incomplete (%llu of %llu bytes)" : "damaged (%llu bytes where %llu were written)",
             have, want);
    refuse(path, what);
  }
  if (!objectFits(rec.kvap, want) || !objectFits(rec.kvapball, want))
    refuse(path, "damaged (its table of contents is wrong)");
  kvap_data = mapObject(fd, rec.kvap, path);
  kvap_size = static_cast<uint32_t>(rec.kvap.size);
  kvapball_data = mapObject(fd, rec.kvapball, path);
  kvapball_size = static_cast<uint32_t>(rec.kvapball.size);
  kvap_length = rec.kvap.length;
  kvapball_length = rec.kvapball.length;
  payload_tree_blocks = rec.treeBlocks;
  payload_tree_inodes = rec.treeInodes;
  close(fd);
}
