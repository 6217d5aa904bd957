#!/bin/sh
# What signing adds to packing: mkinstaller packing the 500 MB tree (the
# one bench/mkinstaller_vs_makeself.sh packs: installer_benchtool tree
# 20240602 40000 500000000) without and with --sign, side by side in one
# run, the two taking turns, RUNS times each (default 5), page cache warm.
# The key is unencrypted (minisign -G -W): an encrypted key adds its
# passphrase derivation, a fixed cost of the key's own (scrypt with
# minisign's 1 GiB limit), shown once on its own. Also shown: --check
# without and with --key, which hashes the whole installer first.
#
# Target, marked MET or MISSED: the median packing time with --sign at
# most 5% above the median without.
#
#   sh bench/mkinstaller_sign.sh [BUILD] [RUNS]
#
# BUILD (default: build/ of this source tree) holds bin/mkinstaller with
# installer-stub and kvap beside it, and bin/installer_benchtool (built
# with the benchmarks; compiled here from bench/ when missing). Needs
# minisign. Scratch space under ${TMPDIR:-/tmp}, about 1.5 GB, removed at
# the end. About 2 minutes on 15 cores with 5 runs.
set -eu
src=$(cd "$(dirname "$0")/.." && pwd -P)
die() { echo "mkinstaller_sign: $*" >&2; exit 1; }
note() { echo "mkinstaller_sign: $*" >&2; }

build=${1:-$src/build}
runs=${2:-5}
case $runs in '' | *[!0-9]*) die "RUNS must be a number, not \"$runs\"" ;; esac
[ "$runs" -ge 1 ] || die "RUNS must be at least 1"
build=$(cd "$build" 2>/dev/null && pwd -P) || die "$build: no such build directory"
mkinst=$build/bin/mkinstaller
[ -x "$mkinst" ] || die "$mkinst is not built (cmake --build $build --target mkinstaller)"
command -v minisign >/dev/null 2>&1 || die "minisign is missing: install the Debian package minisign"

base=${TMPDIR:-/tmp}
avail_mb=$(df -Pk "$base" | awk 'NR == 2 { print int($4 / 1024) }')
[ "$avail_mb" -ge 1500 ] || die "$base has $avail_mb MB free, the benchmark needs 1500 MB (set TMPDIR elsewhere)"
work=$(mktemp -d "$base/mksign.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM HUP

gen=$build/bin/installer_benchtool
if [ ! -x "$gen" ]; then
	gen=$work/installer_benchtool
	${CXX:-c++} -std=c++20 -O2 -o "$gen" "$src/bench/installer_benchtool.cpp" ||
		die "cannot compile bench/installer_benchtool.cpp"
fi

# Wall time of one command in seconds, appended to FILE.
timed() { # FILE COMMAND...
	f=$1
	shift
	t0=$(date +%s%N)
	"$@" >"$work/log" 2>&1 || { cat "$work/log" >&2; die "failed: $*"; }
	t1=$(date +%s%N)
	awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", (b - a) / 1e9 }' >>"$f"
}
median() {
	LC_ALL=C sort -g "$1" | awk '{ v[NR] = $1 } END {
		if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
list() { tr '\n' ' ' <"$1"; }
fastest() { LC_ALL=C sort -g "$1" | head -n 1; }

note "making the 500 MB tree"
"$gen" tree 20240602 40000 500000000 "$work/tree"
minisign -G -W -p "$work/k.pub" -s "$work/k.key" >/dev/null
printf 'bench\nbench\n' | minisign -G -p "$work/e.pub" -s "$work/e.key" >/dev/null 2>&1
printf 'bench\n' >"$work/pass"
: >"$work/plain" && : >"$work/signed"
# One pack first, not counted: the tree's pages come into the cache.
"$mkinst" -q "$work/tree" "$work/out" || die "the first pack failed"

load=$(awk '{ print $1 }' /proc/loadavg)
note "packing $runs times each way, taking turns"
i=1
while [ "$i" -le "$runs" ]; do
	if [ $((i % 2)) -eq 1 ]; then
		timed "$work/plain" "$mkinst" -q "$work/tree" "$work/out"
		timed "$work/signed" "$mkinst" -q --sign "$work/k.key" "$work/tree" "$work/out"
	else
		timed "$work/signed" "$mkinst" -q --sign "$work/k.key" "$work/tree" "$work/out"
		timed "$work/plain" "$mkinst" -q "$work/tree" "$work/out"
	fi
	i=$((i + 1))
done
minisign -Vm "$work/out" -p "$work/k.pub" >/dev/null || die "the signed installer does not verify"
: >"$work/sealed"
timed "$work/sealed" "$mkinst" -q --sign "$work/e.key" --passphrase-file "$work/pass" \
	"$work/tree" "$work/out"
: >"$work/check" && : >"$work/checkkey"
timed "$work/check" "$mkinst" --check "$work/out"
timed "$work/checkkey" "$mkinst" --check --key "$work/e.pub" "$work/out"

tp=$(median "$work/plain") ts=$(median "$work/signed")
size=$(wc -c <"$work/out")
pct=$(awk -v p="$tp" -v s="$ts" 'BEGIN { printf "%+.1f", (s - p) / p * 100 }')
fp=$(fastest "$work/plain") fs=$(fastest "$work/signed")
fpct=$(awk -v p="$fp" -v s="$fs" 'BEGIN { printf "%+.1f", (s - p) / p * 100 }')
met=$(awk -v p="$tp" -v s="$ts" 'BEGIN { print (s <= p * 1.05) ? "MET" : "MISSED" }')
echo "mkinstaller packing the 500 MB tree ($(nproc) CPUs, load before: $load; installer $size bytes)"
printf '  %-34s %8s s   runs: %s\n' "without --sign (median)" "$tp" "$(list "$work/plain")"
printf '  %-34s %8s s   runs: %s\n' "with --sign, unencrypted key" "$ts" "$(list "$work/signed")"
printf '  %-34s %7s%%\n' "signing adds (medians)" "$pct"
printf '  %-34s %7s%%   (%s s against %s s)\n' "signing adds (fastest runs)" "$fpct" "$fs" "$fp"
printf '  %-34s %8s s   (one run: the passphrase derivation included)\n' \
	"with --sign, encrypted key" "$(cat "$work/sealed")"
printf '  %-34s %8s s\n' "--check" "$(cat "$work/check")"
printf '  %-34s %8s s\n' "--check --key" "$(cat "$work/checkkey")"
echo "target:"
printf '  %-62s %s\n' "signing adds at most 5% to packing time" "$met"
