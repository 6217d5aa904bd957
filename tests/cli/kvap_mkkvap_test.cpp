// mkkvap packs a tree that kvap recreates exactly; refusals name the file
// (or the prefix) and leave no output behind.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/kvap_cli.h"

namespace {

using Tree = std::map<std::string, zvtest::NodeInfo>;

// Runs mkkvap with the given arguments after the program path and waits for its result. The tests
// read the archive from r.out when no -o is passed.
zvtest::RunResult mkkvap(const std::vector<std::string> &args) {
  std::vector<std::string> argv = {zvtest::binPath("mkkvap")};
  argv.insert(argv.end(), args.begin(), args.end());
  return zvtest::run(argv);
}

// Lists the direct children of a directory. They are sorted because directory_iterator promises no
// order. Names starting with a dot are included, so a hidden temporary file would show up too.
std::vector<std::string> names(const std::string &dir) {
  std::vector<std::string> out;
  for (const auto &e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Creates the source tree used for packing: different modes, an empty file, a large one, a
// symbolic link and a hard link. src must not exist yet. The ASSERT macros need a void function,
// and a failing one returns from here, not from the calling test.
void makeTree(const std::string &src) {
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((src + "/sub").c_str(), 0755), 0);
  zvtest::writeFile(src + "/run", "#!/bin/sh\n", 0755);
  zvtest::writeFile(src + "/sub/secret", "s", 0600);
  zvtest::writeFile(src + "/empty", "", 0644);
  zvtest::writeFile(src + "/sub/big", std::string(100000, 'q'), 0640);
  // The explicit chmod makes the modes independent of the umask. Naming std::pair in the first
  // element fixes the type of the list, so the others can be plain braces; their modes are int,
  // hence the cast.
  for (auto [f, m] : {std::pair{"/run", 0755}, {"/sub/secret", 0600}, {"/empty", 0644}, {"/sub/big", 0640}})
    chmod((src + f).c_str(), static_cast<mode_t>(m));
  // The target is relative to sub and stays inside the tree, so the same text is also right in the
  // extracted copy.
  ASSERT_EQ(symlink("../run", (src + "/sub/link").c_str()), 0);
  // A second name for sub/big in another directory, so the archive has to record a link across
  // directories.
  ASSERT_EQ(link((src + "/sub/big").c_str(), (src + "/zz").c_str()), 0);
}

TEST(Mkkvap, RoundTripThroughKvap) {
  zvtest::TempDir tmp;
  std::string src = tmp / "src";
  makeTree(src);
  std::string archive = tmp / "a.kvap";
  auto p = mkkvap({"-m", "-o", archive, src});
  ASSERT_EQ(p.exitCode(), 0) << p.err;
  EXPECT_EQ(p.err, "");
  // Standard output carries the same bytes.
  auto s = mkkvap({"-m", src});
  EXPECT_EQ(s.out, zvtest::readFile(archive));

  std::string out = kvt::freshDir(tmp, "out");
  // -m is needed here because the archive was packed with -m; the two sides have to agree on the
  // variant.
  auto r = kvt::kvap(tmp, out, {{"-iqm"}}, zvtest::readFile(archive));
  ASSERT_EQ(r.exitCode(), 0) << r.err;
  auto want = kvt::tree(src);
  EXPECT_EQ(kvt::tree(out), want);
  struct stat a, b;
  ASSERT_EQ(stat((out + "/sub/big").c_str(), &a), 0);
  ASSERT_EQ(stat((out + "/zz").c_str(), &b), 0);
  // A copy of the data under zz would give an equal tree as well, so the shared inode is checked
  // separately.
  EXPECT_EQ(a.st_ino, b.st_ino);
}

// The installer's payload: the stand-in product under "zorvane/".
TEST(Mkkvap, PayloadOfProductExtracts) {
  zvtest::TempDir tmp;
  std::string product = zvtest::sourceDir() + "/product";
  // -F refuses symbolic links, so exit status 0 also shows that the product tree has none.
  auto p = mkkvap({"-m", "-p", "zorvane/", "-F", "-o", tmp / "payload", product});
  ASSERT_EQ(p.exitCode(), 0) << p.err;
  std::string out = kvt::freshDir(tmp, "out");
  auto r = kvt::kvap(tmp, out, {{"-iqm"}}, zvtest::readFile(tmp / "payload"));
  EXPECT_EQ(r.exitCode(), 0);
  EXPECT_EQ(r.err, "");
  // The prefix turns into a real directory on extraction, so the comparison starts one level down.
  EXPECT_EQ(kvt::tree(out + "/zorvane"), kvt::tree(product));
}

struct Refusal {
  const char *name;
  // Passed before the source directory, since mkkvap takes its options ahead of DIR.
  std::vector<std::string> flags;
  // Adds the offending entry next to the ordinary file a. It is a plain function pointer, so the
  // lambdas in the table cannot capture anything.
  void (*make)(const std::string &src);
  std::string reason;  // after "mkkvap: <src>/"
};

// Lets GoogleTest name the row in a failure message; it must share a namespace with Refusal to be
// found.
void PrintTo(const Refusal &c, std::ostream *os) { *os << c.name; }

class MkkvapRefusal : public ::testing::TestWithParam<Refusal> {};

// Packs the same bad tree three times: to standard output, to an OUT that does not exist, and over
// an OUT with old contents. Each run must fail, and none may publish a partial archive.
TEST_P(MkkvapRefusal, NoOutputAndOldFileKept) {
  const Refusal &c = GetParam();
  zvtest::TempDir tmp;
  std::string src = tmp / "src";
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  // A file that could be packed is present as well, so empty output shows that the archive is held
  // back as a whole, not just from the bad entry on.
  zvtest::writeFile(src + "/a", "fine");
  c.make(src);
  std::string outDir = kvt::freshDir(tmp, "o");
  std::string out = outDir + "/a.kvap";

  std::vector<std::string> args = c.flags;
  args.push_back(src);
  auto s = mkkvap(args);
  EXPECT_EQ(s.exitCode(), 1);
  EXPECT_EQ(s.err, "mkkvap: " + src + "/" + c.reason + "\n");
  EXPECT_EQ(s.out, "");

  args.insert(args.begin(), {"-o", out});
  auto r = mkkvap(args);
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.err, s.err);
  // An empty directory rules out both OUT and a temporary file left beside it.
  EXPECT_EQ(names(outDir), std::vector<std::string>{});

  // Now OUT exists: a refusal must keep its contents and still add nothing next to it.
  zvtest::writeFile(out, "old");
  r = mkkvap(args);
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(zvtest::readFile(out), "old");
  EXPECT_EQ(names(outDir), std::vector<std::string>{"a.kvap"});
}

// LongPath goes over the limit only through the prefix: 900 + 130 is at least 1030 bytes, above
// 1023, while 130 bytes alone is a legal file name. The message gives the name in the source tree,
// without the prefix. The symbolic link is refused because of -F; without that flag mkkvap packs
// links.
INSTANTIATE_TEST_SUITE_P(
    Rows, MkkvapRefusal,
    ::testing::Values(
        Refusal{"Fifo", {}, [](const std::string &s) { mkfifo((s + "/f").c_str(), 0644); },
                "f: device, fifo or socket: not carried by the format"},
        Refusal{"SymlinkInPayload", {"-F"},
                [](const std::string &s) { symlink("a", (s + "/l").c_str()); },
                "l: symbolic link refused: regular files only"},
        Refusal{"LongPath", {"-p", std::string(900, 'p')},
                [](const std::string &s) { zvtest::writeFile(s + "/" + std::string(130, 'n'), ""); },
                std::string(130, 'n') + ": path longer than 1023 bytes"}),
    [](const auto &info) { return std::string(info.param.name); });

// A prefix kvap would refuse in every path is refused before OUT or its
// temporary file exists; one it accepts unpacks below it.
TEST(Mkkvap, Prefix) {
  struct Row {
    std::string prefix;
    std::string err;     // empty: accepted
    // Relative to the extraction directory and already simplified: "./x/" ends up in x and "a//b/"
    // in a/b.
    std::string under;   // where kvap puts the tree
  };
  const std::vector<Row> rows = {
      {"/abs/", "mkkvap: -p /abs/: absolute: kvap refuses absolute entry paths\n", ""},
      {"../escape/", "mkkvap: -p ../escape/: has a \"..\" component: kvap refuses entry paths with one\n", ""},
      {"a/../b/", "mkkvap: -p a/../b/: has a \"..\" component: kvap refuses entry paths with one\n", ""},
      // kvap passes over "." and empty components.
      {"./x/", "", "x"},
      {"a//b/", "", "a/b"},
      {"zorvane/", "", "zorvane"},
  };
  for (const Row &row : rows) {
    zvtest::TempDir tmp;
    std::string src = tmp / "src";
    makeTree(src);
    std::string outDir = kvt::freshDir(tmp, "o");
    std::string out = outDir + "/a.kvap";
    // Each prefix is tried on both output routes, since the refusal must come before either has
    // received a byte.
    auto s = mkkvap({"-m", "-p", row.prefix, src});
    auto r = mkkvap({"-m", "-p", row.prefix, "-o", out, src});
    if (!row.err.empty()) {
      EXPECT_EQ(s.exitCode(), 1) << row.prefix;
      EXPECT_EQ(s.err, row.err);
      EXPECT_EQ(s.out, "") << row.prefix;
      EXPECT_EQ(r.exitCode(), 1) << row.prefix;
      EXPECT_EQ(r.err, row.err);
      EXPECT_EQ(names(outDir), std::vector<std::string>{}) << row.prefix;
      continue;
    }
    ASSERT_EQ(r.exitCode(), 0) << row.prefix << r.err;
    EXPECT_EQ(s.out, zvtest::readFile(out)) << row.prefix;
    std::string x = kvt::freshDir(tmp, "x");
    auto k = kvt::kvap(tmp, x, {{"-iqm"}}, zvtest::readFile(out));
    EXPECT_EQ(k.exitCode(), 0) << row.prefix << k.err;
    // The source tree must appear unchanged below the simplified prefix, links and modes included.
    EXPECT_EQ(kvt::tree(x + "/" + row.under), kvt::tree(src)) << row.prefix;
  }
}

// OUT is replaced by a rename: a device, FIFO, socket or directory there
// is refused before anything is written and left as it was; a symbolic
// link is replaced itself, never what it names.
TEST(Mkkvap, OutMustBeAFileOrALink) {
  struct Row {
    const char *name;
    // Device nodes need root, for example, so those rows are reported as skipped in an ordinary
    // run instead of failing.
    bool (*make)(const std::string &out);  // false: cannot be made here
    std::string why;  // after "mkkvap: <out>"; empty: written, as a regular file
  };
  const std::vector<Row> rows = {
      {"character device",
       [](const std::string &o) { return geteuid() == 0 && mknod(o.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; },
       " is a character device, not a regular file: mkkvap replaces only regular files"},
      {"block device",
       [](const std::string &o) { return geteuid() == 0 && mknod(o.c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0; },
       " is a block device, not a regular file: mkkvap replaces only regular files"},
      {"FIFO", [](const std::string &o) { return mkfifo(o.c_str(), 0644) == 0; },
       " is a FIFO, not a regular file: mkkvap replaces only regular files"},
      {"socket",
       [](const std::string &o) {
         int s = socket(AF_UNIX, SOCK_STREAM, 0);
         struct sockaddr_un a;
         // Clearing the whole address leaves a terminator after the path copied in below.
         memset(&a, 0, sizeof a);
         a.sun_family = AF_UNIX;
         // The path must be shorter than sun_path so that one zero byte remains behind it.
         if (s < 0 || o.size() >= sizeof a.sun_path) return false;
         memcpy(a.sun_path, o.data(), o.size());
         bool ok = bind(s, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0;
         // bind has already created the node on disk, and closing the descriptor does not remove
         // it, so the path stays behind as a socket without a listener.
         close(s);
         return ok;
       },
       " is a socket, not a regular file: mkkvap replaces only regular files"},
      {"directory", [](const std::string &o) { return mkdir(o.c_str(), 0755) == 0; },
       " is a directory: name the archive file to write"},
      {"regular file", [](const std::string &o) { return zvtest::writeFile(o, "old"), true; }, ""},
      {"link to a file", [](const std::string &o) { return symlink("kept", o.c_str()) == 0; }, ""},
      {"missing", [](const std::string &) { return true; }, ""},
  };
  for (const Row &row : rows) {
    zvtest::TempDir tmp;
    std::string src = tmp / "src";
    makeTree(src);
    std::string outDir = kvt::freshDir(tmp, "o");
    std::string out = outDir + "/a.kvap";
    // Serves as the link's target in one row and as an uninvolved neighbour in the others; it must
    // stay the same in all of them.
    zvtest::writeFile(outDir + "/kept", "kept");
    if (!row.make(out)) {
      std::printf("skipped %s: cannot be made here\n", row.name);
      continue;
    }
    // Taken after the row has put its object at OUT, so the later comparison covers that object
    // and everything beside it.
    auto before = zvtest::snapshot(outDir);
    auto r = mkkvap({"-m", "-o", out, src});
    if (!row.why.empty()) {
      EXPECT_EQ(r.exitCode(), 1) << row.name;
      EXPECT_EQ(r.err, "mkkvap: " + out + row.why + "\n") << row.name;
      EXPECT_EQ(zvtest::snapshot(outDir), before) << row.name;  // nothing written beside it either
      continue;
    }
    ASSERT_EQ(r.exitCode(), 0) << row.name << r.err;
    auto after = zvtest::snapshot(outDir);
    // In the link row this proves that the link itself was replaced: a link still in place would
    // not have the type of a regular file.
    EXPECT_EQ(after["a.kvap"].type, 'f') << row.name;
    EXPECT_EQ(after["kept"], (zvtest::NodeInfo{'f', 0644, "kept"})) << row.name;
    // Just a.kvap and kept: the temporary file has been renamed away.
    EXPECT_EQ(after.size(), 2u) << row.name;
    EXPECT_EQ(zvtest::readFile(out), mkkvap({"-m", src}).out) << row.name;
  }
}

#ifndef ZV_VERSION
// Used when the build defines no version. It has to be a string literal, because the Version test
// joins it with the literals on either side.
#define ZV_VERSION "unknown"
#endif

TEST(Mkkvap, Version) {
  auto r = mkkvap({"--version"});
  EXPECT_EQ(r.exitCode(), 0);
  EXPECT_EQ(r.out, "mkkvap " ZV_VERSION "\n");
  EXPECT_EQ(r.err, "");
}

// Every mistake names itself, then the usage; status 1.
TEST(Mkkvap, UsageErrorsSayWhatWasWrong) {
  const std::string usage =
      "usage: mkkvap [-m] [-p PREFIX] [-F] [-o OUT] DIR\n"
      "       mkkvap --help | --version\n"
      "Try 'mkkvap --help' for the options.\n";
  // Each row pairs the arguments with the one complaint expected. The last row shows that
  // --version is recognised only as the first argument; after -m it is an unknown option.
  const struct {
    std::vector<std::string> args;
    std::string what;
  } rows[] = {
      {{}, "DIR missing: name the directory to pack"},
      {{"-x", "dir"}, "unknown option -x"},
      {{"a", "b"}, "2 operands: mkkvap packs one DIR"},
      {{"dir", "-m"}, "-m after DIR: options come before it"},
      {{"-o"}, "-o needs an OUT file"},
      {{"-p"}, "-p needs a PREFIX"},
      {{"--version", "dir"}, "--version takes no argument"},
      {{"--help", "dir"}, "--help takes no argument"},
      {{"-m", "--version"}, "unknown option --version"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    auto r = mkkvap(row.args);
    EXPECT_EQ(r.exitCode(), 1);
    // The complaint comes first and the full usage text after it, with nothing in between or
    // behind.
    EXPECT_EQ(r.err, "mkkvap: " + row.what + "\n" + usage);
    EXPECT_EQ(r.out, "");
  }
}

// mkkvap is shipped like kvap: it needs no library kvap does not need.
TEST(Mkkvap, NeedsNoLibraryBeyondTheOtherShippedPrograms) {
  // Reduces ldd's listing to the sorted first words of its lines. The load addresses further along
  // a line can differ from run to run and would spoil a comparison.
  auto libs = [](const std::string &prog) {
    zvtest::RunResult r = zvtest::run({"/usr/bin/ldd", zvtest::binPath(prog)});
    std::vector<std::string> out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string name;
      words >> name;
      // The kernel's and the loader's, named by path or not at all.
      if (name.rfind("linux-vdso", 0) == 0 || name.find("ld-linux") != std::string::npos) continue;
      out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  if (access("/usr/bin/ldd", X_OK) != 0) GTEST_SKIP() << "no ldd";
  const std::vector<std::string> kvap = libs("kvap");
  for (const char *prog : {"mkkvap", "mkinstaller"}) {
    SCOPED_TRACE(prog);
    // Equality is stricter than a subset: a program that needs fewer libraries than kvap fails
    // here too.
    EXPECT_EQ(libs(prog), kvap);
  }
}

// --help names every option with its meaning, on standard output, status 0.
TEST(Mkkvap, HelpNamesEveryOption) {
  auto r = mkkvap({"--help"});
  EXPECT_EQ(r.exitCode(), 0);
  EXPECT_EQ(r.err, "");
  for (const char *opt : {"-m", "-p PREFIX", "-F", "-o OUT", "--help", "--version"}) {
    SCOPED_TRACE(opt);
    // "  OPTION  meaning" on a line of its own.
    size_t at = r.out.find(std::string("\n  ") + opt + " ");
    ASSERT_NE(at, std::string::npos) << r.out;
    size_t end = r.out.find('\n', at + 1);
    // at is the position of the newline, so the option text starts three characters later and the
    // line runs up to the next newline.
    std::string line = r.out.substr(at + 3, end - at - 3);
    // At least two spaces must separate the option from its meaning. For -m, which is 2 long, the
    // meaning can start at index 4 at the earliest.
    EXPECT_GT(line.find_first_not_of(' ', strlen(opt)), strlen(opt) + 1) << line;
    // Also covers a line with nothing after the option, where the search above returns npos and so
    // passes. For -m the line must have at least 13 characters.
    EXPECT_GT(line.size(), strlen(opt) + 10) << "no meaning: " << line;
  }
}

}  // namespace
