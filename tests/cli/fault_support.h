// Shared by the fault tests: small file systems that run out of room in a
// private mount namespace, other users and pid namespaces. Installer images
// with a payload of the test's own making are in tests/support/image.h.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/image.h"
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

// Size of the file at `path`, or -1 when it cannot be stat'ed.
inline off_t fileSize(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

}  // namespace flt
