// Finding the embedded objects in the installer's own file.
#include "installer/objects.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "installer/image.h"
#include "installer/run.h"

extern "C" {
// The record mkinstaller fills in. Not const, and read through a barrier:
// the compiler must not fold the stub's zeros into the code, since the
// bytes on disk are changed after the link.
__attribute__((section(ZV_IMAGE_SECTION), used, aligned(16)))
struct zv_image_record zv_image = {ZV_IMAGE_MAGIC, 0, {0, 0, 0}, {0, 0, 0}, 0, 0, 0, 0, {0, 0}};

const unsigned char *kvap_data = nullptr;
uint32_t kvap_size = 0;
const unsigned char *kvapball_data = nullptr;
uint32_t kvapball_size = 0;
uint64_t kvap_length = 0;
uint64_t kvapball_length = 0;
uint64_t payload_tree_blocks = 0;
uint64_t payload_tree_inodes = 0;
int image_fd = -1;
uint64_t kvapball_offset = 0;
uint64_t kvapball_index_offset = 0;
uint64_t kvapball_index_size = 0;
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
bool refuse(const char *path, const char *what) {
  fprintf(stderr, "installer: %s is %s: fetch it again\n", path, what);
  return false;
}

const unsigned char *mapObject(int fd, const zv_image_object &o, const char *path) {
  void *p = mmap(nullptr, o.size, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(o.offset));
  if (p == MAP_FAILED) {
    int err = errno;
    fprintf(stderr, "installer: cannot map %s: %s\n", path, strerror(err));
    return nullptr;
  }
  return static_cast<const unsigned char *>(p);
}

// The file the record was loaded from, found through the mapping that
// holds it: the kernel's /proc/self/exe is the dynamic loader when the
// installer is started through it ("ld.so ./installer" on a noexec mount).
// The mapped name is opened only if it is still that file.
// `at` gets the address's offset in that file, or stays as it was.
int openMappedSelf(const void *addr, char *name, size_t size, uint64_t *at_off) {
  FILE *maps = fopen("/proc/self/maps", "re");
  if (!maps) return -1;
  char line[2048];
  int fd = -1;
  const auto at = reinterpret_cast<uintptr_t>(addr);
  while (fd < 0 && fgets(line, sizeof line, maps)) {
    unsigned long lo, hi, ino, off;
    unsigned major, minor;
    int path = 0;
    if (sscanf(line, "%lx-%lx %*s %lx %x:%x %lu %n", &lo, &hi, &off, &major, &minor, &ino, &path) < 6 ||
        at < lo || at >= hi || path == 0 || line[path] != '/')
      continue;
    *at_off = off + (at - lo);
    char *end = strchr(line + path, '\n');
    if (end) *end = 0;
    // The kernel writes a line feed in a name as "\012"; the device and
    // inode check below keeps a name that only looked like one out.
    for (char *r = line + path, *w = r; ; r++, w++) {
      if (r[0] == '\\' && r[1] == '0' && r[2] == '1' && r[3] == '2') {
        *w = '\n';
        r += 3;
      } else {
        *w = *r;
      }
      if (!*r) break;
    }
    int f = open(line + path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    if (f >= 0 && fstat(f, &st) == 0 && st.st_ino == ino && major(st.st_dev) == major &&
        minor(st.st_dev) == minor) {
      fd = f;
      snprintf(name, size, "%s", line + path);
    } else if (f >= 0) {
      close(f);
    }
  }
  fclose(maps);
  return fd;
}

}  // namespace

bool open_objects() noexcept {
  zv_image_record rec;
  asm volatile("" : : "r"(&zv_image) : "memory");
  memcpy(&rec, &zv_image, sizeof rec);
  const char *path = selfName();
  if (rec.fileLength == 0) {
    // A file cut inside its record reads zeros there, as a stub does:
    // only a file that holds the whole record is a stub.
    uint64_t recordAt = 0;
    char name[1024];
    int own = openMappedSelf(&zv_image, name, sizeof name, &recordAt);
    struct stat ost;
    if (own >= 0 && fstat(own, &ost) == 0 && recordAt &&
        static_cast<uint64_t>(ost.st_size) < recordAt + sizeof rec) {
      close(own);
      char what[96];
      snprintf(what, sizeof what, "incomplete (%llu bytes, cut inside its table of contents)",
               static_cast<unsigned long long>(ost.st_size));
      return refuse(path, what);
    }
    if (own >= 0) close(own);
    fprintf(stderr,
            "installer: %s is an installer stub without a product: make an installer from it "
            "with mkinstaller\n",
            path);
    return false;
  }
  // The file the kernel started, whatever its name now leads to.
  int fd = open(kSelf, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT)
      fprintf(stderr,
              "installer: cannot read its own file through %s: %s\n"
              "The installer needs /proc: run it where /proc is mounted.\n",
              kSelf, strerror(err));
    else {
      fprintf(stderr, "installer: cannot read its own file %s: %s\n", path, strerror(err));
      if (!zv::installer::toldDescriptors(err))
        fputs("The installer unpacks what its file carries: make it readable (chmod u+r).\n", stderr);
    }
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int err = errno;
    fprintf(stderr, "installer: %s: %s\n", path, strerror(err));
    close(fd);
    return false;
  }
  // Started through the dynamic loader, the kernel's file is the loader:
  // the installer's own file is the one its record was mapped from.
  static char mapped[1024];
  struct stat mst;
  uint64_t recordAt = 0;
  int own = openMappedSelf(&zv_image, mapped, sizeof mapped, &recordAt);
  if (own >= 0 && fstat(own, &mst) == 0 && (mst.st_dev != st.st_dev || mst.st_ino != st.st_ino)) {
    close(fd);
    fd = own;
    st = mst;
    path = mapped;
  } else if (own >= 0) {
    close(own);
  }
  // The file's last bytes, where its end record is.
  static unsigned char tail[ZV_IMAGE_END_SEARCH];
  const auto have = static_cast<uint64_t>(st.st_size);
  const size_t tailLen = static_cast<size_t>(std::min<uint64_t>(have, sizeof tail));
  if (pread(fd, tail, tailLen, static_cast<off_t>(have - tailLen)) != static_cast<ssize_t>(tailLen)) {
    int err = errno ? errno : EIO;
    fprintf(stderr, "installer: %s: %s\n", path, strerror(err));
    close(fd);
    return false;
  }
  uint64_t want = 0;
  const zv_image_state state = zv_image_complete(&rec, tail, tailLen, have, &want);
  if (state != ZV_IMAGE_WHOLE) {
    close(fd);
    char what[96];
    zv_image_state_text(state, have, want, what, sizeof what);
    return refuse(path, what);
  }
  kvap_data = mapObject(fd, rec.kvap, path);
  kvap_size = static_cast<uint32_t>(rec.kvap.size);
  if (!kvap_data) {
    close(fd);
    return false;
  }
  // A payload with a block index is read through the file alone: mapped,
  // it would take its whole size of address space, which a limit on it
  // (ulimit -v) may not leave.
  if (rec.indexSize == 0) {
    kvapball_data = mapObject(fd, rec.kvapball, path);
    if (!kvapball_data) {
      close(fd);
      return false;
    }
  }
  kvapball_size = static_cast<uint32_t>(rec.kvapball.size);
  kvap_length = rec.kvap.length;
  kvapball_length = rec.kvapball.length;
  payload_tree_blocks = rec.treeBlocks;
  payload_tree_inodes = rec.treeInodes;
  // The block decoder reads the payload through the file: what it read
  // stays in the page cache, not in this process's memory.
  image_fd = fd;
  kvapball_offset = rec.kvapball.offset;
  kvapball_index_offset = rec.indexOffset;
  kvapball_index_size = rec.indexSize;
  return true;
}
