// A product command linked fully statically, for the installs that run in
// a root holding nothing but the installer: it answers "bin", "pwd DIR",
// "install [-S] [-u] DEST" (copying its own tree) and "version", with no
// shell and no shared library.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// The directory of this program: its own name when it was called by a
// path, else the file the kernel started (a PATH search gives no path).
std::string here(const char *argv0) {
  std::string self = argv0;
  size_t slash = self.rfind('/');
  if (slash != std::string::npos) return self.substr(0, slash);
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.parent_path().string();
}

int install(const std::string &src, int argc, char **argv) {
  int i = 2;
  while (i < argc && argv[i][0] == '-') ++i;
  if (i + 1 != argc || argv[i][0] != '/') {
    std::fprintf(stderr, "zv: usage: zv install [-S] [-u] /DEST\n");
    return 1;
  }
  std::error_code ec;
  fs::create_directories(argv[i], ec);
  if (!ec)
    fs::copy(src, argv[i], fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    std::fprintf(stderr, "zv: install %s: %s\n", argv[i], ec.message().c_str());
    return 1;
  }
  std::fprintf(stderr, "zv: installed %s\n", argv[i]);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "bin" && argc == 2) {
    char real[PATH_MAX];
    std::string dir = here(argv[0]);
    std::printf("%s\n", realpath(dir.c_str(), real) ? real : dir.c_str());
    return 0;
  }
  if (cmd == "pwd" && argc == 3) {
    char real[PATH_MAX];
    if (!realpath(argv[2], real)) return 1;
    std::printf("%s\n", real);
    return 0;
  }
  if (cmd == "version" && argc == 2) {
    std::printf("zv static stand-in 1.0\n");
    return 0;
  }
  if (cmd == "install") {
    std::string src = here(argv[0]);
    if (src.empty()) {
      std::fprintf(stderr, "zv: install: cannot find my own directory\n");
      return 1;
    }
    return install(src, argc, argv);
  }
  std::fprintf(stderr, "zv: usage: zv bin|pwd DIR|install [-S] [-u] DEST|version\n");
  return 1;
}
