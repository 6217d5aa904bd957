// The directory walker's costs. Run without arguments it is a Google
// Benchmark program: walking a tree of leaf directories, and rmtree of a
// small tree. rmtree_vs_rm.sh drives it with a first argument instead:
//   walk_bench mktree DIR DIRS FILES   DIR with DIRS leaf directories of
//                                      FILES files each, plus FILES files
//                                      in every 100th one's parent
//   walk_bench rmtree DIR              rmtree(DIR); exit status its result
//   walk_bench count DIR               walks DIR; prints the entries seen
//                                      and the lstat calls made
// lstat is defined here, forwarding to the system, so that the calls the
// library makes can be counted without any preloading.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "utils/dirs.h"
#include "utils/rmtree.h"

namespace {
long g_lstatCalls = 0;
}

extern "C" int lstat(const char *__restrict path, struct stat *__restrict st) noexcept {
  ++g_lstatCalls;
  return fstatat(AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW);
}

namespace {

bool makeFile(const std::string &p) {
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// `dirs` leaf directories of `files` files, grouped 100 to a middle
// directory that also holds `files` files. Names of files carry a dot, as
// most do, so the walker meets the directories first.
bool mktree(const std::string &root, long dirs, long files) {
  if (mkdir(root.c_str(), 0755) != 0) return false;
  std::string mid;
  for (long d = 0; d < dirs; ++d) {
    if (d % 100 == 0) {
      mid = root + "/m" + std::to_string(d / 100);
      if (mkdir(mid.c_str(), 0755) != 0) return false;
      for (long f = 0; f < files; ++f)
        if (!makeFile(mid + "/file" + std::to_string(f) + ".dat")) return false;
    }
    std::string leaf = mid + "/d" + std::to_string(d);
    if (mkdir(leaf.c_str(), 0755) != 0) return false;
    for (long f = 0; f < files; ++f)
      if (!makeFile(leaf + "/file" + std::to_string(f) + ".dat")) return false;
  }
  return true;
}

int countEntry(const char *, struct stat *, void *data) {
  ++*static_cast<long *>(data);
  return 0;
}

std::string benchRoot(const char *name) {
  const char *tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/zvwalk.XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return std::string();
  return tmpl + "/" + name;
}

void BM_WalkLeafDirectories(benchmark::State &state) {
  std::string root = benchRoot("tree");
  if (root.empty() || !mktree(root, state.range(0), 20)) {
    state.SkipWithError("cannot build the tree");
    return;
  }
  long entries = 0, calls = 0;
  for (auto _ : state) {
    entries = 0;
    long before = g_lstatCalls;
    benchmark::DoNotOptimize(walkdir(root.c_str(), countEntry, &entries));
    calls = g_lstatCalls - before;
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["lstat"] = static_cast<double>(calls);
  state.SetItemsProcessed(state.iterations() * entries);
  rmtree(root.c_str());
  rmdir(root.substr(0, root.rfind('/')).c_str());
}
BENCHMARK(BM_WalkLeafDirectories)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_RmtreeSmallTree(benchmark::State &state) {
  std::string root = benchRoot("tree");
  if (root.empty()) {
    state.SkipWithError("cannot make a directory");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    bool made = mktree(root, 100, 10);
    state.ResumeTiming();
    if (!made || rmtree(root.c_str()) != 0) {
      state.SkipWithError("tree not built or not removed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * 100 * 11);
  rmdir(root.substr(0, root.rfind('/')).c_str());
}
BENCHMARK(BM_RmtreeSmallTree)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 3 && std::strcmp(argv[1], "mktree") == 0 && argc == 5) {
    if (mktree(argv[2], std::atol(argv[3]), std::atol(argv[4]))) return 0;
    std::perror(argv[2]);
    return 1;
  }
  if (argc == 3 && std::strcmp(argv[1], "rmtree") == 0) return rmtree(argv[2]) == 0 ? 0 : 1;
  if (argc == 3 && std::strcmp(argv[1], "count") == 0) {
    long entries = 0;
    g_lstatCalls = 0;
    int rc = walkdir(argv[2], countEntry, &entries);
    std::printf("entries %ld lstat %ld\n", entries, g_lstatCalls);
    return rc == 0 ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
