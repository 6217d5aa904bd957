// Running part of a test in a forked child, for code that changes
// descriptors 0 to 2, the working directory, the umask, the environment or
// the user id, starts children, or exits: the test process itself must stay
// as it was.
//
// Three forms, by what the body reports:
//  - runInChild: the body returns its verdict (empty when its checks held);
//    the child's standard error is captured so messages can be compared
//    whole, and the raw wait status is kept.
//  - verdictInChild: the same verdict, with a line added when the child did
//    not exit 0; standard error is left alone.
//  - inChild: gtest's checks work in the body (failures print at once and
//    make the child exit 1); afterwards descriptors 0 to 99 must be as they
//    were and no child of the body may be left, not even an unreaped one.
#pragma once

#include <set>
#include <sstream>
#include <string>
#include <functional>

namespace zvtest {

struct ChildResult {
  int status = -1;     // raw wait status
  std::string err;     // what the child wrote to descriptor 2
  std::string report;  // what the body returned: empty when its checks held
};

// Runs `body` in a child whose descriptor 2 is a pipe to the caller. The
// child exits 0 after the body returns; a body that exits or dies shows in
// `status`.
ChildResult runInChild(const std::function<std::string()> &body);

// Runs `body` in a child and returns what it reported: the empty string
// when every check held. A child that dies or exits on its own is reported
// with its wait status.
std::string verdictInChild(const std::function<std::string()> &body);

// Runs `body` in a child with gtest's checks and the descriptor and
// leftover-child checks described above; the child is killed by SIGALRM
// after `timeoutSeconds`. Fails the current test when the child fails.
void inChild(const std::function<void()> &body, int timeoutSeconds = 60);

// The raw wait status of a child that called exit(code).
constexpr int exitStatus(int code) { return code << 8; }

// Drops to the unprivileged user "nobody" (65534), so that permission
// checks apply; false if that is not possible. For use in a child only.
bool dropToNobody();

// Why a test cannot run a part of itself as nobody in `path`: "" when it
// can (the test runs as root, and nobody can search every directory down
// to `path`), else the reason, for GTEST_SKIP. A clone or TMPDIR under a
// private (0700) directory is out of nobody's reach.
std::string whyNotAsNobody(const std::string &path);

// One line per open descriptor below 100: number, file identity, status
// flags and close-on-exec flag. Equal tables mean the same descriptors
// refer to the same open files in the same way.
std::string fdTable();

// True when the calling process has no child at all, reaped or not.
bool noChildLeft();

// Failed checks of the current test so far. A forked child starts with the
// parent's count, so it judges itself by what it adds.
int failedParts();

// What `fn` and the programs it starts write on descriptor `fd` (1 or 2).
// The descriptor is put back afterwards.
std::string capture(int fd, const std::function<void()> &fn);

// Standard output and standard error of `fn` together.
struct Output {
  std::string out, err;
};
Output captureBoth(const std::function<void()> &fn);

// Descriptor numbers below `below` in an "ls -l /proc/self/fd" listing,
// leaving out the one ls opened itself to read that directory.
std::set<int> listedFds(const std::string &listing, int below = 1 << 30);

}  // namespace zvtest

// Appends a line to the verdict `out` when `a == b` does not hold; for
// bodies run by runInChild or verdictInChild, where gtest's checks would
// not reach the parent.
#define CHILD_CHECK_EQ(out, a, b)                                          \
  do {                                                                     \
    const auto &cc_a_ = (a);                                               \
    const auto &cc_b_ = (b);                                               \
    if (!(cc_a_ == cc_b_)) {                                               \
      std::ostringstream cc_o_;                                            \
      cc_o_ << __FILE__ << ":" << __LINE__ << ": " #a " == " #b ": got "   \
            << cc_a_ << ", want " << cc_b_ << "\n";                        \
      (out) += cc_o_.str();                                                \
    }                                                                      \
  } while (0)
