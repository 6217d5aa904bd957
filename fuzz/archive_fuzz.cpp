// Fuzz target for the archive reader.
//
// One input is one stream, read by kvap's own main (kvap_main, from kvap's
// library) twice in a scratch directory holding the empty
// extraction directory x beside a sentinel tree: first listing (-p), then
// extracting (-i) in x; -m when the stream starts with the mode-carrying
// header. Two ways to run it:
// - the replay test: each run in a forked child, as root under chroot into
//   the scratch directory, so that even a wrong absolute path or ".."
//   lands where it is seen;
// - fuzz/run (ZV_FUZZ_KVAP_INPROCESS): in this process, since two forks
//   per input would cap the rate at a few hundred inputs a second; a run
//   keeps no state between calls, so nothing is reset; fuzz/run makes the
//   rest of the file system read-only instead of the chroot.
// Properties:
// - nothing outside x changes, in either run, and listing creates nothing;
// - listing and extracting print the same names, in the same order (each
//   is marked with a prefix, -P), and stop at the same place with the same
//   status, unless extraction stopped earlier for a reason only the file
//   system can give: a path or its parents that cannot be created (sites
//   802, 957, 701, 755) or a name already taken;
// - no crash, assertion or sanitizer report; in this process, no
//   descriptor left open.
// A stream that holds the mark itself is skipped: its names cannot be
// told apart.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_common.h"

#include "kvap/kvap.h"

namespace archive_fuzz {

using zvfuzz::check;

// The -P prefix: marks where each listed name begins in standard error.
constexpr std::string_view kMark = "\x1d<kvap-entry>";
constexpr std::string_view kModes = "KVAP vm1.4";

struct Place {
  std::string root;      // the child's "/" (forked runs)
  std::string x;         // root + "/x", the extraction directory
  std::string outside;   // what root looks like outside x
  int in = -1, err = -1, null = -1;
  int home = -1;         // the working directory to return to
};

// Type, mode, and contents or link target of everything below `path`
// (sorted), skipping `skip` (the extraction directory).
void describe(const std::string &path, const std::string &rel, const std::string &skip,
              std::string *out) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    *out += rel + " missing\n";
    return;
  }
  *out += rel + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_nlink) + " ";
  if (S_ISLNK(st.st_mode)) {
    char t[1024];
    ssize_t n = readlink(path.c_str(), t, sizeof t);
    *out += n >= 0 ? std::string(t, static_cast<size_t>(n)) : "?";
  } else if (S_ISREG(st.st_mode)) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    check(fd >= 0, "cannot open a sentinel file", path);
    char b[256];
    ssize_t n;
    while ((n = read(fd, b, sizeof b)) > 0) out->append(b, static_cast<size_t>(n));
    close(fd);
  } else if (S_ISDIR(st.st_mode)) {
    std::vector<std::string> names;
    if (DIR *d = opendir(path.c_str())) {
      while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
          names.push_back(e->d_name);
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    *out += "\n";
    for (const std::string &n : names) {
      std::string childRel = rel + "/" + n;
      if (childRel == skip) {
        *out += childRel + " (extraction directory)\n";
        continue;
      }
      describe(path + "/" + n, childRel, skip, out);
    }
  }
  *out += "\n";
}

std::string outsideNow(const Place &p) {
  std::string s;
  describe(p.root, "", "/x", &s);
  return s;
}

Place &place() {
  static Place p;
  if (!p.root.empty()) return p;
#ifndef ZV_FUZZ_KVAP_INPROCESS
  if (geteuid() != 0) zvfuzz::fail("the archive target runs kvap under chroot and needs root");
#endif
  p.root = zvfuzz::makeScratch("archive-fuzz");
  p.x = p.root + "/x";
  std::string s = p.root + "/sentinel";
  check(mkdir(s.c_str(), 0755) == 0 && mkdir((s + "/dir").c_str(), 0700) == 0,
        "mkdir of the sentinel failed");
  for (const char *f : {"/file", "/dir/inner"}) {
    int fd = open((s + f).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    check(fd >= 0 && write(fd, "keep\n", 5) == 5, "writing the sentinel failed");
    close(fd);
  }
  check(symlink("file", (s + "/link").c_str()) == 0, "sentinel link failed");
  check(link((s + "/file").c_str(), (s + "/hard").c_str()) == 0, "sentinel hard link failed");
  check(mkdir(p.x.c_str(), 0755) == 0, "mkdir x failed");
  p.outside = outsideNow(p);
  check(rmdir(p.x.c_str()) == 0, "rmdir x failed");
  p.in = zvfuzz::memFile("archive-in");
  p.err = zvfuzz::memFile("archive-err");
  p.null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  check(p.null >= 0, "cannot open /dev/null");
  p.home = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  check(p.home >= 0, "cannot open the working directory");
  for (const char *v : {"ZV_NO_KVAP_PREFIX", "_ZV_VIA_REMOTE", "_ZV_ALLOW_BAD_CRC"}) unsetenv(v);
  return p;
}

struct Run {
  int status;
  std::string err;
};

// kvap's command line for one run: -i or -p, -m for the mode-carrying
// variant, and the prefix that marks listed names in its output.
struct KvapArgs {
  std::string prefix = "-P" + std::string(kMark);
  char *av[5];
  int ac;
  KvapArgs(bool extract, bool modes) {
    int n = 0;
    av[n++] = const_cast<char *>("kvap");
    av[n++] = const_cast<char *>(extract ? "-i" : "-p");
    if (modes) av[n++] = const_cast<char *>("-m");
    av[n++] = prefix.data();
    av[n] = nullptr;
    ac = n;
  }
};

#ifdef ZV_FUZZ_KVAP_INPROCESS
// The lowest free descriptor: the same before and after a run, or kvap
// left one open.
int lowestFree() {
  int fd = dup(0);
  check(fd >= 0, "dup failed");
  close(fd);
  return fd;
}

// Which of the 64 descriptors from `from` on are open: a run's leftovers
// are among the lowest free ones.
constexpr int kWatched = 64;
std::vector<bool> openDescriptors(int from) {
  std::vector<bool> open(kWatched);
  for (int i = 0; i < kWatched; i++) open[i] = fcntl(from + i, F_GETFD) != -1;
  return open;
}

// A descriptor that kvap left open is a finding. While one is known and
// not yet fixed, ZV_FUZZ_ALLOW_FD_LEAK=FILE lets the run go on: such
// descriptors are closed, the first such input is saved to FILE and the
// count is printed at exit.
std::vector<bool> before;
int watchedFrom;
size_t leaks = 0;
const uint8_t *currentData;
size_t currentSize;

void printLeaks() { fprintf(stderr, "archive_fuzz: %zu input(s) left a descriptor open\n", leaks); }

void descriptorLeft(const std::string &err) {
  const char *keep = getenv("ZV_FUZZ_ALLOW_FD_LEAK");
  if (keep == nullptr) zvfuzz::fail("kvap left a descriptor open", err);
  std::vector<bool> now = openDescriptors(watchedFrom);
  for (int i = 0; i < kWatched; i++)
    if (now[i] && !before[i]) close(watchedFrom + i);
  if (leaks++ == 0) {
    atexit(printLeaks);
    FILE *f = fopen(keep, "we");
    if (f != nullptr) {
      fwrite(currentData, 1, currentSize, f);
      fclose(f);
    }
  }
}

// One run in this process: standard input is the stream, kvap's standard
// error stream is captured (the sanitizers and the fuzzer keep writing to
// descriptor 2). fuzz/run keeps the file system outside its build
// directory read-only for this target, in a mount namespace of its own.
Run runKvap(const Place &p, bool extract, bool modes) {
  check(lseek(p.in, 0, SEEK_SET) == 0 && dup2(p.in, 0) == 0, "cannot put the stream on 0");
  check(chdir(p.x.c_str()) == 0, "chdir x failed");
  int lowest = lowestFree();
  if (getenv("ZV_FUZZ_ALLOW_FD_LEAK") != nullptr) {
    watchedFrom = lowest;
    before = openDescriptors(lowest);
  }
  KvapArgs args(extract, modes);
  char *text = nullptr;
  size_t len = 0;
  FILE *cap = open_memstream(&text, &len);
  check(cap != nullptr, "open_memstream failed");
  FILE *saved = stderr;
  stderr = cap;
  Run r;
  r.status = kvap_main(args.ac, args.av);
  stderr = saved;
  fclose(cap);
  r.err.assign(text, len);
  free(text);
  if (lowestFree() != lowest) descriptorLeft(r.err);
  check(fchdir(p.home) == 0, "cannot go back to the working directory");
  return r;
}
#else
// One run in a forked child under chroot into the scratch directory.
Run runKvap(const Place &p, bool extract, bool modes) {
  zvfuzz::memFileSet(p.err, "", 0);
  check(lseek(p.in, 0, SEEK_SET) == 0, "lseek failed");
  fflush(nullptr);
  pid_t pid = fork();
  check(pid >= 0, "fork failed");
  if (pid == 0) {
    zvfuzz::childStart();
    dup2(p.in, 0);
    dup2(p.null, 1);
    dup2(p.err, 2);
    for (const char *v : {"ZV_NO_KVAP_PREFIX", "_ZV_VIA_REMOTE", "_ZV_ALLOW_BAD_CRC"}) unsetenv(v);
    if (chroot(p.root.c_str()) != 0 || chdir("/x") != 0) {
      perror("fuzz: chroot into the scratch directory");
      abort();
    }
    KvapArgs args(extract, modes);
    _exit(kvap_main(args.ac, args.av));
  }
  Run r;
  r.status = zvfuzz::waitChild(pid, p.err);
  r.err = zvfuzz::memFileGet(p.err);
  return r;
}
#endif

// The texts after each mark: one per listed entry.
std::vector<std::string> entries(const std::string &err) {
  std::vector<std::string> out;
  size_t at = err.find(kMark);
  while (at != std::string::npos) {
    size_t from = at + kMark.size();
    size_t next = err.find(kMark, from);
    out.push_back(err.substr(from, next == std::string::npos ? std::string::npos : next - from));
    at = next;
  }
  return out;
}

size_t count(const std::string &s, std::string_view what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
  return n;
}

std::string firstLine(const std::string &s) { return s.substr(0, s.find('\n')); }

// Reports that only extraction can meet: the file system refused a name,
// or an entry met what an earlier entry left at its path.
bool fileSystemStop(const std::string &err) {
  for (const char *m : {"../kvap:802: ", "../kvap:957: ", "../kvap:701: ", "../kvap:755: ",
                        " already exists.\n"})
    if (err.find(m) != std::string::npos) return true;
  return false;
}

void compare(const Run &list, const Run &ext) {
  std::string both = "list (" + std::to_string(list.status) + "):\n" + list.err +
                     "\nextract (" + std::to_string(ext.status) + "):\n" + ext.err;
  if (list.status == ext.status && list.err == ext.err) return;
  std::vector<std::string> ln = entries(list.err);
  std::vector<std::string> en = entries(ext.err);
  // An identical duplicate is skipped by extraction in place of its line.
  // Counted against the listing, where the same text can only be part of
  // a name.
  constexpr std::string_view kSkipped = " existed but contents match, skipped.\n";
  size_t inList = count(list.err, kSkipped), inExt = count(ext.err, kSkipped);
  size_t skipped = inExt > inList ? inExt - inList : 0;
  size_t reached = en.size() + skipped;
  check(reached <= ln.size(), "extraction went past the end of the listing", both);

  if (skipped == 0 && !en.empty()) {
    for (size_t i = 0; i + 1 < en.size(); i++)
      check(en[i] == ln[i], "listing and extraction name different entries", both);
    size_t last = en.size() - 1;
    if (last + 1 < ln.size())
      check(en[last].starts_with(ln[last]), "listing and extraction name different entries",
            both);
    else
      check(firstLine(en[last]) == firstLine(ln[last]),
            "listing and extraction name different entries", both);
  }

  bool sameStop = reached == ln.size() && ext.status == list.status;
  if (sameStop) return;
  check(ext.status == 1 && fileSystemStop(ext.err),
        "listing and extraction stop at different places", both);
}

}  // namespace archive_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace archive_fuzz;
  Place &p = place();
  // A name holding the mark would read as two entries: not a stream this
  // target can judge.
  if (std::string_view(reinterpret_cast<const char *>(data), size).find(kMark) !=
      std::string_view::npos)
    return 0;
  bool modes = size >= kModes.size() && memcmp(data, kModes.data(), kModes.size()) == 0;
  zvfuzz::memFileSet(p.in, data, size);
#ifdef ZV_FUZZ_KVAP_INPROCESS
  currentData = data;
  currentSize = size;
#endif

  check(mkdir(p.x.c_str(), 0755) == 0, "mkdir x failed", p.x);
  Run list = runKvap(p, false, modes);
  check(outsideNow(p) == p.outside, "listing changed something outside x", list.err);
  DIR *d = opendir(p.x.c_str());
  check(d != nullptr, "x is gone after listing");
  int n = 0;
  while (struct dirent *e = readdir(d)) n += strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0;
  closedir(d);
  check(n == 0, "listing created something", list.err);

  Run ext = runKvap(p, true, modes);
  check(outsideNow(p) == p.outside, "extraction changed something outside x", ext.err);
  struct stat st;
  check(lstat(p.x.c_str(), &st) == 0 && S_ISDIR(st.st_mode), "x is no longer a directory");
  zvfuzz::removeTree(p.x);

  compare(list, ext);
  return 0;
}
