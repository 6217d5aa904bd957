#!/bin/sh
# kvap -i against the plain copy loop (the limit), GNU tar -x, bsdtar -x and
# cpio -idm, side by side in one run, each extracting the same tree from an
# uncompressed archive file on standard input into a fresh empty directory
# of the same file system, page cache warm. Inputs, made with fixed seeds:
#
#   small   2,000 files of 0 to 16 KiB in 100 directories
#   many    40,000 files of 0 to 25,000 bytes in 1,000 directories (~500 MB)
#   big     one file of 1 GiB
#   links   30,000 and 300,000 symbolic-link entries with 200-byte paths,
#           written directly in the format (memory only)
#
# Each tool runs once untimed, its result checked, and then ZV_BENCH_RUNS
# times (default 5), the tools taking turns within each round and each
# round starting with the next one, and the best run counts (the median and the slowest
# are printed too): what slows a run here comes mostly from outside it,
# another job or the host. Ratio = kvap's time / the peer's.
#
# The limit is a plain read/write loop, nothing else done to the bytes,
# shown for the single file only (on a tree it would not be doing the same
# work): with a 1 MiB buffer, and with a 128 KiB one, since on some
# machines (the virtual one this was written on among them) 1 MiB writes
# into the page cache run much slower, and more erratically, than smaller
# ones. The target uses the faster of the two.
#
# Peak memory, kvap's -i and -p on every input, is the median of
# ZV_BENCH_MEM_RUNS runs (default 3): it moves by about 100 KiB from run
# to run, the meter's own floor with it. What -p keeps per link entry is
# the growth from the smaller link archive to the larger. Each target is
# marked met or missed.
#
#   sh bench/kvap_vs_tar.sh [--quick] [BUILDDIR]    (default: build)
#
# --quick runs the small tree and the link archive only. BUILDDIR holds
# bin/kvap, bin/mkkvap and bin/kvap_benchtool (built with the benchmarks).
# Scratch files go under $TMPDIR (/tmp when unset), about 6 GiB at most at
# once (300 MiB with --quick), removed at the end.
set -eu

quick=
case ${1-} in
--quick) quick=1; shift ;;
-*) echo "usage: sh bench/kvap_vs_tar.sh [--quick] [BUILDDIR]" >&2; exit 1 ;;
esac
src=$(cd "$(dirname "$0")/.." && pwd -P)
build=${1:-$src/build}
build=$(cd "$build" 2>/dev/null && pwd -P) || { echo "$0: $build: no such build directory" >&2; exit 1; }
runs=${ZV_BENCH_RUNS:-5}
mem_runs=${ZV_BENCH_MEM_RUNS:-3}
kvap=$build/bin/kvap
mkkvap=$build/bin/mkkvap
tool=$build/bin/kvap_benchtool
started=$(date +%s)

die() { echo "kvap_vs_tar: $*" >&2; exit 1; }

for p in "$kvap" "$mkkvap" "$tool"; do
	[ -x "$p" ] || die "$p is not built (cmake --build $build --target kvap mkkvap kvap_benchtool; kvap_benchtool comes with the benchmarks, which need libbenchmark-dev)"
done
# need PROGRAM PACKAGE
need() {
	command -v "$1" >/dev/null 2>&1 || die "$1 is missing: install the Debian package $2 (apt-get install $2)"
}
need tar tar
tar --version 2>/dev/null | grep -q 'GNU tar' || die "tar is not GNU tar: install the Debian package tar"
need bsdtar libarchive-tools
need cpio cpio
need diff diffutils
need find findutils

# Peak memory: GNU time's %M when it is there, else the benchmark tool's
# own wait4 figure. Both count what the meter had resident when it forked,
# so the floor each one measures for `true` is printed beside the figures.
if [ -x /usr/bin/time ] && /usr/bin/time -f %M -o /dev/null true 2>/dev/null; then
	meter_name="GNU time %M"
	# mem RESULT CMD...: runs CMD, leaves the peak KiB in RESULT
	mem() {
		r=$1
		shift
		/usr/bin/time -f %M -o "$r" "$@"
	}
else
	meter_name="wait4 ru_maxrss (kvap_benchtool run; /usr/bin/time is not installed)"
	mem() {
		r=$1
		shift
		"$tool" run "$r.run" "$@" || return
		cut -d' ' -f2 "$r.run" >"$r"
	}
fi

# Free space first: one input's tree, three archives and one extraction
# are on disk at a time, the 1 GiB file's the largest.
base=${TMPDIR:-/tmp}
if [ -n "$quick" ]; then need_mib=300 need_inodes=320000; else need_mib=6144 need_inodes=360000; fi
free_mib=$(df -Pk "$base" | awk 'NR == 2 { print int($4 / 1024) }')
free_inodes=$(df -Pi "$base" | awk 'NR == 2 { print $4 }')
if [ "$free_mib" -lt "$need_mib" ]; then
	die "$base has $free_mib MiB free, this run needs about $need_mib MiB (set TMPDIR to a larger file system, or use --quick)"
fi
case $free_inodes in
'' | *[!0-9]*) ;; # a file system without an inode count (btrfs reports -)
*) [ "$free_inodes" -ge "$need_inodes" ] || die "$base has $free_inodes inodes free, this run needs about $need_inodes" ;;
esac

work=$(mktemp -d "$base/kvapbench.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 1' HUP INT TERM
: >"$work/times"
: >"$work/mem"

# Digits in groups of three: 1234567 -> 1,234,567.
commas() { echo "$1" | sed -e ':a' -e 's/\([0-9]\)\([0-9]\{3\}\)\($\|[^0-9]\)/\1,\2\3/; ta'; }

median() { LC_ALL=C sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# files DIR: "<regular files> <their bytes>"
files() { find "$1" -type f -printf '%s\n' | awk '{ n++; s += $1 } END { printf "%d %d\n", n, s }'; }

# run_tool TOOL: one extraction of the current input by TOOL in the working
# directory, metered into $work/res.
run_tool() {
	case $1 in
	kvap) "$tool" run "$work/res" "$kvap" -iqm <"$work/a.kvap" ;;
	limit) "$tool" run "$work/res" "$tool" copy big.bin <"$input/big.bin" ;;
	limit128) "$tool" run "$work/res" "$tool" copy big.bin 131072 <"$input/big.bin" ;;
	gnutar) "$tool" run "$work/res" tar -xf - <"$work/a.tar" ;;
	bsdtar) "$tool" run "$work/res" bsdtar -xf - <"$work/a.tar" ;;
	cpio) "$tool" run "$work/res" cpio -idm --quiet <"$work/a.cpio" ;;
	esac
}

# bench KEY TOOL...: each TOOL extracts the current input ($input,
# archived in $work/a.*) into a fresh directory, first once untimed with
# what it extracted checked against the input, then in $runs timed rounds.
# Each round starts one tool further down the list, so that no tool always
# follows the same one.
bench() {
	key=$1
	shift
	want=$(files "$input")
	for t in "$@"; do
		extract "$key" "$t"
		got=$(files "$dest")
		[ "$got" = "$want" ] || die "$t on $key extracted $got (files bytes), the input has $want"
		diff -r "$input" "$dest" >/dev/null || die "$t on $key extracted different contents"
		clean
	done
	round=0
	while [ "$round" -lt "$runs" ]; do
		skip=$((round % $#))
		for pass in 1 2; do
			i=0
			for t in "$@"; do
				# First the tools from the round's start on, then those before it.
				if { [ "$pass" -eq 1 ] && [ "$i" -ge "$skip" ]; } || { [ "$pass" -eq 2 ] && [ "$i" -lt "$skip" ]; }; then
					extract "$key" "$t"
					echo "$key $t $(cut -d' ' -f1 "$work/res")" >>"$work/times"
					clean
				fi
				i=$((i + 1))
			done
		done
		round=$((round + 1))
	done
}

# extract KEY TOOL: one extraction into the fresh directory $dest.
extract() {
	dest=$work/out
	mkdir "$dest"
	(cd "$dest" && run_tool "$2" >/dev/null 2>"$work/err") || {
		echo "kvap_vs_tar: $2 failed on $1:" >&2
		tail -n 5 "$work/err" >&2
		exit 1
	}
}

# The deletions reach the disk before the next tool starts, so that no run
# pays for the one before it.
clean() {
	rm -rf "$dest"
	sync
}

# memory KEY FLAGS [IRUNS]: kvap's peak for -i and -p on the current
# archive, the median of $mem_runs runs each (of IRUNS for -i when given).
memory() {
	key=$1 m=$2 ir=${3:-$mem_runs}
	: >"$work/mi"
	: >"$work/mp"
	i=0
	while [ "$i" -lt "$ir" ]; do
		mkdir "$work/out"
		(cd "$work/out" && mem "$work/mres" "$kvap" "-iq$m" <"$work/a.kvap" >/dev/null 2>"$work/err") ||
			{ tail -n 5 "$work/err" >&2; die "kvap -iq$m failed on $key"; }
		tail -n 1 "$work/mres" >>"$work/mi"
		rm -rf "$work/out"
		i=$((i + 1))
	done
	i=0
	while [ "$i" -lt "$mem_runs" ]; do
		# -p lists every path: to a file, so that a failure can be shown.
		mem "$work/mres" "$kvap" "-p$m" <"$work/a.kvap" >/dev/null 2>"$work/err" ||
			{ tail -n 5 "$work/err" >&2; die "kvap -p$m failed on $key"; }
		tail -n 1 "$work/mres" >>"$work/mp"
		i=$((i + 1))
	done
	echo "$key i $(median <"$work/mi") $ir" >>"$work/mem"
	echo "$key p $(median <"$work/mp") $mem_runs" >>"$work/mem"
}

# archives: the current input as a kvap, a tar and a newc cpio archive,
# all in sorted order, then flushed and read once so that no write-back of
# the set-up runs under a measurement and every archive is in the cache.
archives() {
	"$mkkvap" -m -o "$work/a.kvap" "$input"
	tar -C "$input" --sort=name -cf "$work/a.tar" .
	(cd "$input" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc --quiet >"$work/a.cpio")
	sync
	cat "$work/a.kvap" "$work/a.tar" "$work/a.cpio" >/dev/null
	set -- $(files "$input")
	printf '%s: %s files, %s bytes; archives kvap %s, tar %s, cpio %s bytes\n' "$label" \
		"$(commas "$1")" "$(commas "$2")" "$(commas "$(wc -c <"$work/a.kvap")")" \
		"$(commas "$(wc -c <"$work/a.tar")")" "$(commas "$(wc -c <"$work/a.cpio")")"
}

drop_input() { rm -rf "$input" "$work/a.kvap" "$work/a.tar" "$work/a.cpio"; }

echo "kvap      $kvap"
echo "peers     $(tar --version | head -n 1); $(bsdtar --version); $(cpio --version | head -n 1)"
echo "commands  kvap -iqm, the limit (kvap_benchtool copy), tar -xf -, bsdtar -xf -, cpio -idm --quiet; archive on stdin"
echo "scratch   $work ($(df -PT "$work" | awk 'NR == 2 { print $2 }'), $free_mib MiB free before the run)"
echo "runs      $runs per tool, best counts; memory: median of $mem_runs, $meter_name"
echo

input=$work/small label="2,000 small files"
"$tool" tree "$input" 2000 100 16384 1
archives
bench small kvap gnutar bsdtar cpio
memory small m
drop_input

if [ -z "$quick" ]; then
	input=$work/many label="40,000 files"
	"$tool" tree "$input" 40000 1000 25000 2
	archives
	bench many kvap gnutar bsdtar cpio
	memory many m
	drop_input

	input=$work/big label="one 1 GiB file"
	mkdir "$input"
	"$tool" file "$input/big.bin" 1073741824 3
	archives
	bench big kvap limit limit128 gnutar bsdtar cpio
	memory big m
	drop_input
fi

# The link archives: plain header, every entry a symbolic link. Two sizes,
# so that what -p keeps per link entry is the growth between them and not
# whatever a file archive needs that a link archive does not.
for n in 30000 300000; do
	"$tool" links "$work/a.kvap" "$n" 200
	sync
	cat "$work/a.kvap" >/dev/null
	printf '%s links: archive %s bytes\n' "$(commas "$n")" "$(commas "$(wc -c <"$work/a.kvap")")"
	# Making 300,000 links and removing them again takes 10 s a run, and
	# the 30,000 already show whether -i keeps anything per link.
	if [ "$n" -eq 300000 ]; then memory "links$n" "" 1; else memory "links$n" ""; fi
	rm -f "$work/a.kvap"
done

: >"$work/mi"
for i in 1 2 3; do
	mem "$work/mres" true
	tail -n 1 "$work/mres" >>"$work/mi"
done
floor=$(median <"$work/mi")
echo

# The tables and the targets, from the recorded runs.
awk -v runs="$runs" -v memruns="$mem_runs" -v quick="$quick" -v floor="$floor" -v meter="$meter_name" '
function commas(n,   s) {
	s = sprintf("%d", n)
	while (s ~ /[0-9][0-9][0-9][0-9]/) sub(/[0-9][0-9][0-9]($|,)/, ",&", s)
	return s
}
# The runs of tool t on input k in order: best[], med[] and worst[] of them
# (-1 when there were none).
function stats(k, t,   n, i, j, v, a) {
	n = cnt[k, t]
	if (n == 0) { best[k, t] = med[k, t] = worst[k, t] = -1; return }
	for (i = 1; i <= n; i++) a[i] = val[k, t, i]
	for (i = 2; i <= n; i++) { v = a[i]; for (j = i - 1; j >= 1 && a[j] > v; j--) a[j + 1] = a[j]; a[j + 1] = v }
	best[k, t] = a[1]; worst[k, t] = a[n]
	med[k, t] = n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
# One cell of a table of figure f (1 best, 2 median, 3 slowest): ms, and
# the ratio kvap / peer for the first two.
function cell(f, k, t,   m, r) {
	m = f == 1 ? best[k, t] : f == 2 ? med[k, t] : worst[k, t]
	if (m < 0) return "-"
	if (t == "kvap" || f == 3) return sprintf("%.1f", m / 1e6)
	r = (f == 1 ? best[k, "kvap"] : med[k, "kvap"]) / m
	if (f == 1) ratio[k, t] = r
	return sprintf("%.1f (%.2f)", m / 1e6, r)
}
function table(f, title,   i, k, j) {
	printf "%s\n", title
	printf "  %-23s %9s", "input", "kvap -iqm"
	for (j = 2; j <= nt; j++) printf " %15s", head[tools[j]]
	printf "\n"
	for (i = 1; i <= nk; i++) {
		k = keys[i]
		if (best[k, "kvap"] < 0) {
			if (f == 1) printf "  %-23s %s\n", name[k], "not run (--quick)"
			continue
		}
		printf "  %-23s %9s", name[k], cell(f, k, "kvap")
		for (j = 2; j <= nt; j++) printf " %15s", cell(f, k, tools[j])
		printf "\n"
	}
}
function verdict(ok) { return ok ? "met" : "MISSED" }
function target(what, figure, ok) {
	printf "  %-62s %-16s %s\n", what, figure, verdict(ok)
	if (!ok) missed++
}
function skipped(what) { printf "  %-62s %-16s %s\n", what, "-", "not run (--quick)" }
FILENAME ~ /\/times$/ { n = ++cnt[$1, $2]; val[$1, $2, n] = $3; next }
FILENAME ~ /\/mem$/ { kib[$1, $2] = $3; nmem[$1, $2] = $4; next }
END {
	nk = split("small many big", keys, " ")
	name["small"] = "2,000 small files"; name["many"] = "40,000 files, ~500 MB"
	name["big"] = "one 1 GiB file"
	name["links30000"] = "30,000 links, 200-byte paths"; name["links300000"] = "300,000 links, 200-byte paths"
	nt = split("kvap limit limit128 gnutar bsdtar cpio", tools, " ")
	head["limit"] = "limit 1 MiB"; head["limit128"] = "limit 128 KiB"; head["gnutar"] = "GNU tar -x"
	head["bsdtar"] = "bsdtar -x"; head["cpio"] = "cpio -idm"
	for (i = 1; i <= nk; i++) for (j = 1; j <= nt; j++) stats(keys[i], tools[j])

	table(1, sprintf("Extraction, best of %d runs, ms (ratio = kvap / peer; the targets use these)", runs))
	table(2, sprintf("\nThe same, median of %d runs", runs))
	table(3, sprintf("\nThe same, slowest of %d runs", runs))
	printf "\nkvap peak resident memory, KiB, median of %d run(s) (%s; `true` measures %s)\n", memruns, meter, commas(floor)
	printf "  %-32s %14s %10s\n", "input", "-i", "-p"
	# Flat: no input needs more than the smallest one, the 2,000-file tree,
	# by over 256 KiB (a link archive needing less is no growth).
	nm = split("small many big links30000 links300000", mk, " ")
	imax = 0; igrow = 0; pmax = 0; pgrow = 0
	for (i = 1; i <= nm; i++) {
		k = mk[i]
		if (!((k, "i") in kib)) continue
		printf "  %-32s %14s %10s\n", name[k], commas(kib[k, "i"]) (nmem[k, "i"] != memruns ? " (" nmem[k, "i"] " run)" : ""), commas(kib[k, "p"])
		if (kib[k, "i"] > imax) imax = kib[k, "i"]
		if (kib[k, "i"] - kib["small", "i"] > igrow) igrow = kib[k, "i"] - kib["small", "i"]
		if (k !~ /^links/) {
			if (kib[k, "p"] > pmax) pmax = kib[k, "p"]
			if (kib[k, "p"] - kib["small", "p"] > pgrow) pgrow = kib[k, "p"] - kib["small", "p"]
		}
	}
	printf "\nTargets\n"
	if (quick) {
		skipped("one 1 GiB file: kvap -i at most 1.3x the limit")
		skipped("one 1 GiB file: kvap -i faster than bsdtar -x")
	} else {
		# The limit is the faster of the two plain loops.
		lim = ratio["big", "limit"] > ratio["big", "limit128"] ? ratio["big", "limit"] : ratio["big", "limit128"]
		target("one 1 GiB file: kvap -i at most 1.3x the limit", sprintf("%.2fx", lim), lim <= 1.3)
		target("one 1 GiB file: kvap -i faster than bsdtar -x", sprintf("%.2fx", ratio["big", "bsdtar"]), ratio["big", "bsdtar"] < 1)
	}
	target("2,000 small files: kvap -i at most 0.90x GNU tar -x", sprintf("%.2fx", ratio["small", "gnutar"]), ratio["small", "gnutar"] <= 0.90)
	if (quick) skipped("40,000 files: kvap -i at most 0.90x GNU tar -x")
	else target("40,000 files: kvap -i at most 0.90x GNU tar -x", sprintf("%.2fx", ratio["many", "gnutar"]), ratio["many", "gnutar"] <= 0.90)
	target("-i peak under 4 MiB on every input", "max " commas(imax) " KiB", imax < 4096)
	target("-i peak flat (at most 256 KiB over the 2,000-file tree)", "+" commas(igrow) " KiB", igrow <= 256)
	target("-p peak under 4 MiB on every file input", "max " commas(pmax) " KiB", pmax < 4096)
	target("-p peak flat over the file inputs (likewise)", "+" commas(pgrow) " KiB", pgrow <= 256)
	# A peak moves by about 100 KiB between runs, half a byte per entry
	# over these 270,000: the growth is judged to the nearest byte.
	per = (kib["links300000", "p"] - kib["links30000", "p"]) * 1024 / 270000
	target("-p at most 16 bytes more per link entry (30,000 -> 300,000)", sprintf("%.1f bytes", per), int(per + 0.5) <= 16)
	target("-p on 300,000 links under 10 MiB", commas(kib["links300000", "p"]) " KiB", kib["links300000", "p"] < 10240)
	printf "\n%d target(s) missed\n", missed
}' "$work/times" "$work/mem"
echo "took $(($(date +%s) - started)) s"
