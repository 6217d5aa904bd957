// The link list's rule, one table run two ways: the installer applying a
// row's list in a real directory holding the row's payload, and the
// packer's tree check judging the same list in a tree of the same
// payload. The installer's links are the truth; the check must flag
// exactly the lines that do not become their links as written, so that
// "approved" means "every line made".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "installer/linklist.h"
#include "tests/support/support.h"
#include "tools/treecheck.h"

namespace {

namespace fs = std::filesystem;

using Links = std::map<std::string, std::string>;  // link path below zorvane/ -> its target

struct Row {
  const char *name;
  std::string list;
  Links made;                // what the installer makes
  std::set<unsigned> flagged;  // the lines the check refuses
  bool asWritten;            // every line of the list became its link as written
};

// Every row's payload: zv, lib/f, sub/x and the list itself.
void makePayload(const std::string &top, const std::string &list) {
  fs::create_directories(top + "/lib");
  fs::create_directories(top + "/sub");
  for (const char *d : {"", "/lib", "/sub"}) ASSERT_EQ(chmod((top + d).c_str(), 0755), 0);
  zvtest::writeFile(top + "/zv", "#!/bin/sh\n", 0755);
  zvtest::writeFile(top + "/lib/f", "f", 0644);
  zvtest::writeFile(top + "/sub/x", "x", 0644);
  zvtest::writeFile(top + "/symlinks", list, 0644);
  for (auto [f, m] : {std::pair{"/zv", 0755}, {"/lib/f", 0644}, {"/sub/x", 0644}, {"/symlinks", 0644}})
    ASSERT_EQ(chmod((top + f).c_str(), static_cast<mode_t>(m)), 0);
}

// The symbolic links below `top`, by path.
Links linksBelow(const std::string &top) {
  Links out;
  for (const auto &e : fs::recursive_directory_iterator(top)) {
    if (!e.is_symlink()) continue;
    out[e.path().lexically_relative(top).string()] = fs::read_symlink(e.path()).string();
  }
  return out;
}

std::string shownLinks(const Links &l) {
  std::string s;
  for (const auto &[path, target] : l) s += path + " -> " + target + "\n";
  return s;
}

std::string shownLines(const std::set<unsigned> &lines) {
  std::string s;
  for (unsigned n : lines) s += std::to_string(n) + " ";
  return s;
}

// The row's list applied as the installer applies it.
Links installed(const zvtest::TempDir &tmp, const std::string &list) {
  const std::string top = tmp / "install/zorvane";
  makePayload(top, list);
  int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  zv::linklist::applyLinkList(fd);
  close(fd);
  return linksBelow(top);
}

// The lines of the row's list that the check refuses.
std::set<unsigned> checked(const zvtest::TempDir &tmp, const std::string &list, std::string *all) {
  const std::string tree = tmp / "tree";
  makePayload(tree, list);
  payload::TreeReport r;
  std::string err;
  EXPECT_TRUE(payload::checkPayloadTree(tree, "zorvane/", false, nullptr, &r, &err)) << err;
  std::set<unsigned> lines;
  for (const payload::Problem &p : r.problems) {
    *all += p.path + ": " + p.reason + "\n";
    if (p.path.starts_with("symlinks:")) lines.insert(static_cast<unsigned>(std::stoul(p.path.substr(9))));
  }
  return lines;
}

TEST(LinkListRule, InstallerAndCheckAgree) {
  const std::string n255(255, 'n'), n256(256, 'n');
  // Lines of 2046, 2047 and 2048 bytes before their newline, each naming
  // lib/g: the installer reads a piece of at most 2047 bytes.
  auto ofLength = [](size_t bytes) { return std::string(bytes - 6, 't') + "|lib/g"; };
  const std::vector<Row> rows = {
      {"plain lines", "f|lib/g\nsub|top\n", {{"lib/g", "f"}, {"top", "sub"}}, {}, true},
      {"a name taken by an earlier line", "sub|gnu\n/etc|gnu\n", {{"gnu", "sub"}}, {2}, false},
      {"a link name of 255 bytes", "t|lib/" + n255 + "\n", {{"lib/" + n255, "t"}}, {}, true},
      {"a link name of 256 bytes", "t|lib/" + n256 + "\nf|lib/g\n", {{"lib/g", "f"}}, {1}, false},
      {"a line of 2046 bytes", ofLength(2046) + "\n", {{"lib/g", std::string(2040, 't')}}, {}, true},
      // Read in one piece without its newline; the newline alone is then
      // a line without "|", which ends the list.
      {"a line of 2047 bytes", ofLength(2047) + "\nf|lib/h\n", {{"lib/g", std::string(2041, 't')}}, {1}, false},
      // The first piece ends in "lib/", which names nothing; "g" ends the list.
      {"a line of 2048 bytes", ofLength(2048) + "\nf|lib/h\n", {}, {1}, false},
      {"a NUL byte", std::string("a|lib/g\0x\nf|lib/h\n", 18), {{"lib/g", "a"}, {"lib/h", "f"}}, {1}, false},
      {"CRLF", "f|lib/g\r\nf|lib/h\r\n", {{"lib/g", "f"}, {"lib/h", "f"}}, {}, true},
      {"a carriage return inside the target", "f\r|lib/g\n", {{"lib/g", "f\r"}}, {}, true},
      {"a line without \"|\" in the middle", "f|lib/g\njunk\nf|lib/h\n", {{"lib/g", "f"}}, {2}, false},
      {"a line without \"|\" at the end", "f|lib/g\njunk\n", {{"lib/g", "f"}}, {2}, false},
      {"a blank last line", "f|lib/g\n\n", {{"lib/g", "f"}}, {}, true},
      {"a path through an earlier line's link", "lib|l\nf|l/x\n", {{"l", "lib"}}, {2}, false},
      {"./a", "f|./a\n", {{"a", "f"}}, {}, true},
      {"a/./b", "f|lib/./b\n", {{"lib/b", "f"}}, {}, true},
      {"a//b", "f|lib//b\n", {{"lib/b", "f"}}, {}, true},
      {"an absolute path", "/etc|/x\nf|lib/g\n", {{"lib/g", "f"}}, {1}, false},
      {"a \"..\" in the path", "f|lib/../g\n", {}, {1}, false},
      {"a name the payload has", "x|lib/f\nx|sub\n", {}, {1, 2}, false},
      {"a directory not in the payload", "f|nodir/x\nf|lib/f/x\n", {}, {1, 2}, false},
      {"an empty target", "|lib/g\n", {}, {1}, false},
      {"no name at the end", "f|lib/\nf|sub/.\n", {}, {1, 2}, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    zvtest::TempDir tmp;
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    EXPECT_EQ(shownLinks(installed(tmp, row.list)), shownLinks(row.made));
    std::string said;
    std::set<unsigned> flagged = checked(tmp, row.list, &said);
    EXPECT_EQ(shownLines(flagged), shownLines(row.flagged)) << said;
    // The same answer: approved exactly when the install makes every line.
    EXPECT_EQ(flagged.empty(), row.asWritten);
  }
}

}  // namespace
