// Shared by the kvap command-line tests: run the built kvap in a
// directory on an archive, and look at what it left.
#pragma once

#include <sys/stat.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/support.h"
#include "tools/kvapwrite.h"

namespace zvtest {
// Readable failure output for tree comparisons.
inline void PrintTo(const NodeInfo &n, std::ostream *os) {
  *os << n.type << " " << std::oct << n.mode << std::dec << " \"" << n.data << "\"";
}
}  // namespace zvtest

namespace kvt {

// A fake product command first on PATH: the usage path's help request
// shows up on standard error as "zv-help:<arguments>".
inline std::string fakeZvPath(const zvtest::TempDir &dir) {
  std::string bin = dir / "fakebin";
  mkdir(bin.c_str(), 0755);
  zvtest::writeFile(bin + "/zv", "#!/bin/sh\necho \"zv-help:$*\" >&2\n", 0755);
  return bin + ":/usr/bin:/bin";
}

struct KvapCall {
  std::vector<std::string> args;               // after "kvap"
  std::map<std::string, std::string> env = {};  // set for this run
  std::vector<std::string> wrapper = {};        // program that runs kvap
};

// A wrapper under which every openat2 fails with `err` (ENOSYS: an old
// kernel; EPERM: a seccomp profile), so kvap takes its fallback; strace
// logs to `log`, where every refused call says "INJECTED".
inline std::vector<std::string> withoutOpenat2(const std::string &log,
                                               const std::string &err = "ENOSYS") {
  return {"/usr/bin/strace", "-f", "-qq", "-o", log, "-e", "trace=openat2",
          "-e", "inject=openat2:error=" + err};
}

// Runs kvap in `cwd` with `input` on a pipe as standard input. The
// variables kvap reads are unset unless the run sets them.
inline zvtest::RunResult kvap(const zvtest::TempDir &dir, const std::string &cwd,
                              const KvapCall &run, const std::string &input) {
  std::vector<std::string> argv = run.wrapper;
  argv.push_back(zvtest::binPath("kvap"));
  argv.insert(argv.end(), run.args.begin(), run.args.end());
  zvtest::RunOptions o;
  o.cwd = cwd;
  o.stdinData = input;
  o.setEnv = run.env;
  o.setEnv["PATH"] = fakeZvPath(dir);
  // The leak checker of a sanitizer build cannot run under ptrace.
  if (!run.wrapper.empty()) o.setEnv["ASAN_OPTIONS"] = "detect_leaks=0";
  for (const char *v : {"ZV_NO_KVAP_PREFIX", "_ZV_VIA_REMOTE", "_ZV_ALLOW_BAD_CRC"})
    if (!run.env.count(v)) o.unsetEnv.push_back(v);
  return zvtest::run(argv, o);
}

// A fresh empty directory under the test's directory.
inline std::string freshDir(const zvtest::TempDir &dir, const std::string &name) {
  std::string p = dir / name;
  EXPECT_EQ(mkdir(p.c_str(), 0755), 0) << p;
  return p;
}

// The tree below `root` with directory modes left out (they follow the
// umask, which the tests do not set).
inline std::map<std::string, zvtest::NodeInfo> tree(const std::string &root) {
  auto snap = zvtest::snapshot(root);
  for (auto &[path, node] : snap)
    if (node.type == 'd') node.mode = 0;
  return snap;
}

inline zvtest::NodeInfo reg(const std::string &data, mode_t mode = 0444) {
  return {'f', mode, data};
}
inline zvtest::NodeInfo dir() { return {'d', 0, ""}; }
inline zvtest::NodeInfo lnk(const std::string &target) { return {'l', 0777, target}; }

}  // namespace kvt
