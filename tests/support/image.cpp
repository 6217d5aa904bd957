// Building installer images for tests and reading the installer's first line.
#include "tests/support/image.h"

#include <gtest/gtest.h>

#include <cctype>

namespace zvtest {

std::string imageStep() { return buildDir() + "/installer/mkimage.sh"; }

void makeImage(const std::string &tree, const std::string &out) {
  RunResult r = run({"sh", imageStep(), tree, out});
  ASSERT_EQ(r.exitCode(), 0) << r.err;
}

void makeImageWithBall(const TempDir &scratch, const std::string &tree, const std::string &out,
                       const std::string &ballGz) {
  std::string script = readFile(imageStep());
  const std::string packStep = "\"$work/payload.kvap\" \"$work/kvapball.gz\"";
  size_t at = script.find(packStep);
  ASSERT_NE(at, std::string::npos) << "the image step no longer gzips the payload as expected";
  size_t begin = script.rfind('\n', at) + 1;
  size_t end = script.find('\n', at);
  script.replace(begin, end - begin, "cp \"$ZV_FAULT_BALL\" \"$work/kvapball.gz\"");
  std::string path = scratch / "mkimage-fault.sh";
  writeFile(path, script, 0755);
  RunOptions o;
  o.setEnv["ZV_FAULT_BALL"] = ballGz;
  RunResult r = run({"sh", path, tree, out}, o);
  ASSERT_EQ(r.exitCode(), 0) << r.err;
}

std::string firstLine(const std::string &err) { return err.substr(0, err.find('\n') + 1); }

std::string unpackDir(const std::string &err) {
  const std::string lead = "Please wait while we unpack in ";
  const std::string tail = " ...\n";
  size_t nl = err.find('\n');
  if (err.compare(0, lead.size(), lead) != 0 || nl == std::string::npos) return "";
  return err.substr(lead.size(), nl + 1 - lead.size() - tail.size());
}

std::string leftLine(const std::string &tmpdir) {
  return "installer: " + tmpdir + " is left for inspection (N KiB); remove it when done.\n";
}

std::string maskKiB(const std::string &err) {
  std::string out;
  size_t i = 0;
  while (i < err.size()) {
    size_t j = i + 1;
    while (err[i] == '(' && j < err.size() && isdigit(static_cast<unsigned char>(err[j]))) j++;
    if (j > i + 1 && err.compare(j, 5, " KiB)") == 0) {
      out += "(N KiB)";
      i = j + 5;
    } else {
      out += err[i++];
    }
  }
  return out;
}

}  // namespace zvtest
