// Line-array costs: appending one entry should cost the same at any length
// (the last-append cache and doubling), and nLines/popLine on the cached
// array should not depend on its length. The uncached nLines is the walk the
// cache saves, for contrast.
#include "utils/lines.h"

#include <malloc.h>

#include <cstdlib>

#include <benchmark/benchmark.h>

namespace {

char entry[] = "entry";

char **filled(long n) {
  char **space = nullptr;
  for (long i = 0; i < n; i++) space = addLine(space, entry);
  return space;
}

void BM_AppendPerElement(benchmark::State &state) {
  const long n = state.range(0);
  for (auto _ : state) {
    char **space = filled(n);
    benchmark::DoNotOptimize(space);
    freeLines(space, nullptr);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_AppendPerElement)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000)->Arg(10000000);

void BM_NLinesCached(benchmark::State &state) {
  char **space = filled(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(nLines(space));
  freeLines(space, nullptr);
}
BENCHMARK(BM_NLinesCached)->Arg(1000)->Arg(1000000);

void BM_PopThenAppendCached(benchmark::State &state) {
  char **space = filled(state.range(0));
  for (auto _ : state) {
    char *last = popLine(space);
    benchmark::DoNotOptimize(last);
    space = addLine(space, last);
  }
  freeLines(space, nullptr);
}
BENCHMARK(BM_PopThenAppendCached)->Arg(1000)->Arg(1000000);

void BM_NLinesUncached(benchmark::State &state) {
  char **space = filled(state.range(0));
  char **other = filled(1);  // takes the cache away from `space`
  for (auto _ : state) benchmark::DoNotOptimize(nLines(space));
  freeLines(other, nullptr);
  freeLines(space, nullptr);
}
BENCHMARK(BM_NLinesUncached)->Arg(1000)->Arg(1000000);

}  // namespace

// Large blocks would otherwise come from fresh mappings, freed again after
// every iteration, and each of their pages costs a kernel fault on first
// touch: that measures the kernel, not the array. Keeping freed memory in
// the heap lets every size reuse warm memory. Run with
// ZV_BENCH_FRESH_PAGES=1 to see the faulting cost.
int main(int argc, char **argv) {
  if (std::getenv("ZV_BENCH_FRESH_PAGES") == nullptr) {
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
