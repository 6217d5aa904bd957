#!/bin/sh
# mkinstaller against makeself (Debian package makeself), side by side in
# one run: the time and peak memory of packing a product tree into an
# installer, the installer's size, and the time and peak memory of
# running the largest tree's installer. Both sides use gzip at the same
# level: mkinstaller -9 against makeself --gzip --complevel 9 --nomd5
# --nocrc, and -6 against --complevel 6 on the two larger trees.
#
# Trees, made with fixed seeds (the same bytes every run), each with an
# executable zv (installer_benchtool under that name, whose "zv install"
# does nothing), page cache warm:
#
#   16 MB    about 2,000 files from installer_benchtool tree: source and
#            text, object-like binaries, already-compressed data
#   500 MB   about 40,000 files from the same generator
#   3 GiB    40,000 such files (1 GiB), plus two 512 MiB files cut from
#            the concatenated compressible files of that tree and two
#            512 MiB files of random bytes: about 36% incompressible, so
#            the compressed payload stays well under the 4 GiB limit
#
# Times and peaks come from kvap_benchtool run: wall time, and wait4's
# ru_maxrss, the largest single process of the run (for makeself, the
# largest of its shell, tar, gzip and the rest). The meter is static and
# small, so what it had resident when it forked (the kernel counts it in
# the child's peak) is about 1 MiB; the floor it measures for `true` is
# printed. mkinstaller packs each tree 3 times at each level, makeself the
# 16 MB tree 3 times and the larger ones once (its runs take minutes and
# move little from run to run); the sides take turns, and the median time
# and the largest peak count.
#
# The run of the largest tree's installers (3 GiB; 500 MB with --quick):
# mkinstaller's as `OUT DEST` with ZV_NOLINKS=1 and TMPDIR in the scratch
# directory (it unpacks, hands over to zv install, which does nothing,
# and removes its temporary copy), its steps and own peak from ZV_TIMINGS
# (peak-kib); makeself's as `OUT --quiet --noexec --noprogress --nox11
# --target DIR`, extraction only, and the removal of what it extracted
# (rm -rf), shown beside the installer's clean-up step, which removes the
# same amount.
#
# Targets, each marked MET or MISSED: packing time mkinstaller/makeself at
# most 0.30 at the same level on the 500 MB and 3 GiB trees; mkinstaller's
# packing peak under 64 MiB on every tree.
#
#   sh bench/mkinstaller_vs_makeself.sh [BUILD] [--quick]
#
# BUILD (default: build/ of this source tree) holds bin/mkinstaller with
# installer-stub and kvap beside it, and bin/installer_benchtool and
# bin/kvap_benchtool (built with the benchmarks; compiled here from bench/
# when missing). --quick: the 16 MB and 500 MB trees only. Scratch space
# under ${TMPDIR:-/tmp}, removed at the end: about 11 GB at most (the 3 GiB
# tree and its four installers), 2 GB with --quick.
# About 10 minutes on 15 cores, 1 with --quick.
set -eu
t_begin=$(date +%s)
src=$(cd "$(dirname "$0")/.." && pwd -P)

usage() {
	echo "usage: sh bench/mkinstaller_vs_makeself.sh [BUILD] [--quick]" >&2
	exit 1
}
die() { echo "mkinstaller_vs_makeself: $*" >&2; exit 1; }
note() { echo "mkinstaller_vs_makeself: $*" >&2; }

quick=0 build=
for a in "$@"; do
	case "$a" in
	--quick) quick=1 ;;
	-h | --help | -*) usage ;;
	*) [ -z "$build" ] || usage; build=$a ;;
	esac
done
build=${build:-$src/build}
build=$(cd "$build" 2>/dev/null && pwd -P) || die "$build: no such build directory"
mkinst=$build/bin/mkinstaller
[ -x "$mkinst" ] || die "$mkinst is not built (cmake --build $build --target mkinstaller)"

need() { # COMMAND PACKAGE
	command -v "$1" >/dev/null 2>&1 ||
		die "$1 is missing: install the Debian package $2 (apt-get install $2)"
}
need makeself makeself
need gzip gzip
need split coreutils
need xargs findutils

base=${TMPDIR:-/tmp}
[ -d "$base" ] || die "$base: not a directory (TMPDIR)"
if [ $quick -eq 1 ]; then need_mb=2000; else need_mb=11000; fi
avail_mb=$(df -Pk "$base" | awk 'NR == 2 { print int($4 / 1024) }')
[ "$avail_mb" -ge "$need_mb" ] ||
	die "$base has $avail_mb MB free, the benchmark needs $need_mb MB (set TMPDIR elsewhere)"
work=$(mktemp -d "$base/mkvsms.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM HUP
run=$work/run
mkdir "$run"
load_before=$(uptime)

# The helpers: from BUILD, or built there, or compiled here.
helper() { # NAME [EXTRA FLAGS]
	h=$build/bin/$1
	if [ ! -x "$h" ]; then
		cmake --build "$build" --target "$1" >"$work/$1.log" 2>&1 || :
	fi
	if [ ! -x "$h" ]; then
		h=$work/$1
		# shellcheck disable=SC2086
		${CXX:-c++} -std=c++20 -O2 ${2-} -o "$h" "$src/bench/$1.cpp" ||
			die "cannot compile bench/$1.cpp"
	fi
	echo "$h"
}
gen=$(helper installer_benchtool)
meter=$(helper kvap_benchtool -static)

# --- helpers -----------------------------------------------------------------

calc() { awk "BEGIN { printf $1 }"; }
mb() { calc '"%.1f MB", '"$1"' / 1e6'; }
mib() { calc '"%.1f MiB", '"$1"' / 1024'; }
put() { printf '%s\t%s\n' "$1" "$2" >>"$res"; } # KEY CELL, into this tree's results
median() { # FILE COL
	awk -v c="$2" '{ print $c }' "$1" | LC_ALL=C sort -g |
		awk '{ v[NR] = $1 } END { if (NR == 0) { print "nan"; exit }
		      if (NR % 2) print v[(NR + 1) / 2]; else printf "%.6f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
maxcol() { awk -v c="$2" 'NR == 1 || $c > m { m = $c } END { print m }' "$1"; }
targets=$work/targets
: >"$targets"
target() { # TEXT OK(1/0)
	if [ "$2" -eq 1 ]; then v=MET; else v=MISSED; fi
	printf '  %-62s %s\n' "$1" "$v" >>"$targets"
}

# Runs COMMAND under the meter and appends "seconds peak-KiB" to OUT; a
# failure shows the command's output and stops.
timed() { # OUT COMMAND...
	out=$1
	shift
	"$meter" run "$work/one" "$@" >"$work/log" 2>&1 || {
		cat "$work/log" >&2
		die "failed: $*"
	}
	awk '{ printf "%.6f %d\n", $1 / 1e9, $2 }' "$work/one" >>"$out"
}

# --- the trees ---------------------------------------------------------------

make_tree() { # TAG DIR
	case $1 in
	16M) "$gen" tree 20240601 2000 16000000 "$2" ;;
	500M) "$gen" tree 20240602 40000 500000000 "$2" ;;
	3G)
		"$gen" tree 20240603 40000 1073741824 "$2"
		bulk=$2/data/bulk
		mkdir -p "$bulk"
		# Long compressible files: the small files' text and binaries end
		# to end, the stream repeated until 1 GiB is cut from it.
		find "$2" -type f -size +0 ! -name '*.png' ! -name '*.gz' ! -name '*.jar' \
			! -path "$2/zv" | LC_ALL=C sort >"$work/list"
		[ -s "$work/list" ] || die "the 3 GiB tree has no compressible files"
		{ while xargs -d '\n' cat <"$work/list"; do :; done; } 2>/dev/null |
			head -c $((1 << 30)) | split -b $((512 << 20)) -d -a 1 - "$bulk/assets"
		for f in "$bulk"/assets0 "$bulk"/assets1; do
			[ "$(wc -c <"$f")" -eq $((512 << 20)) ] || die "$f: the compressible stream ran short"
			mv "$f" "$f.pak"
		done
		rm -f "$work/list"
		"$meter" file "$bulk/media0.bin" $((512 << 20)) 31
		"$meter" file "$bulk/media1.bin" $((512 << 20)) 32
		;;
	esac
}

# --- packing -------------------------------------------------------------------

mk_pack() { # LEVEL
	rm -f "$d/mk.$1"
	timed "$d/r.mk.$1" "$mkinst" "-$1" -q "$d/tree" "$d/mk.$1"
	sync
}
ms_pack() { # LEVEL
	rm -f "$d/ms.$1"
	timed "$d/r.ms.$1" makeself --gzip --complevel "$1" --nomd5 --nocrc --quiet --nox11 \
		"$d/tree" "$d/ms.$1" "zv benchmark" ./zv
	sync
}

pack_pair() { # TAG LEVEL MK-RUNS MS-RUNS TARGETED(1/0)
	lv=$2
	note "$1 tree: packing at level $lv, mkinstaller $3 run(s), makeself $4"
	i=1
	while [ "$i" -le "$3" ] || [ "$i" -le "$4" ]; do
		if [ $((i % 2)) -eq 0 ] && [ "$i" -le "$4" ]; then ms_pack "$lv"; fi
		if [ "$i" -le "$3" ]; then mk_pack "$lv"; fi
		if [ $((i % 2)) -eq 1 ] && [ "$i" -le "$4" ]; then ms_pack "$lv"; fi
		i=$((i + 1))
	done
	tk=$(median "$d/r.mk.$lv" 1) tm=$(median "$d/r.ms.$lv" 1)
	pk=$(maxcol "$d/r.mk.$lv" 2) pm=$(maxcol "$d/r.ms.$lv" 2)
	sk=$(wc -c <"$d/mk.$lv") sm=$(wc -c <"$d/ms.$lv")
	r=$(calc '"%.3f", '"$tk / $tm")
	put "t$lv.mk" "$(calc '"%.2f s", '"$tk")"
	put "t$lv.ms" "$(calc '"%.2f s", '"$tm")"
	if [ "$5" -eq 1 ]; then
		ok=$(calc '"%d", '"$r <= 0.30")
		put "t$lv.r" "$r $([ "$ok" -eq 1 ] && echo MET || echo MISSED)"
		target "pack time -$lv, $1 tree: $r <= 0.30" "$ok"
	else
		put "t$lv.r" "$r (no target)"
	fi
	ok=$(calc '"%d", '"$pk < 65536")
	put "p$lv.mk" "$(mib "$pk") $([ "$ok" -eq 1 ] && echo MET || echo MISSED)"
	put "p$lv.ms" "$(mib "$pm")"
	put "p$lv.r" "$(calc '"%.2f", '"$pk / $pm")"
	target "pack peak -$lv, $1 tree: $(mib "$pk") < 64 MiB" "$ok"
	put "s$lv.mk" "$(mb "$sk")"
	put "s$lv.ms" "$(mb "$sm")"
	put "s$lv.r" "$(calc '"%.3f", '"$sk / $sm")"
}

bench_tree() { # TAG LAST(1/0)
	tag=$1
	d=$work/$tag
	res=$work/res.$tag
	mkdir "$d"
	: >"$res"
	note "$tag tree: generating"
	make_tree "$tag" "$d/tree"
	sync
	nfiles=$(find "$d/tree" -type f | wc -l)
	bytes=$(du -sb "$d/tree" | cut -f1)
	put tree "$nfiles files, $(mb "$bytes")"
	if [ "$tag" = 16M ]; then
		pack_pair "$tag" 9 3 3 0
	else
		pack_pair "$tag" 9 3 1 1
		pack_pair "$tag" 6 3 1 1
		rm -f "$d/mk.6" "$d/ms.6"
	fi
	# Only the last tree's installers are run.
	[ "$2" -eq 1 ] || rm -rf "$d"
}

# The installers' own run, on the largest tree packed (its tree removed
# first: only the installers are needed).
run_installers() { # TAG
	tag=$1
	d=$work/$tag
	rm -rf "$d/tree"
	sync
	note "$tag tree: running the installers"
	rm -f "$d/tim" "$d/stamp"
	timed "$d/r.run.mk" env ZV_NOLINKS=1 TMPDIR="$run" ZV_TIMINGS="$d/tim" \
		ZV_BENCH_STAMP="$d/stamp" "$d/mk.9" "$run/dest"
	grep -q '^install-start ' "$d/stamp" 2>/dev/null ||
		die "mkinstaller's installer never started zv install"
	[ -s "$d/tim" ] || die "mkinstaller's installer wrote no ZV_TIMINGS file"
	left=$(find "$run" -mindepth 1 -maxdepth 1 | wc -l)
	[ "$left" -eq 0 ] || die "mkinstaller's installer left $left entries in its TMPDIR"
	sync
	timed "$d/r.run.ms" env TMPDIR="$run" "$d/ms.9" --quiet --noexec --noprogress --nox11 \
		--target "$run/mt"
	got=$(find "$run/mt" -type f | wc -l)
	[ "$got" -eq "$nfiles" ] || die "makeself's installer extracted $got files, not $nfiles"
	# No sync first: the installer's clean-up too removes files that may
	# not have reached the disk yet, which makes removing them much cheaper.
	timed "$d/r.rm.ms" rm -rf "$run/mt"
	sync
	run_mk_t=$(awk '{ print $1 }' "$d/r.run.mk") run_mk_p=$(awk '{ print $2 }' "$d/r.run.mk")
	run_ms_t=$(awk '{ print $1 }' "$d/r.run.ms") run_ms_p=$(awk '{ print $2 }' "$d/r.run.ms")
	rm_ms_t=$(awk '{ print $1 }' "$d/r.rm.ms")
	run_own=$(awk '$1 == "peak-kib" { print $2 }' "$d/tim")
}

# --- the run -------------------------------------------------------------------

floor=$work/floor
timed "$floor" true
tags="16M 500M"
[ $quick -eq 1 ] || tags="$tags 3G"
last=${tags##* }
for t in $tags; do
	if [ "$t" = "$last" ]; then bench_tree "$t" 1; else bench_tree "$t" 0; fi
done
run_installers "$last"
load_after=$(uptime)

# --- the table -----------------------------------------------------------------

case $last in 3G) last_name="3 GiB" ;; *) last_name="500 MB" ;; esac
files=
for t in $tags; do files="$files $work/res.$t"; done
echo
echo "mkinstaller against makeself $(makeself --version 2>/dev/null | awk '{ print $NF; exit }')," \
	"gzip at the same level; build $build; $(nproc) CPUs"
echo "ratio = mkinstaller / makeself; times: median of 3 runs (makeself on the larger trees: 1 run)"
# shellcheck disable=SC2086
awk -F '\t' -v tags="$tags" '
	FNR == 1 { f++ }
	{ cell[f, $1] = $2 }
	function row(label, key,   j, line) {
		line = sprintf("%-34s", label)
		for (j = 1; j <= n; j++) line = line sprintf("  %-24s", ((j, key) in cell) ? cell[j, key] : "-")
		sub(/ +$/, "", line); print line
	}
	function level(l) {
		print ""
		row("pack -" l " time, mkinstaller", "t" l ".mk")
		row("    makeself", "t" l ".ms")
		row("    ratio (target <= 0.30)", "t" l ".r")
		row("pack -" l " peak, mkinstaller (<64MiB)", "p" l ".mk")
		row("    makeself", "p" l ".ms")
		row("    ratio", "p" l ".r")
		row("installer size -" l ", mkinstaller", "s" l ".mk")
		row("    makeself", "s" l ".ms")
		row("    ratio", "s" l ".r")
	}
	END {
		n = split(tags, t, " ")
		head = sprintf("%-34s", "tree")
		for (j = 1; j <= n; j++) {
			name = t[j] == "16M" ? "16 MB" : t[j] == "500M" ? "500 MB" : "3 GiB"
			head = head sprintf("  %-24s", name)
		}
		sub(/ +$/, "", head); print head
		row("files, bytes", "tree")
		level(9)
		level(6)
	}' $files
echo
line() { printf '%-34s  %-24s  %s\n' "$1" "$2" "$3" | sed 's/ *$//'; }
line "$last_name installer run" "mkinstaller's (OUT DEST)" "makeself's (--noexec --target)"
line "    time" "$(calc '"%.2f s", '"$run_mk_t")" "$(calc '"%.2f s", '"$run_ms_t")"
line "    ratio" "$(calc '"%.3f", '"$run_mk_t / $run_ms_t")" ""
line "    peak, own (ZV_TIMINGS)" "$(mib "${run_own:-0}")" "-"
line "    peak, wait4 (largest process)" "$(mib "$run_mk_p")" "$(mib "$run_ms_p")"
awk '$1 != "peak-kib" { printf "%-34s  %.3f s\n", "    step " $1, $2 }' "$work/$last/tim"
line "    removal of the extracted tree" "(step cleanup)" "$(calc '"%.2f s (rm -rf)", '"$rm_ms_t")"
echo
echo "targets:"
cat "$targets"
echo
echo "meter floor (peak of \`true\`): $(mib "$(awk '{ print $2 }' "$floor")")"
echo "load before: $load_before"
echo "load after:  $load_after"
echo "total time of the benchmark: $(($(date +%s) - t_begin)) s"
