// Fuzz target for the path-name functions.
//
// The input is cut at its first NUL byte into two names, a and b (b is
// the rest, up to a second NUL). Every buffer handed to the code under
// test is a heap block of exactly the size its contract asks for, so that
// a write past it is a sanitizer report:
// - cleanPath(a): the output (1024 bytes, the contract's size) is clean
//   (no empty or "." components, ".." only in front), at most one byte
//   longer than a (the "." of an empty name, the "/" after a bare drive),
//   idempotent (except where cleaning makes a drive prefix appear, see
//   cleanProperties), and the same when cleaned in place;
// - concat_path(buf, a, b) with buf of strlen(a) + strlen(b) + 2 bytes,
//   also with buf holding a itself and with null arguments: the joining
//   rules, computed here independently, or the refusal of a result over
//   1023 characters;
// - full_name(a), run in a scratch directory holding links to a
//   directory, to "..", to an absolute name and to themselves: the result
//   is absolute and clean, and the working directory is the same after.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_common.h"
#include "utils/cleanpath.h"
#include "utils/concat_path.h"
#include "utils/fullname.h"

namespace paths_fuzz {

using zvfuzz::check;
constexpr size_t kBuf = 1024;

// An exactly sized heap copy.
char *dupExact(const std::string &s) {
  char *p = static_cast<char *>(malloc(s.size() + 1));
  check(p != nullptr, "out of memory");
  memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

bool hasDrive(std::string_view s) { return s.size() >= 2 && s[1] == ':'; }

// The cleaned form's shape: optional drive, optional "/", then components
// that are neither empty nor ".", with ".." only before every other one.
void checkClean(const std::string &in, const std::string &out) {
  check(!out.empty(), "cleanPath gave the empty string", in);
  std::string_view rest(out);
  if (hasDrive(rest)) {
    rest.remove_prefix(2);
    if (rest == "/") return;
  }
  if (rest == "." || rest == "/") return;
  if (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
  bool named = false;
  for (;;) {
    size_t slash = rest.find('/');
    std::string_view comp = rest.substr(0, slash);
    check(!comp.empty(), "empty component in a cleaned name", out);
    check(comp != ".", "\".\" component in a cleaned name", out);
    if (comp == "..")
      check(!named, "\"..\" after a named component", out);
    else
      named = true;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
}

std::string clean(const std::string &in) {
  char *src = dupExact(in);
  char *out = static_cast<char *>(malloc(kBuf));
  check(out != nullptr, "out of memory");
  errno = 0;
  cleanPath(src, out);
  int err = errno;
  std::string r(out);
  free(out);
  free(src);
  if (in.size() >= kBuf) {
    check(r.empty() && err == ENAMETOOLONG, "over-long name not refused", r);
    return r;
  }
  return r;
}

void cleanProperties(const std::string &a) {
  std::string once = clean(a);
  if (a.size() >= kBuf) return;
  check(once.size() <= a.size() + 1, "cleaned name longer than its input plus one", once);
  if (once.size() >= 2 && once[1] == ':' && !(a.size() >= 2 && a[1] == ':')) {
    // A name without a drive prefix whose cleaned form has ':' second
    // ("./C:" gives "C:", "//:." gives "/:.") reads as one the next
    // time: then the cleaning rules are not idempotent ("C:/", "/:/").
    // The second cleaning is.
    std::string twice = clean(once);
    check(clean(twice) == twice, "cleanPath is not idempotent", twice);
    return;
  }
  checkClean(a, once);
  check(clean(once) == once, "cleanPath is not idempotent", once);

  char *inPlace = static_cast<char *>(malloc(kBuf));
  check(inPlace != nullptr, "out of memory");
  memcpy(inPlace, a.c_str(), a.size() + 1);
  cleanPath(inPlace, inPlace);
  check(once == inPlace, "cleaning in place differs", inPlace);
  free(inPlace);
}

// The joining rules, step by step.
std::string joinModel(const char *first, const char *second) {
  if (first == nullptr || *first == '\0') return second;
  std::string buf(first);
  if (second == nullptr || *second == '\0') return buf;
  if (buf.size() > 1 && buf.ends_with("/.")) buf.pop_back();
  const char *s = second[0] == '/' ? second + 1 : second;
  if (buf.back() != '/') buf += '/';
  return buf + s;
}

void joinOnce(const char *first, const char *second, bool aliased) {
  size_t need = (first ? strlen(first) : 0) + (second ? strlen(second) : 0) + 2;
  char *buf = static_cast<char *>(malloc(need));
  check(buf != nullptr, "out of memory");
  const char *f = first;
  if (aliased) {
    memcpy(buf, first, strlen(first) + 1);
    f = buf;
  }
  std::string want = joinModel(first, second);
  errno = 0;
  concat_path(buf, f, second);
  int err = errno;
  std::string got(buf);
  free(buf);
  if (want.size() >= kBuf) {
    check(got.empty() && err == ENAMETOOLONG, "over-long join not refused", got);
    return;
  }
  check(got == want, "concat_path broke a joining rule", got + " | want " + want);
}

void joinProperties(const std::string &a, const std::string &b) {
  char *fa = dupExact(a);
  char *sb = dupExact(b);
  if (!b.empty()) joinOnce(nullptr, sb, false);
  if (!a.empty()) joinOnce(fa, nullptr, false);
  joinOnce(fa, sb, false);
  joinOnce(fa, sb, true);
  free(sb);
  free(fa);
}

// The scratch directory full_name works in: r/s, links L -> r/s,
// up -> .., abs -> <scratch>/r, loop -> loop, and a plain file f. Made
// once per process; the process stays in it.
std::string &scratch() {
  static std::string dir;
  if (!dir.empty()) return dir;
  dir = zvfuzz::makeScratch("paths-fuzz");
  check(chdir(dir.c_str()) == 0, "chdir into the scratch directory failed", dir);
  check(mkdir("r", 0755) == 0 && mkdir("r/s", 0755) == 0, "mkdir failed");
  check(symlink("r/s", "L") == 0 && symlink("..", "up") == 0 &&
            symlink((dir + "/r").c_str(), "abs") == 0 && symlink("loop", "loop") == 0,
        "symlink failed");
  int fd = open("f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  check(fd >= 0, "creating f failed");
  close(fd);
  // full_name trusts $PWD when it names "."; keep it truthful.
  setenv("PWD", dir.c_str(), 1);
  return dir;
}

void fullNameProperties(const std::string &a) {
  const std::string &dir = scratch();
  char *name = dupExact(a);
  errno = 0;
  const char *r = full_name(name);
  int err = errno;
  std::string got(r);
  free(name);

  char cwd[kBuf];
  check(getcwd(cwd, sizeof cwd) != nullptr, "getcwd failed");
  check(dir == cwd, "full_name left another working directory", cwd);

  check(got.size() < kBuf, "full_name result over 1023 characters", got);
  if (got.empty()) {
    check(err == ENAMETOOLONG, "empty full_name without ENAMETOOLONG", a);
    return;
  }
  check(got[0] == '/', "full_name result not absolute", got);
  // Clean, short of the drive prefix that cleaning can make appear (see
  // cleanProperties): "/:" stays "/:".
  if (got.size() < 2 || got[1] != ':')
    check(clean(got) == got, "full_name result not clean", got);
}

}  // namespace paths_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace paths_fuzz;
  const char *p = reinterpret_cast<const char *>(data);
  size_t na = strnlen(p, size);
  std::string a(p, na);
  std::string b;
  if (na < size) b.assign(p + na + 1, strnlen(p + na + 1, size - na - 1));
  cleanProperties(a);
  joinProperties(a, b);
  fullNameProperties(a);
  return 0;
}
