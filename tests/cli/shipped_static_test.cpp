// The shipped programs are started by the kernel alone: no interpreter, no
// shared library, no symbol version to meet, and none of the static C
// library's parts that load shared objects for user, group or host
// lookups. An installer runs a whole batch install in a root that holds
// only itself, /proc and /tmp.
#include <elf.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace fs = std::filesystem;
using zvtest::readFile;
using zvtest::TempDir;
using zvtest::writeFile;

namespace {

const char *const kShipped[] = {"kvap", "mkkvap", "mkinstaller", "installer-stub", "installer"};

// Sanitizer builds and -DZV_STATIC=OFF link the shipped programs with the
// shared C library.
bool dynamicBuild() {
#if defined(ZV_SHIPPED_DYNAMIC)
  return true;
#else
  return false;
#endif
}

// What the ELF file at `path` asks of the system that starts it.
struct ElfNeeds {
  std::string error;                 // why the file could not be read
  bool interpreter = false;          // PT_INTERP
  std::vector<std::string> needed;   // DT_NEEDED
  bool versionNeeds = false;         // DT_VERNEED
  bool symtab = false;               // a .symtab was found
  std::set<std::string> symbols;     // every name in it
};

template <typename T>
bool at(const std::string &f, size_t off, T &out) {
  if (off > f.size() || f.size() - off < sizeof(T)) return false;
  std::memcpy(&out, f.data() + off, sizeof(T));
  return true;
}

ElfNeeds readElf(const std::string &path) {
  ElfNeeds r;
  std::string f = readFile(path);
  Elf64_Ehdr eh;
  if (!at(f, 0, eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) {
    r.error = "not a 64-bit ELF file";
    return r;
  }
  std::vector<Elf64_Shdr> sh(eh.e_shnum);
  for (size_t i = 0; i < sh.size(); ++i)
    if (!at(f, eh.e_shoff + i * sizeof(Elf64_Shdr), sh[i])) {
      r.error = "section headers past the end";
      return r;
    }
  auto str = [&](size_t table, size_t off) -> std::string {
    if (table >= sh.size() || sh[table].sh_offset + off >= f.size()) return {};
    return std::string(f.c_str() + sh[table].sh_offset + off);
  };
  for (int i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    if (!at(f, eh.e_phoff + i * sizeof ph, ph)) {
      r.error = "program headers past the end";
      return r;
    }
    if (ph.p_type == PT_INTERP) r.interpreter = true;
    if (ph.p_type != PT_DYNAMIC) continue;
    // The dynamic section's string table, for the names DT_NEEDED gives.
    size_t dynstr = sh.size();
    for (size_t s = 0; s < sh.size(); ++s)
      if (sh[s].sh_type == SHT_DYNAMIC) dynstr = sh[s].sh_link;
    for (size_t off = ph.p_offset;; off += sizeof(Elf64_Dyn)) {
      Elf64_Dyn d;
      if (!at(f, off, d)) {
        r.error = "dynamic section past the end";
        return r;
      }
      if (d.d_tag == DT_NULL) break;
      if (d.d_tag == DT_NEEDED) r.needed.push_back(str(dynstr, d.d_un.d_val));
      if (d.d_tag == DT_VERNEED) r.versionNeeds = true;
    }
  }
  for (const Elf64_Shdr &s : sh) {
    if (s.sh_type != SHT_SYMTAB && s.sh_type != SHT_DYNSYM) continue;
    if (s.sh_type == SHT_SYMTAB) r.symtab = true;
    size_t strtab = s.sh_link;
    for (size_t off = s.sh_offset; off + sizeof(Elf64_Sym) <= s.sh_offset + s.sh_size; off += sizeof(Elf64_Sym)) {
      Elf64_Sym sym;
      if (!at(f, off, sym)) break;
      if (sym.st_name) r.symbols.insert(str(strtab, sym.st_name));
    }
  }
  return r;
}

TEST(ShippedPrograms, NeedNoInterpreterLibraryOrNameService) {
  if (dynamicBuild()) GTEST_SKIP() << "this build links the shipped programs dynamically";
  // A static C library loads shared objects at run time for these (the
  // name-service switch); a program that calls one is not self-contained.
  const char *const nameService[] = {"getpwnam", "getpwuid", "getpwnam_r", "getpwuid_r", "getpwent",
                                     "getgrnam", "getgrgid", "getgrnam_r", "getgrgid_r", "getgrouplist",
                                     "initgroups", "getaddrinfo", "gethostbyname", "gethostbyaddr",
                                     "getservbyname", "getnameinfo", "__nss_database_lookup2"};
  for (const char *p : kShipped) {
    SCOPED_TRACE(p);
    ElfNeeds e = readElf(zvtest::binPath(p));
    ASSERT_EQ(e.error, "");
    EXPECT_FALSE(e.interpreter) << "it asks for a dynamic loader";
    for (const std::string &n : e.needed) ADD_FAILURE() << "NEEDED " << n;
    EXPECT_FALSE(e.versionNeeds) << "it needs symbol versions of a shared library";
    ASSERT_TRUE(e.symtab) << "no symbol table to check the name-service functions in";
    for (const char *fn : nameService) EXPECT_EQ(e.symbols.count(fn), 0u) << fn << " is linked in";
  }
}

// The reader itself: a dynamically linked program of the system shows
// what the shipped ones must not have.
TEST(ShippedPrograms, ElfReaderSeesADynamicProgramsNeeds) {
  std::string prog = zvtest::binPath("shipped_static_test");
  ElfNeeds e = readElf(prog);
  ASSERT_EQ(e.error, "");
  EXPECT_TRUE(e.interpreter);
  EXPECT_FALSE(e.needed.empty());
  EXPECT_TRUE(e.versionNeeds);
  EXPECT_EQ(readElf(zvtest::sourceDir() + "/README.md").error, "not a 64-bit ELF file");
}

// Runs argv in a private mount (and pid) namespace, chrooted into `root`
// with a fresh /proc mounted there; as an ordinary user through a user
// namespace. Output goes to `log`. Returns the wait status, or sets `skip`.
int runInRoot(const std::string &root, const std::vector<std::string> &argv,
              const std::vector<std::string> &env, const std::string &log, std::string &skip) {
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) {
    skip = std::string("pipe: ") + std::strerror(errno);
    return -1;
  }
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    auto fail = [&](const char *what) {
      std::string m = std::string(what) + ": " + std::strerror(errno);
      (void)!write(pipefd[1], m.data(), m.size());
      _exit(77);
    };
    int flags = CLONE_NEWNS | CLONE_NEWPID;
    if (uid != 0) flags |= CLONE_NEWUSER;
    if (unshare(flags) != 0) fail("unshare (mount and pid namespaces)");
    if (uid != 0) {
      auto put = [&](const char *file, const std::string &text) {
        int fd = open(file, O_WRONLY | O_CLOEXEC);
        if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) fail(file);
        close(fd);
      };
      put("/proc/self/setgroups", "deny");
      put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
      put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("mount --make-rprivate /");
    pid_t init = fork();
    if (init < 0) fail("fork");
    if (init > 0) {
      int st;
      if (waitpid(init, &st, 0) != init) _exit(78);
      _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
    }
    // pid 1 of the new namespace: its /proc, then the root.
    if (mount("proc", (root + "/proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
      fail("mount proc");
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) fail("open the log");
    if (chroot(root.c_str()) != 0) fail("chroot");
    if (chdir("/") != 0) fail("chdir /");
    close(pipefd[1]);
    pid_t child = fork();
    if (child == 0) {
      dup2(out, 1);
      dup2(out, 2);
      std::vector<char *> a, e;
      for (const std::string &s : argv) a.push_back(const_cast<char *>(s.c_str()));
      for (const std::string &s : env) e.push_back(const_cast<char *>(s.c_str()));
      a.push_back(nullptr);
      e.push_back(nullptr);
      execve(a[0], a.data(), e.data());
      dprintf(out, "execve %s: %s\n", a[0], std::strerror(errno));
      _exit(127);
    }
    int st;
    if (child < 0 || waitpid(child, &st, 0) != child) _exit(126);
    _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
  }
  close(pipefd[1]);
  char buf[512];
  ssize_t n = read(pipefd[0], buf, sizeof buf);
  close(pipefd[0]);
  int st = -1;
  if (pid < 0 || waitpid(pid, &st, 0) != pid) {
    skip = "fork or wait failed";
    return -1;
  }
  if (n > 0 && WIFEXITED(st) && WEXITSTATUS(st) == 77) skip.assign(buf, static_cast<size_t>(n));
  return st;
}

// An empty root: the named programs copied in, /proc to mount on, and a
// /tmp as systems have it.
std::string emptyRoot(const TempDir &dir, const std::vector<std::pair<std::string, std::string>> &programs) {
  std::string root = dir / "root";
  fs::create_directories(root + "/proc");
  fs::create_directories(root + "/tmp");
  chmod(root.c_str(), 0755);
  chmod((root + "/tmp").c_str(), 01777);
  for (const auto &[from, name] : programs) {
    fs::copy_file(from, root + "/" + name);
    chmod((root + "/" + name).c_str(), 0755);
  }
  return root;
}

TEST(ShippedPrograms, InstallerRunsABatchInstallInAnEmptyRoot) {
  if (dynamicBuild()) GTEST_SKIP() << "this build links the shipped programs dynamically";
  TempDir t;
  // The product: a static zv and a data file.
  std::string tree = t / "tree";
  fs::create_directories(tree + "/share");
  fs::copy_file(zvtest::binPath("static_zv"), tree + "/zv");
  chmod((tree + "/zv").c_str(), 0755);
  writeFile(tree + "/share/data.txt", "product data\n", 0644);
  zvtest::RunResult pack = zvtest::run({zvtest::binPath("mkinstaller"), "-q", tree, t / "installer"});
  ASSERT_EQ(pack.exitCode(), 0) << pack.err;

  std::string root = emptyRoot(t, {{t / "installer", "installer"}});
  std::string skip;
  int st = runInRoot(root, {"/installer", "/opt/product"}, {"PATH=/bin", "TMPDIR=/tmp", "ZV_NOLINKS=1"},
                     t / "log", skip);
  if (!skip.empty()) GTEST_SKIP() << "no private root here: " << skip;
  std::string log = readFile(t / "log");
  ASSERT_TRUE(WIFEXITED(st)) << log;
  ASSERT_EQ(WEXITSTATUS(st), 0) << log;
  EXPECT_NE(log.find("zv: installed /opt/product"), std::string::npos) << log;
  EXPECT_NE(log.find("zv static stand-in 1.0"), std::string::npos) << log;
  EXPECT_NE(log.find("Installation directory: /opt/product"), std::string::npos) << log;
  EXPECT_EQ(readFile(root + "/opt/product/zv"), readFile(zvtest::binPath("static_zv")));
  EXPECT_EQ(readFile(root + "/opt/product/share/data.txt"), "product data\n");
  // The temporary directory is gone; the root holds nothing new but the install.
  EXPECT_TRUE(fs::is_empty(root + "/tmp"));
  std::set<std::string> top;
  for (const auto &e : fs::directory_iterator(root)) top.insert(e.path().filename());
  EXPECT_EQ(top, (std::set<std::string>{"installer", "opt", "proc", "tmp"}));
}

TEST(ShippedPrograms, ToolsStartInAnEmptyRoot) {
  if (dynamicBuild()) GTEST_SKIP() << "this build links the shipped programs dynamically";
  TempDir t;
  std::string root = emptyRoot(t, {{zvtest::binPath("kvap"), "kvap"},
                                   {zvtest::binPath("mkkvap"), "mkkvap"},
                                   {zvtest::binPath("mkinstaller"), "mkinstaller"}});
  for (const char *p : {"kvap", "mkkvap", "mkinstaller"}) {
    SCOPED_TRACE(p);
    std::string skip;
    int st = runInRoot(root, {std::string("/") + p, "--version"}, {}, t / "log", skip);
    if (!skip.empty()) GTEST_SKIP() << "no private root here: " << skip;
    std::string log = readFile(t / "log");
    ASSERT_TRUE(WIFEXITED(st)) << log;
    EXPECT_EQ(WEXITSTATUS(st), 0) << log;
    EXPECT_NE(log.find(ZV_VERSION), std::string::npos) << log;
  }
}

}  // namespace
