// walkdir, walkdir_order, listDir and listDirPath on real trees.
//
// The test program defines its own lstat, which the library's calls bind
// to: it forwards to the system and, while a test asks for it, records
// each path examined or makes one directory look changed on every look.
// That shows which entries the link-count rule leaves unexamined.
#include "utils/dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.h"
#include "tests/support/child.h"
#include "utils/lines.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> *g_lstatLog = nullptr;  // paths examined, when set
std::string g_restless;                          // looks changed at every lstat
long g_restlessLooks = 0;

}  // namespace

extern "C" int lstat(const char *__restrict path, struct stat *__restrict st) noexcept {
  int rc = fstatat(AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW);
  if (g_lstatLog != nullptr) g_lstatLog->push_back(path);
  if (rc == 0 && !g_restless.empty() && g_restless == path) {
    ++g_restlessLooks;
    st->st_mtim.tv_nsec = g_restlessLooks % 1000000000;
  }
  return rc;
}

namespace {

using zvtest::ChildResult;
using zvtest::exitStatus;
using zvtest::runInChild;
using zvtest::TempDir;

// Builds a tree from a list of entries: "d/" a directory, "l->target" a
// symbolic link, anything else an empty file.
void build(const std::string &root, const std::vector<std::string> &entries) {
  for (const std::string &e : entries) {
    auto arrow = e.find("->");
    if (arrow != std::string::npos) {
      fs::create_symlink(e.substr(arrow + 2), root + "/" + e.substr(0, arrow));
    } else if (e.back() == '/') {
      fs::create_directories(root + "/" + e);
    } else {
      zvtest::writeFile(root + "/" + e, "");
    }
  }
}

// One callback call: the path relative to the walk's root and the kind
// the record showed: 'd', 'f', 'l', or '0' for a record with st_mode 0.
struct Visit {
  std::string path;
  char kind;
  bool operator==(const Visit &) const = default;
};

std::ostream &operator<<(std::ostream &o, const Visit &v) { return o << v.path << ":" << v.kind; }

struct Recorder {
  std::string root;
  std::vector<Visit> visits;
  std::map<std::string, int> results;  // relative path -> what to return
};

int record(const char *path, struct stat *st, void *data) {
  auto *r = static_cast<Recorder *>(data);
  std::string rel = path;
  rel = rel == r->root ? "." : rel.substr(r->root.size() + 1);
  char kind = st->st_mode == 0 ? '0'
              : S_ISDIR(st->st_mode) ? 'd'
              : S_ISLNK(st->st_mode) ? 'l'
              : S_ISREG(st->st_mode) ? 'f'
                                     : '?';
  r->visits.push_back({rel, kind});
  auto it = r->results.find(rel);
  return it == r->results.end() ? 0 : it->second;
}

std::vector<std::string> paths(const std::vector<Visit> &v) {
  std::vector<std::string> out;
  for (const Visit &x : v) out.push_back(x.path);
  return out;
}

TEST(WalkdirOrder, Table) {
  struct Row {
    std::vector<const char *> in, out;
  } rows[] = {
      {{"b.txt", "SCCS", "a", "a.c"}, {"SCCS", "a", "a.c", "b.txt"}},
      {{"z", "a.b", "SCCS.x", "SCCSa", "A", ".hidden"}, {"A", "SCCSa", "z", ".hidden", "SCCS.x", "a.b"}},
      {{"sccs", "SCCS", "Makefile"}, {"SCCS", "Makefile", "sccs"}},
      {{"x..", "x.", "x"}, {"x", "x.", "x.."}},
  };
  for (const Row &r : rows) {
    char **lines = nullptr;
    for (const char *s : r.in) lines = addLine(lines, const_cast<char *>(s));
    sortLines(lines, walkdir_order);
    std::vector<std::string> got;
    for (int i = 1; i <= nLines(lines); ++i) got.push_back(lines[i]);
    freeLines(lines, nullptr);
    EXPECT_EQ(got, std::vector<std::string>(r.out.begin(), r.out.end())) << r.in[0];
  }
}

// A directory's own entries all come before any of its subdirectories'.
TEST(Walkdir, OrderOfCalls) {
  TempDir t;
  build(t.path(), {"SCCS/", "SCCS/s.x", "a/", "a/in", "a.c", "b.txt"});
  Recorder r{t.path(), {}, {}};
  ASSERT_EQ(walkdir(t.path().c_str(), record, &r), 0);
  EXPECT_EQ(paths(r.visits),
            (std::vector<std::string>{".", "SCCS", "a", "a.c", "b.txt", "SCCS/s.x", "a/in"}));
}

TEST(Walkdir, CallbackResults) {
  const std::vector<std::string> tree = {"d1/", "d1/sub/", "d1/sub/z", "d1/x", "d1/y",
                                         "d2/", "d2/w",     "f"};
  const std::vector<std::string> all = {".",      "d1",   "d2",   "f",       "d1/sub",
                                        "d1/x",   "d1/y", "d1/sub/z", "d2/w"};
  struct Row {
    const char *what;
    std::map<std::string, int> results;
    std::vector<std::string> visits;
    int rc;
  } rows[] = {
      {"all 0", {}, all, 0},
      {"-1 for a directory: not entered, siblings are",
       {{"d1", -1}},
       {".", "d1", "d2", "f", "d2/w"},
       0},
      {"-2: rest of the directory and its subdirectories skipped",
       {{"d1/x", -2}},
       {".", "d1", "d2", "f", "d1/sub", "d1/x", "d2/w"},
       0},
      {"5 deep in the tree stops everything", {{"d1/sub/z", 5}}, {all.begin(), all.end() - 1}, 5},
      {"other negative value stops everything", {{"d1/x", -7}}, {".", "d1", "d2", "f", "d1/sub", "d1/x"}, -7},
      {"-1 for the start", {{".", -1}}, {"."}, 0},
      {"-2 for the start is 0", {{".", -2}}, all, 0},
      {"-7 for the start is 0", {{".", -7}}, all, 0},
      {"3 for the start", {{".", 3}}, {"."}, 3},
      {"-1 for a file changes nothing", {{"f", -1}}, all, 0},
  };
  TempDir t;
  build(t.path(), tree);
  for (const Row &row : rows) {
    Recorder r{t.path(), {}, row.results};
    EXPECT_EQ(walkdir(t.path().c_str(), record, &r), row.rc) << row.what;
    EXPECT_EQ(paths(r.visits), row.visits) << row.what;
  }
}

// Once the link count shows no subdirectory is left, entries are passed on
// unexamined; a link to a directory is a link and is not entered.
TEST(Walkdir, LinkCountRule) {
  {
    TempDir probe;
    fs::create_directory(probe / "d");
    struct stat st;
    ASSERT_EQ(::stat(probe.path().c_str(), &st), 0);
    if (st.st_nlink != 3) GTEST_SKIP() << "this file system does not count subdirectories in st_nlink";
  }
  struct Row {
    const char *what;
    std::vector<std::string> tree;
    std::vector<Visit> visits;
  } rows[] = {
      {"leaf directory: nothing examined",
       {"f1", "f2.txt", "g"},
       {{".", 'd'}, {"f1", '0'}, {"g", '0'}, {"f2.txt", '0'}}},
      {"after the only subdirectory",
       {"b/", "b/in", "a->b", "c.txt", "z"},
       {{".", 'd'}, {"a", 'l'}, {"b", 'd'}, {"z", '0'}, {"c.txt", '0'}, {"b/in", '0'}}},
      {"two subdirectories, the second found late",
       {"m/", "n.d/", "q", "r.txt"},
       {{".", 'd'}, {"m", 'd'}, {"q", 'f'}, {"n.d", 'd'}, {"r.txt", '0'}}},
  };
  for (const Row &row : rows) {
    TempDir t;
    build(t.path(), row.tree);
    Recorder r{t.path(), {}, {}};
    std::vector<std::string> log;
    g_lstatLog = &log;
    int rc = walkdir(t.path().c_str(), record, &r);
    g_lstatLog = nullptr;
    EXPECT_EQ(rc, 0) << row.what;
    EXPECT_EQ(r.visits, row.visits) << row.what;
    // Every entry reported unexamined was indeed never looked at.
    for (const Visit &v : row.visits) {
      if (v.kind != '0') continue;
      for (const std::string &p : log) EXPECT_NE(p, t / v.path) << row.what;
    }
  }
}

// walkdir_level trusts the link count it is given; a count that promised
// subdirectories never found is fatal unless it covers every entry.
TEST(WalkdirLevel, LinkCountCheck) {
  struct Row {
    nlink_t nlink;
    int status;
    const char *err;  // %s: the directory
  } rows[] = {
      {5, exitStatus(1), "walkdir() hit unexpected condition:\n\tdir=%s (links=4 files=4 dirs=1)\n"},
      {4, exitStatus(1), "walkdir() hit unexpected condition:\n\tdir=%s (links=3 files=4 dirs=1)\n"},
      {6, 0, ""},  // every entry counted, as some file systems do
      {3, 0, ""},  // the usual count
      {1, 0, ""},  // no count kept at all
  };
  TempDir t;
  build(t.path(), {"sub/", "a", "b", "c"});
  for (const Row &row : rows) {
    ChildResult res = runInChild([&] {
      char path[WALKDIR_PATH_MAX];
      std::snprintf(path, sizeof path, "%s", t.path().c_str());
      struct stat st;
      if (lstat(path, &st) != 0) return std::string("lstat failed");
      st.st_nlink = row.nlink;
      Recorder r{t.path(), {}, {}};
      int rc = walkdir_level(path, &st, record, &r);
      return rc == 0 && r.visits.size() == 4 ? std::string()
                                              : "rc " + std::to_string(rc) + ", " +
                                                    std::to_string(r.visits.size()) + " visits";
    });
    char want[2048];
    std::snprintf(want, sizeof want, row.err, t.path().c_str());
    EXPECT_EQ(res.status, row.status) << row.nlink;
    EXPECT_EQ(res.err, want) << row.nlink;
    EXPECT_EQ(res.report, "") << row.nlink;
  }
}

TEST(Walkdir, MissingStart) {
  TempDir t;
  std::string p = t / "nothing";
  Recorder r{p, {}, {}};
  testing::internal::CaptureStderr();
  int rc = walkdir(p.c_str(), record, &r);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "utils/dirs:42: " + p + ": No such file or directory\n");
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(r.visits.empty());
}

// A path buffer of 1024 bytes: a path of 1023 characters is walked, one
// more is refused with a report and never handed to the callback cut.
TEST(Walkdir, PathBufferBoundary) {
  TempDir t;
  // A directory whose path is exactly 1020 characters long.
  std::string dir = t.path();
  while (dir.size() < 1020) {
    size_t add = std::min<size_t>(200, 1020 - dir.size() - 1);
    dir += '/';
    dir.append(add, 'n');
  }
  ASSERT_EQ(dir.size(), 1020u);
  fs::create_directories(dir);
  zvtest::writeFile(dir + "/ab", "");   // 1023 characters: fits
  zvtest::writeFile(dir + "/abc", "");  // 1024: does not
  Recorder r{t.path(), {}, {}};
  testing::internal::CaptureStderr();
  int rc = walkdir(t.path().c_str(), record, &r);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(err, "utils/dirs:95: " + dir + ": File name too long\n");
  ASSERT_FALSE(r.visits.empty());
  EXPECT_EQ(t / r.visits.back().path, dir + "/ab");
  for (const Visit &v : r.visits) EXPECT_LT((t / v.path).size(), 1024u);

  std::string tooLong = dir + "/abc";
  testing::internal::CaptureStderr();
  EXPECT_EQ(walkdir(tooLong.c_str(), record, &r), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "utils/dirs:42: " + tooLong + ": File name too long\n");
}

TEST(ListDirPath, Table) {
  TempDir t;
  build(t.path(), {"full/", "full/b", "full/a.x", "full/.dot", "full/c/", "empty/", "file"});
  struct Row {
    std::string path;
    bool null;
    std::vector<std::string> names;
    std::string err;
  } rows[] = {
      {t / "full", false, {".dot", "a.x", "b", "c"}, ""},
      {t / "empty", false, {}, ""},
      {t / "missing", true, {}, ""},
      {t / "file", true, {}, "utils/dirs:190: " + (t / "file") + ": Not a directory\n"},
      {t / "file/x", true, {}, "utils/dirs:174: " + (t / "file/x") + ": Not a directory\n"},
  };
  for (const Row &r : rows) {
    testing::internal::CaptureStderr();
    char **names = listDirPath(r.path.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), r.err) << r.path;
    EXPECT_EQ(names == nullptr, r.null) << r.path;
    std::vector<std::string> got;
    for (int i = 1; i <= nLines(names); ++i) got.push_back(names[i]);
    freeLines(names, free);
    EXPECT_EQ(got, r.names) << r.path;
  }
}

// A record taken before the directory changed: listed again, record renewed.
TEST(ListDir, StaleRecordIsRenewed) {
  TempDir t;
  build(t.path(), {"d/", "d/old"});
  std::string d = t / "d";
  struct stat before, now;
  ASSERT_EQ(lstat(d.c_str(), &before), 0);
  zvtest::writeFile(d + "/new", "");
  ASSERT_EQ(lstat(d.c_str(), &now), 0);
  ASSERT_FALSE(now.st_mtim.tv_sec == before.st_mtim.tv_sec && now.st_mtim.tv_nsec == before.st_mtim.tv_nsec &&
               now.st_size == before.st_size)
      << "the file system did not record the change";
  struct stat st = before;
  char **names = listDir(d.c_str(), &st);
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(nLines(names), 2);
  EXPECT_STREQ(names[1], "new");
  EXPECT_STREQ(names[2], "old");
  freeLines(names, free);
  EXPECT_EQ(st.st_mtim.tv_nsec, now.st_mtim.tv_nsec);
  EXPECT_EQ(st.st_ino, now.st_ino);
  EXPECT_EQ(st.st_size, now.st_size);
}

// A directory that looks changed at every reading is given up on.
TEST(ListDir, RestlessDirectoryFailsAfterBound) {
  TempDir t;
  build(t.path(), {"d/", "d/x"});
  std::string d = t / "d";
  g_restless = d;
  g_restlessLooks = 0;
  testing::internal::CaptureStderr();
  char **names = listDirPath(d.c_str());
  std::string err = testing::internal::GetCapturedStderr();
  long looks = g_restlessLooks;
  g_restless.clear();
  EXPECT_EQ(names, nullptr);
  freeLines(names, free);
  EXPECT_EQ(err, "utils/dirs:214: " + d + ": Resource temporarily unavailable\n");
  EXPECT_EQ(looks, 101);  // listDirPath's own look, then one per reading
}

}  // namespace
