#!/bin/sh
# rmtree against rm -rf, side by side in one run, on two identical trees of
# 50,000 empty files in 5,000 directories (4,950 leaf directories of 10
# files, 50 parents of 99 of them each holding 10 files too); the median of
# ZV_BENCH_RUNS runs (default 3) of each, alternating so that neither gets
# the warmer cache, and their ratio.
#
# Then the lstat calls walkdir makes on a tree of leaf directories against
# one per entry, counted inside walk_bench (it defines lstat itself), and,
# where strace is installed, the no-follow status calls strace sees for the
# same walk as a cross-check.
#
#   sh bench/rmtree_vs_rm.sh [BUILDDIR]    (default: build)
#
# Needs the walk_bench program (built with the benchmarks). Uses about
# 250 MB of inodes and blocks under $TMPDIR.
set -eu
src=$(cd "$(dirname "$0")/.." && pwd -P)
build=${1:-$src/build}
build=$(cd "$build" 2>/dev/null && pwd -P) || { echo "$0: $build: no such build directory" >&2; exit 1; }
runs=${ZV_BENCH_RUNS:-3}
bench=$build/bin/walk_bench
[ -x "$bench" ] || { echo "bench: $bench is missing (build the walk_bench target)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/zvbench.XXXXXX")
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f\n", b - a }'; }
median() { LC_ALL=C sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Builds the two trees of one round, and checks their size once.
mktrees() {
	"$bench" mktree "$work/a" 4950 10
	"$bench" mktree "$work/b" 4950 10
}
mktrees
files=$(find "$work/a" -type f | wc -l)
dirs=$(find "$work/a" -type d | wc -l)
echo "tree: $files files in $((dirs - 1)) directories below the top one, two copies"

: >"$work/rmtree.times"
: >"$work/rm.times"
n=0
while [ $n -lt "$runs" ]; do
	n=$((n + 1))
	[ -d "$work/a" ] || mktrees
	sync
	if [ $((n % 2)) -eq 1 ]; then
		t0=$(now); "$bench" rmtree "$work/a"; t1=$(now)
		rm -rf "$work/b"; t2=$(now)
		elapsed "$t0" "$t1" >>"$work/rmtree.times"
		elapsed "$t1" "$t2" >>"$work/rm.times"
	else
		t0=$(now); rm -rf "$work/b"; t1=$(now)
		"$bench" rmtree "$work/a"; t2=$(now)
		elapsed "$t0" "$t1" >>"$work/rm.times"
		elapsed "$t1" "$t2" >>"$work/rmtree.times"
	fi
	[ ! -e "$work/a" ] && [ ! -e "$work/b" ] || { echo "bench: a tree was not removed" >&2; exit 1; }
done
tr=$(median <"$work/rmtree.times")
tm=$(median <"$work/rm.times")
echo "removal, median of $runs: rmtree ${tr}s, rm -rf ${tm}s, ratio rmtree/rm $(awk -v a="$tr" -v b="$tm" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"

# lstat calls on leaf directories: 1,000 of 20 files each under 10 parents.
"$bench" mktree "$work/leaves" 1000 20
set -- $("$bench" count "$work/leaves")
entries=$2 calls=$4
ndirs=$(find "$work/leaves" -type d | wc -l)
echo "lstat on $entries entries ($ndirs directories): walkdir $calls calls, one per entry plus one per directory listing would be $((entries + ndirs)), ratio $(awk -v a="$calls" -v b="$((entries + ndirs))" 'BEGIN { printf "%.3f", a / b }')"
if command -v strace >/dev/null 2>&1; then
	# opendir's fstat of the descriptor it opened is a newfstatat too; only
	# the lookups that do not follow links are lstat.
	strace -f -o "$work/strace" -e trace=lstat,newfstatat "$bench" count "$work/leaves" >/dev/null
	seen=$(grep -c 'AT_SYMLINK_NOFOLLOW' "$work/strace" || true)
	echo "strace: $seen lstat system calls for the same walk"
fi
