// Shared by the fault tests: small file systems that run out of room in a
// private mount namespace, other users, and installer images with a
// payload of the test's own making.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace flt {

// Runs the sh text `cmd` in a private mount namespace in which a fresh
// tmpfs mounted with `opts` lies on `mnt` (an existing directory under
// the test's TempDir; $M names it in `cmd`). Before the namespace ends,
// everything on the tmpfs is copied to `mnt`.after, so the test can look
// at it; the mount itself dies with the namespace, whatever happens to
// the test. Exit status 97: the mount failed; 98: the copy failed.
inline zvtest::RunResult onTmpfs(const std::string &mnt, const std::string &opts,
                                 const std::string &cmd, zvtest::RunOptions o = {}) {
  static const std::string script =
      "M=$1 O=$2 C=$3\n"
      "mount -t tmpfs -o \"$O\" zvfault \"$M\" || exit 97\n"
      "(eval \"$C\")\n"
      "rc=$?\n"
      "mkdir -p \"$M.after\" && cp -a \"$M/.\" \"$M.after/\" || exit 98\n"
      "exit $rc\n";
  o.setEnv["M"] = mnt;
  return zvtest::run({"unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", mnt,
                      opts, cmd},
                     o);
}

// Empty when this process can mount a tmpfs in a private mount
// namespace; otherwise why not, for GTEST_SKIP.
inline std::string cannotMount() {
  static const std::string why = [] {
    zvtest::TempDir probe;
    std::string m = probe / "m";
    mkdir(m.c_str(), 0755);
    zvtest::RunResult r = onTmpfs(m, "size=64k", "true");
    if (r.exitCode() == 0) return std::string();
    return "needs root and mount namespaces: unshare -m with a tmpfs mount gave status " +
           std::to_string(r.exitCode()) + ": " + r.err;
  }();
  return why;
}

// The unprivileged user the tests switch to, with the setpriv prefix
// that runs a program as that user.
inline constexpr int kNobody = 65534;
inline std::vector<std::string> asNobody() {
  return {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
}
// Empty when running as root with setpriv at hand.
inline std::string cannotSwitchUser() {
  if (geteuid() != 0) return "needs root to act as another user";
  if (access("/usr/bin/setpriv", X_OK) != 0) return "needs /usr/bin/setpriv";
  return "";
}

// Empty when a new pid namespace can be made (the installer then runs as
// pid 1 and its temporary directory is known in advance).
inline std::string cannotUnsharePid() {
  static const std::string why = [] {
    zvtest::RunResult r = zvtest::run({"unshare", "--pid", "--fork", "sh", "-c", "echo $$"});
    if (r.exitCode() == 0 && r.out == "1\n") return std::string();
    return "needs root and pid namespaces: unshare --pid --fork gave status " +
           std::to_string(r.exitCode()) + ": " + r.err;
  }();
  return why;
}

// Builds an installer image for `tree` with the build's image step; with
// `ballGz`, that file is embedded as the payload's gzip object instead of
// the packed tree (which must still hold an executable zv to pass the
// tree check).
inline void makeImage(const zvtest::TempDir &tmp, const std::string &tree, const std::string &out,
                      const std::string &ballGz = "") {
  std::string script = zvtest::readFile(zvtest::buildDir() + "/installer/mkimage.sh");
  if (!ballGz.empty()) {
    const std::string packStep = "\"$work/payload.kvap\" \"$work/kvapball.gz\"";
    size_t at = script.find(packStep);
    ASSERT_NE(at, std::string::npos) << "the image step no longer gzips the payload as expected";
    size_t begin = script.rfind('\n', at) + 1;
    size_t end = script.find('\n', at);
    script.replace(begin, end - begin, "cp \"$ZV_FAULT_BALL\" \"$work/kvapball.gz\"");
  }
  std::string path = tmp / "mkimage-fault.sh";
  zvtest::writeFile(path, script, 0755);
  zvtest::RunOptions o;
  o.setEnv["ZV_FAULT_BALL"] = ballGz;
  zvtest::RunResult r = zvtest::run({"sh", path, tree, out}, o);
  ASSERT_EQ(r.exitCode(), 0) << r.err;
}

// The temporary directory named by the installer's first line, or "".
inline std::string unpackDir(const std::string &err) {
  const std::string lead = "Please wait while we unpack in ";
  const std::string tail = " ...\n";
  size_t nl = err.find('\n');
  if (err.compare(0, lead.size(), lead) != 0 || nl == std::string::npos) return "";
  return err.substr(lead.size(), nl + 1 - lead.size() - tail.size());
}

inline std::string firstLine(const std::string &s) { return s.substr(0, s.find('\n') + 1); }

inline off_t fileSize(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

}  // namespace flt
