// Shared test helpers: fresh directories, a program runner that never uses
// the code under test, file helpers and tree snapshots.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zvtest {

// A fresh directory per test under $TMPDIR (or /tmp). Removed on
// destruction unless the current test failed: then it is kept and its path
// printed, so the evidence can be looked at.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  // path() + "/" + rel
  std::string operator/(const std::string &rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// The build tree (ZV_BUILD_DIR, else the one this test was built in) and
// its programs (ZV_BUILD_BIN, else build/bin of it).
std::string buildDir();
std::string binDir();
// binDir() + "/" + name
std::string binPath(const std::string &name);
// Root of the source tree (ZV_SOURCE_DIR, else the one this test was
// built from).
std::string sourceDir();

struct RunOptions {
  std::string cwd;                       // empty: the test's own
  std::optional<std::string> stdinData;  // fed through a pipe
  std::string stdinFile;                 // or opened as descriptor 0
  std::map<std::string, std::string> setEnv;
  std::vector<std::string> unsetEnv;
  bool clearEnv = false;                 // start from an empty environment
  int timeoutSeconds = 60;               // the child is killed after this
};

struct RunResult {
  int status = -1;      // raw wait status
  std::string out;      // standard output
  std::string err;      // standard error
  bool exited() const;  // ended by exit, not a signal
  int exitCode() const; // -1 unless exited()
};

// Runs argv[0] (an absolute path, or looked up in PATH) with posix_spawn,
// capturing both output streams.
RunResult run(const std::vector<std::string> &argv, const RunOptions &opt = {});

// A socket named `path`, bound in a child that moved into its directory
// (the full path may be longer than a socket address takes); fails the
// current test when it cannot be made.
void makeSocket(const std::string &path);

// Whole-file helpers; they fail the current test on error.
void writeFile(const std::string &path, const std::string &data, mode_t mode = 0644);
std::string readFile(const std::string &path);

// One entry of a tree snapshot: type letter (f, d, l, o), permission bits,
// and contents (files) or target (links).
struct NodeInfo {
  char type;
  mode_t mode;
  std::string data;
  bool operator==(const NodeInfo &) const = default;
};
// Every path below root (relative, "/"-separated), never following links.
std::map<std::string, NodeInfo> snapshot(const std::string &root);

// This process's memory figures, for checks of peak resident size: a
// field of /proc/self/status in KiB ("VmHWM"), or -1; and the peak reset
// to the present size (/proc/self/clear_refs), false when it cannot be.
long statusKiB(const char *field);
bool resetPeakMemory();

}  // namespace zvtest
