// What the stages share: the stop signal's flag and the run's start.
#include "installer/run.h"

#include "utils/internal/clock.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zv::installer {

volatile sig_atomic_t g_caught = 0;

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

void onSignal(int sig) {
  if (!g_caught) g_caught = sig;
}

}  // namespace

bool toldDescriptors(int err) noexcept {
  if (err == ENFILE) {
    fputs("installer: the system has too many files open; close some programs and run the installer again.\n",
          stderr);
    return true;
  }
  if (err != EMFILE) return false;
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    fprintf(stderr,
            "installer: this process may open only %llu files (ulimit -n); raise the limit and run the "
            "installer again.\n",
            static_cast<unsigned long long>(rl.rlim_cur));
  else
    fputs("installer: this process may open no more files (ulimit -n); raise the limit and run the "
          "installer again.\n",
          stderr);
  return true;
}

Outcome afterFailure(int err) noexcept {
  if (g_caught) return Outcome::kInterrupted;
  return toldDescriptors(err) ? Outcome::kFailed : Outcome::kLeft;
}

void catchSignals(bool restart) noexcept {
  for (int sig : kStopSignals) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = restart ? SA_RESTART : 0;
    (void)sigaction(sig, &sa, nullptr);
  }
}


namespace {

void ignorePipe(int) {}

}  // namespace

bool beginRun(Run &run) noexcept {
  run.mark = zv::now();
  run.pid = static_cast<unsigned>(getpid());
  // A closed standard descriptor would be taken by the first file opened,
  // and handed to kvap or zv as their input or output.
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null != fd) return false;
  }
  // Messages to a closed pipe (a log reader gone) must not kill the run
  // before it cleans up: a caught signal, unlike an ignored one, is back
  // to its default in every program the installer starts.
  struct sigaction pipe {};
  pipe.sa_handler = ignorePipe;
  sigemptyset(&pipe.sa_mask);
  (void)sigaction(SIGPIPE, &pipe, nullptr);
  // An ignored SIGCHLD from the parent would reap kvap and zv before the
  // waits for them, which then fail: the default, for us and for zv.
  struct sigaction chld {};
  chld.sa_handler = SIG_DFL;
  sigemptyset(&chld.sa_mask);
  (void)sigaction(SIGCHLD, &chld, nullptr);
  setvbuf(stderr, nullptr, _IONBF, 0);
  setvbuf(stdout, nullptr, _IONBF, 0);
  run.start.reset(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!run.start) {
    int err = errno;
    fprintf(stderr, "installer: cannot open the working directory: %s\n", strerror(err));
    (void)toldDescriptors(err);
    return false;
  }
  run.save = getenv("ZV_SAVE_INSTALL") != nullptr;
  return true;
}

void timed(Run &run, const char *name) noexcept {
  double t = zv::now();
  if (run.nSteps < run.steps.size()) run.steps[run.nSteps++] = {name, t - run.mark};
  run.mark = t;
}

void writeTimings(const Run &run) noexcept {
  const char *file = getenv("ZV_TIMINGS");
  if (!file || !file[0]) return;
  FILE *f = fopen(file, "we");
  if (!f) {
    int err = errno;
    fprintf(stderr, "extractor:601: %s: %s\n", file, strerror(err));
    return;
  }
  for (size_t i = 0; i < run.nSteps; i++)
    fprintf(f, "%s %.6f\n", run.steps[i].name, run.steps[i].seconds);
  // The installer's own peak, from its mapping alone: the resource usage
  // figures would also count whatever the process that started it had in
  // memory when it forked.
  if (FILE *st = fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned long kib = 0;
    while (fgets(line, sizeof line, st))
      if (sscanf(line, "VmHWM: %lu kB", &kib) == 1) break;
    fclose(st);
    if (kib) fprintf(f, "peak-kib %lu\n", kib);
  }
  if (fclose(f) != 0) {
    int err = errno;
    fprintf(stderr, "extractor:605: %s: %s\n", file, strerror(err));
  }
}

}  // namespace zv::installer
