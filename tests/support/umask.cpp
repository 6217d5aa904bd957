// Every test program makes its files under umask 022, whatever the user
// running the suite has set: the fixtures get the modes the tests were
// written for (under 0077 the trees handed to the user nobody would be
// closed to it; under 0111 no program a test writes could be run). Tests
// of what a umask does set their own.
#include <sys/stat.h>

namespace {

const mode_t kSuiteUmask = [] {
  umask(022);
  return mode_t{022};
}();

}  // namespace
