// Build-time helper that turns the product tree and the unpacker into the
// installer's embedded objects.
//
//   zvembed check TREE DEPFILE TARGET [NEED.S]
//       Refuses a tree the payload cannot carry (no executable "zv", or any
//       entry that is not a regular file or a directory) and writes a depfile
//       naming TARGET and every file and directory of the tree, so that any
//       change in the tree (a new file changes its directory) rebuilds.
//       NEED.S, when named, is an assembler source that places what the
//       unpacked tree takes on disk in the image: payload_tree_blocks (64
//       bits, 4 KiB blocks: each file rounded up, one per directory) and
//       payload_tree_inodes (32 bits, every entry and the top directory), so
//       the installer can check for room before it writes anything.
//   zvembed gzip IN OUT
//       Compresses IN into OUT as one gzip member with a fixed header (no
//       name, mtime 0, XFL 0, OS 3): the same input always gives the same
//       bytes. OUT is replaced atomically.
//   zvembed asm OUT.S NAME=FILE...
//       Writes an assembler source that places FILE's bytes in the image as
//       NAME_data with their count as the 32-bit NAME_size. .incbin keeps a
//       100 MB payload a matter of seconds to build.
//
// Exit status 0 on success, 1 with a message naming the problem otherwise.
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kChunk = 1 << 16;

int fail(const std::string &msg) {
  std::fprintf(stderr, "zvembed: %s\n", msg.c_str());
  return 1;
}

int failErrno(const std::string &what) {
  return fail(what + ": " + std::strerror(errno));
}

// Writes `data` to `path` through a temporary file and rename, so that an
// interrupted build never leaves a half-written output that looks current.
bool writeAtomic(const std::string &path, const void *data, size_t len) {
  std::string tmp = path + ".tmp";
  FILE *f = std::fopen(tmp.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(data, 1, len, f) == len;
  ok = (std::fclose(f) == 0) && ok;
  if (ok) ok = std::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) {
    int saved = errno;
    std::remove(tmp.c_str());
    errno = saved;
  }
  return ok;
}

// Make's depfile syntax: blanks, '#' and '\' are escaped, '$' doubled.
std::string depEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '#' || c == '\\') out += '\\';
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}

struct Walk {
  std::string root;
  std::vector<std::string> deps;
  std::string error;
  unsigned long long blocks = 1;  // the top directory zorvane/
  unsigned long long inodes = 1;
};

constexpr unsigned long long kNeedBlock = 4096;

// Sorted, so that messages and the depfile do not depend on readdir order.
bool walkTree(Walk &w, const std::string &rel) {
  std::string dir = rel.empty() ? w.root : w.root + "/" + rel;
  DIR *d = opendir(dir.c_str());
  if (!d) {
    w.error = dir + ": " + std::strerror(errno);
    return false;
  }
  std::vector<std::string> names;
  while (dirent *e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string &n : names) {
    std::string r = rel.empty() ? n : rel + "/" + n;
    std::string p = w.root + "/" + r;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) {
      w.error = p + ": " + std::strerror(errno);
      return false;
    }
    if (S_ISLNK(st.st_mode)) {
      w.error = p + ": is a symbolic link; the payload holds regular files "
                    "only: list the link in the tree's 'symlinks' file "
                    "(a line 'target|path') instead";
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      w.deps.push_back(p);
      w.blocks++;
      w.inodes++;
      if (!walkTree(w, r)) return false;
    } else if (S_ISREG(st.st_mode)) {
      w.deps.push_back(p);
      w.blocks += (static_cast<unsigned long long>(st.st_size) + kNeedBlock - 1) / kNeedBlock;
      w.inodes++;
    } else {
      w.error = p + ": not a regular file or directory; the payload cannot "
                    "hold it";
      return false;
    }
  }
  return true;
}

int cmdCheck(const std::string &tree, const std::string &depfile,
             const std::string &target, const char *need) {
  struct stat st;
  if (stat(tree.c_str(), &st) != 0) return failErrno("product tree " + tree);
  if (!S_ISDIR(st.st_mode)) return fail("product tree " + tree + ": not a directory");
  std::string zv = tree + "/zv";
  if (lstat(zv.c_str(), &st) != 0)
    return fail("product tree " + tree + " has no 'zv' command (" + zv +
                ": " + std::strerror(errno) + ")");
  if (!S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
    return fail(zv + ": the product command must be an executable regular file");

  Walk w;
  w.root = tree;
  w.deps.push_back(tree);
  if (!walkTree(w, "")) return fail(w.error);

  std::string out = depEscape(target) + ":";
  for (const std::string &p : w.deps) out += " \\\n  " + depEscape(p);
  out += "\n";
  if (!writeAtomic(depfile, out.data(), out.size())) return failErrno(depfile);
  if (!need) return 0;
  if (w.inodes > 0xffffffffULL) return fail("product tree " + tree + ": too many entries");
  std::string s = "/* Generated by zvembed: what the unpacked tree takes on disk. */\n"
                  "\t.section .rodata.payload_need,\"a\"\n"
                  "\t.globl payload_tree_blocks\n"
                  "\t.type payload_tree_blocks, @object\n"
                  "\t.balign 8\n"
                  "payload_tree_blocks:\n"
                  "\t.quad " + std::to_string(w.blocks) + "\n"
                  "\t.size payload_tree_blocks, 8\n"
                  "\t.globl payload_tree_inodes\n"
                  "\t.type payload_tree_inodes, @object\n"
                  "\t.balign 4\n"
                  "payload_tree_inodes:\n"
                  "\t.long " + std::to_string(w.inodes) + "\n"
                  "\t.size payload_tree_inodes, 4\n"
                  "\t.section .note.GNU-stack,\"\",@progbits\n";
  if (!writeAtomic(need, s.data(), s.size())) return failErrno(need);
  return 0;
}

void putLe32(unsigned char *p, uLong v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

int cmdGzip(const std::string &in, const std::string &out) {
  int fd = open(in.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failErrno(in);
  std::string tmp = out + ".tmp";
  FILE *f = std::fopen(tmp.c_str(), "wb");
  if (!f) {
    int rc = failErrno(tmp);
    close(fd);
    return rc;
  }
  // Fixed header: deflate, no flags, mtime 0, XFL 0, OS 3 (Unix).
  static constexpr unsigned char header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
  bool ok = std::fwrite(header, 1, sizeof header, f) == sizeof header;

  z_stream zs{};
  // Raw deflate (negative window bits): the gzip framing is written here.
  if (ok && deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    std::fclose(f);
    close(fd);
    std::remove(tmp.c_str());
    return fail("deflateInit2 failed");
  }
  std::vector<unsigned char> ibuf(kChunk), obuf(kChunk);
  uLong crc = crc32(0, nullptr, 0);
  uLong isize = 0;
  std::string error;
  int flush = Z_NO_FLUSH;
  while (ok && flush != Z_FINISH) {
    ssize_t n = read(fd, ibuf.data(), ibuf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = in + ": " + std::strerror(errno);
      ok = false;
      break;
    }
    if (n == 0) flush = Z_FINISH;
    crc = crc32(crc, ibuf.data(), static_cast<uInt>(n));
    isize += static_cast<uLong>(n);
    zs.next_in = ibuf.data();
    zs.avail_in = static_cast<uInt>(n);
    do {
      zs.next_out = obuf.data();
      zs.avail_out = static_cast<uInt>(obuf.size());
      int rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) {
        error = "deflate failed";
        ok = false;
        break;
      }
      size_t have = obuf.size() - zs.avail_out;
      if (std::fwrite(obuf.data(), 1, have, f) != have) {
        error = tmp + ": " + std::strerror(errno);
        ok = false;
        break;
      }
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);
  close(fd);
  unsigned char trailer[8];
  putLe32(trailer, crc);
  putLe32(trailer + 4, isize & 0xffffffffUL);
  if (ok && std::fwrite(trailer, 1, sizeof trailer, f) != sizeof trailer) {
    error = tmp + ": " + std::strerror(errno);
    ok = false;
  }
  if (std::fclose(f) != 0 && ok) {
    error = tmp + ": " + std::strerror(errno);
    ok = false;
  }
  if (ok && std::rename(tmp.c_str(), out.c_str()) != 0) {
    error = out + ": " + std::strerror(errno);
    ok = false;
  }
  if (!ok) {
    std::remove(tmp.c_str());
    return fail(error.empty() ? "cannot write " + out : error);
  }
  return 0;
}

bool validSymbol(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9');
  });
}

int cmdAsm(const std::string &out, int n, char **objs) {
  std::string s = "/* Generated by zvembed: the installer's embedded objects. */\n";
  for (int i = 0; i < n; i++) {
    std::string_view arg = objs[i];
    size_t eq = arg.find('=');
    if (eq == std::string_view::npos) return fail("asm: expected NAME=FILE, got " + std::string(arg));
    std::string name(arg.substr(0, eq));
    std::string file(arg.substr(eq + 1));
    if (!validSymbol(name)) return fail("asm: bad symbol name " + name);
    if (file.find_first_of("\"\\\n") != std::string::npos)
      return fail("asm: file name cannot be quoted for the assembler: " + file);
    struct stat st;
    if (stat(file.c_str(), &st) != 0) return failErrno(file);
    // The size field is 32 bits: a bigger object cannot be described.
    if (st.st_size > 0xffffffffLL) return fail(file + ": larger than 4 GiB");
    s += "\t.section .rodata." + name + ",\"a\"\n"
         "\t.globl " + name + "_data\n"
         "\t.type " + name + "_data, @object\n"
         "\t.balign 16\n" +
         name + "_data:\n"
         "\t.incbin \"" + file + "\"\n" +
         name + "_end:\n"
         "\t.size " + name + "_data, " + name + "_end - " + name + "_data\n"
         "\t.globl " + name + "_size\n"
         "\t.type " + name + "_size, @object\n"
         "\t.balign 4\n" +
         name + "_size:\n"
         "\t.long " + name + "_end - " + name + "_data\n"
         "\t.size " + name + "_size, 4\n";
  }
  s += "\t.section .note.GNU-stack,\"\",@progbits\n";
  if (!writeAtomic(out, s.data(), s.size())) return failErrno(out);
  return 0;
}

int usage() {
  std::fputs("usage: zvembed check TREE DEPFILE TARGET [NEED.S]\n"
             "       zvembed gzip IN OUT\n"
             "       zvembed asm OUT.S NAME=FILE...\n",
             stderr);
  return 1;
}

}  // namespace

int main(int ac, char **av) {
  if (ac < 2) return usage();
  std::string_view cmd = av[1];
  if (cmd == "check" && (ac == 5 || ac == 6))
    return cmdCheck(av[2], av[3], av[4], ac == 6 ? av[5] : nullptr);
  if (cmd == "gzip" && ac == 4) return cmdGzip(av[2], av[3]);
  if (cmd == "asm" && ac >= 4) return cmdAsm(av[2], ac - 3, av + 3);
  return usage();
}
