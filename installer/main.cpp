// The self-extracting installer: unpacks the unpacker and the product tree
// it carries into a private temporary directory, hands over to the
// product's own "zv" command for the installation, then cleans up and
// exits with that command's status. Each stage returns how it ended; this
// is the only place the run ends.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "installer/cleanup.h"
#include "installer/handover.h"
#include "installer/objects.h"
#include "installer/plan.h"
#include "installer/tempdir.h"
#include "installer/unpack.h"

using namespace zv::installer;

int main(int ac, char **av) {
  Run run;
  if (!beginRun(run) || !open_objects()) return 1;

  // Before anything in the environment or the working directory changes.
  PathBuf bin, cwd;
  bool printed = false;
  char *installed = findInstalled(bin, printed);
  PlanInput in;
  in.argc = ac;
  in.argv = av;
  in.display = getenv("DISPLAY") != nullptr;
  in.nolinks = getenv("ZV_NOLINKS") != nullptr;
  in.installed = installed;
  in.binPrinted = printed;
  in.bin = bin.data();
  in.cwdError = getcwd(cwd.data(), cwd.size()) ? 0 : errno;
  Plan plan;
  Outcome o = choosePlan(in, &plan);
  free(installed);
  timed(run, "plan");

  int status = 1;
  if (o == Outcome::kDone) o = makeTempDir(run);
  timed(run, "tempdir");
  if (o == Outcome::kDone) o = unpackPayload(run);
  timed(run, "unpack");
  if (o == Outcome::kDone) o = prepareTree(run, plan);
  timed(run, "links");
  if (o == Outcome::kDone) o = handOver(run, plan, &status);
  timed(run, "handover");
  status = finishRun(run, o, status);
  timed(run, "cleanup");
  writeTimings(run);
  return status;
}
