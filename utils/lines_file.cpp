#define ZV_MODULE "utils/lines"
#include "utils/lines.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "utils/system.h"
#include "utils/utils.h"

namespace {

// One line being read: pieces of a line longer than the read buffer are
// joined, so every line becomes exactly one entry.
struct Pending {
  char *data = nullptr;
  size_t len = 0;
  bool failed = false;  // out of memory: the line is dropped

  void add(const char *p, size_t n) noexcept {
    if (failed) return;
    auto *bigger = static_cast<char *>(std::realloc(data, len + n + 1));
    if (bigger == nullptr) {
      failed = true;
      return;
    }
    data = bigger;
    std::memcpy(data + len, p, n);
    len += n;
    data[len] = '\0';
  }

  // The line without its terminators, owned by the caller, or null.
  char *take() noexcept {
    char *line = failed ? nullptr : data;
    if (failed) std::free(data);
    if (line) chomp(line);
    data = nullptr;
    len = 0;
    failed = false;
    return line;
  }
};

}  // namespace

char **file2Lines(char **space, const char *file) noexcept {
  if (file == nullptr) return space;
  FILE *f = std::fopen(file, "re");
  if (f == nullptr) return space;
  char buf[2048];
  Pending line;
  bool open = false;  // a piece has been read and its newline not yet seen
  while (std::fgets(buf, sizeof buf, f)) {
    size_t n = std::strlen(buf);
    line.add(buf, n);
    open = true;
    if (n > 0 && buf[n - 1] == '\n') {
      if (char *entry = line.take()) space = addLine(space, entry);
      open = false;
    }
  }
  // A last line without a newline is still a line.
  if (open) {
    if (char *entry = line.take()) space = addLine(space, entry);
  }
  safe_fclose(f);
  return space;
}

int lines2File(char **space, const char *file) noexcept {
  if (file == nullptr) return -1;
  FILE *f = std::fopen(file, "we");
  if (f == nullptr) return -1;
  for (int i = 1; space && i < (int)(long)space[0] && space[i]; i++)
    std::fprintf(f, "%s\n", space[i]);
  // The error flag is checked as well as the close, so that a failed write
  // is reported whatever the final flush does.
  bool failed = std::ferror(f) != 0;
  if (safe_fclose(f) != 0) failed = true;
  return failed ? -1 : 0;
}
