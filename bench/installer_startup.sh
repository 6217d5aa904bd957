#!/bin/sh
# Times the installer against makeself (Debian package makeself), side by
# side in one run, on two generated product trees (fixed seeds, so every
# run packs the same bytes): about 2,000 files / 16 MB and about 40,000
# files / 500 MB. Both images are gzip level 9. The trees' "zv" is
# installer_benchtool under that name: "zv install" does nothing, or, with
# ZV_BENCH_COPY=1, copies its tree into DEST with "cp -a"; makeself's
# startup script is the same "./zv install".
#
# For each tree it prints, median of N runs, ratio = installer / makeself:
#   (a) the installer from its start to the hand-over to "zv install" (the
#       stand-in stamps the moment it starts) against makeself's
#       "--noexec --target DIR" extraction; target: at most 0.40
#   (a) also against the write limit: a plain 1 MiB read/write loop making
#       the same files and directories (installer_benchtool writeloop, from
#       the tree in the page cache); target: at most 1.10
#   peak use of TMPDIR during one plain install (sampled every 2 ms, every
#       file below TMPDIR counted by its blocks) beside the tree's own size
#       on disk; target: at most 1.05 times the tree and kvap
#   (b) the whole install with the copying zv, both sides; target: at most
#       0.80
#   the installer's steps with their share of its run: from the file the
#       installer writes when ZV_TIMINGS names one, or, when it writes none,
#       an estimate from strace -f (execve and exits only) or, without
#       strace (or with ZV_BENCH_NO_STRACE set), from the stand-in's stamps
#   decompression throughput on the installer's own payload (the gzip
#       member the image carries, level 9: the last object of the file,
#       before its block index and the end record, cut with the sizes mkinstaller --list
#       gives) for gzip -dc, pigz -dc,
#       libdeflate-gunzip -c and the installer (its decompression step from
#       ZV_TIMINGS, or the estimated objects-written step); all write their
#       output to a file
#   peak resident memory of the largest process of an install (the
#       installer, kvap or zv, from getrusage RUSAGE_CHILDREN); target:
#       under 8 MiB
#
#   sh bench/installer_startup.sh [--quick] [--runs N] [--runs-large N]
#                                 [BUILDDIR [MKINSTALLER]]
#
# BUILDDIR (default: build/) is the build the images are made with, by
# MKINSTALLER (default: BUILDDIR/bin/mkinstaller, which takes the installer
# stub and kvap from beside itself). --quick runs the small tree only. N
# defaults to 5 for the small tree and 3 for the large one; one more run of
# (a) first warms the cache and is not counted. About 3.5 minutes in all on
# 15 cores; needs about 4.5 GB under $TMPDIR (0.5 GB with --quick), all of
# it in one scratch directory that is removed at the end.
set -eu
t_begin=$(date +%s)
src=$(cd "$(dirname "$0")/.." && pwd -P)

usage() {
	echo "usage: sh bench/installer_startup.sh [--quick] [--runs N] [--runs-large N] [BUILDDIR [MKINSTALLER]]" >&2
	exit 1
}
die() { echo "bench: $*" >&2; exit 1; }
note() { echo "bench: $*" >&2; }
quick=0 runs_small=5 runs_large=3
while [ $# -gt 0 ]; do
	case "$1" in
	--quick) quick=1; shift ;;
	--runs) [ $# -ge 2 ] || usage; runs_small=$2; shift 2 ;;
	--runs-large) [ $# -ge 2 ] || usage; runs_large=$2; shift 2 ;;
	-h | --help) usage ;;
	--) shift; break ;;
	-*) usage ;;
	*) break ;;
	esac
done
[ $# -le 2 ] || usage
for n in "$runs_small" "$runs_large"; do
	case "$n" in '' | *[!0-9]* | 0) die "a run count must be a positive number, not '$n'" ;; esac
done
build=${1:-$src/build}
build=$(cd "$build" 2>/dev/null && pwd -P) || { echo "$0: $build: no such build directory" >&2; exit 1; }
mkinst=${2:-$build/bin/mkinstaller}
[ -x "$mkinst" ] || die "$mkinst is not built (cmake --build $build --target mkinstaller)"

need() { # COMMAND PACKAGE
	command -v "$1" >/dev/null 2>&1 ||
		die "$1 is missing: install the Debian package $2 (apt-get install $2)"
}
need makeself makeself
need gzip gzip
need pigz pigz
need libdeflate-gunzip libdeflate-tools
need cp coreutils
need cmake cmake
have_strace=0
if [ -z "${ZV_BENCH_NO_STRACE-}" ] && command -v strace >/dev/null 2>&1 &&
	strace -f -q --seccomp-bpf -e trace=execve -o /dev/null true 2>/dev/null; then
	have_strace=1
fi

# Free space: the large tree, its two images, its payload and one install
# (temporary copy plus destination) at a time.
base=${TMPDIR:-/tmp}
[ -d "$base" ] || die "$base: not a directory (TMPDIR)"
if [ $quick -eq 1 ]; then need_mb=500; else need_mb=4500; fi
avail_mb=$(df -Pk "$base" | awk 'NR == 2 { print int($4 / 1024) }')
[ "$avail_mb" -ge "$need_mb" ] ||
	die "$base has $avail_mb MB free, the benchmark needs $need_mb MB (set TMPDIR elsewhere)"

work=$(mktemp -d "$base/zvbench.XXXXXX")
bgpids=
cleanup() {
	for p in $bgpids; do kill "$p" 2>/dev/null || :; done
	rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
run=$work/run
mkdir -p "$run"

# The helper: built in BUILDDIR when that build knows it, else compiled here.
tool=$build/bin/installer_benchtool
if ! { [ -f "$build/CMakeCache.txt" ] &&
	cmake --build "$build" --target installer_benchtool >"$work/tool.log" 2>&1 &&
	[ -x "$tool" ]; }; then
	tool=$work/installer_benchtool
	${CXX:-c++} -std=c++20 -O2 -o "$tool" "$src/bench/installer_benchtool.cpp" ||
		die "cannot compile bench/installer_benchtool.cpp"
fi

# --- helpers over result files --------------------------------------------

# Median of column COL of FILE (the mean of the middle two for an even count).
median() { # FILE COL
	awk -v c="$2" '{ print $c }' "$1" | LC_ALL=C sort -g |
		awk '{ v[NR] = $1 } END { if (NR == 0) { print "nan"; exit }
		      if (NR % 2) print v[(NR + 1) / 2]; else printf "%.6f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
maxcol() { awk -v c="$2" 'NR == 1 || $c > m { m = $c } END { print m }' "$1"; }
calc() { awk "BEGIN { printf $1 }"; }
put() { printf '%s\t%s\n' "$1" "$2" >>"$res"; } # KEY CELL
mb() { calc '"%.1f MB", '"$1"' / 1e6'; }
ratio_cell() { # VALUE PEER LIMIT
	calc '"%.3f %s (target <= %.2f)", '"$1 / $2"', ('"$1 / $2"' <= '"$3"') ? "met" : "missed", '"$3"
}

# Runs a command through the runner, appending its "start end seconds maxrss
# status" line to OUT; a failure shows the command's output and stops.
timed() { # OUT COMMAND...
	out=$1
	shift
	"$tool" run "$out" "$@" >"$work/log" 2>&1 || {
		cat "$work/log" >&2
		die "failed: $*"
	}
}
last() { tail -n 1 "$1" | awk -v c="$2" '{ print $c }'; } # FILE COL

# Splits one strace log of a whole install into its steps: objects written
# (start to kvap's exec), unpack (kvap's run), hand-over (kvap's exit to the
# end of "zv install"), report (the installed zv's version and bin) and
# clean-up (to the installer's exit).
strace_steps() { # LOG
	awk '
	NR == 1 { ipid = $1; t0 = $2 }
	/execve\(/ && / = 0$/ {
		if (kp == "" && /kvap\.exe"/) { kp = $1; tk = $2 }
		else if (zp == "" && /"zv", "install"/) { zp = $1 }
	}
	/\+\+\+ (exited|killed)/ {
		if ($1 == kp) tke = $2
		else if ($1 == zp) tze = $2
		else if ($1 == ipid) tend = $2
		else if (zp != "" && tze != "") tr = $2
	}
	END {
		if (tk == "" || tke == "" || tze == "" || tend == "") exit 1
		if (tr == "") tr = tze
		printf "%.6f %.6f %.6f %.6f %.6f %.6f\n", tk - t0, tke - tk, tze - tke, tr - tze, tend - tr, tend - t0
	}' "$1"
}

# --- one tree --------------------------------------------------------------

bench_tree() { # TAG SEED FILES BYTES RUNS
	tag=$1 runs=$5
	d=$work/$tag
	res=$work/res.$tag
	mkdir -p "$d"
	: >"$res"
	note "$tag tree: generating about $3 files, $(mb "$4")"
	"$tool" tree "$2" "$3" "$4" "$d/tree"
	files=$(find "$d/tree" -type f | wc -l)
	bytes=$(du -sb "$d/tree" | cut -f1)
	put tree "$files files, $(mb "$bytes")"

	note "$tag tree: building the installer and the makeself archive"
	makeself --gzip --complevel 9 --nox11 --noprogress --quiet \
		"$d/tree" "$d/ms.run" "zv benchmark" ./zv install >"$d/ms.log" 2>&1 &
	mspid=$!
	bgpids="$bgpids $mspid"
	"$mkinst" -9 -q "$d/tree" "$d/inst" >"$d/mk.log" 2>&1 || {
		cat "$d/mk.log" >&2
		die "$mkinst failed"
	}
	wait "$mspid" || { cat "$d/ms.log" >&2; die "makeself failed"; }
	bgpids=
	# The payload as the image carries it: its last object, of the size
	# that --list gives ("object kvapball: SIZE bytes, LENGTH unpacked").
	"$mkinst" --list "$d/inst" >"$d/list" 2>"$d/list.err" || {
		cat "$d/list.err" >&2
		die "$mkinst --list failed"
	}
	gzsz=$(awk '$1 == "object" && $2 == "kvapball:" { print $3; exit }' "$d/list")
	raw=$(awk '$1 == "object" && $2 == "kvapball:" { print $5; exit }' "$d/list")
	kvapsz=$(awk '$1 == "object" && $2 == "kvap.exe:" { print $5; exit }' "$d/list")
	# The payload's block index, when it has one, follows it ("index of
	# kvapball: N blocks, SIZE bytes"), and the file ends with the 64-byte
	# end record.
	idxsz=$(awk '$1 == "index" && $3 == "kvapball:" { print $6; exit }' "$d/list")
	idxsz=$((${idxsz:-0} + 64))
	rm -f "$d/list" "$d/list.err"
	if [ -z "$gzsz" ] || [ -z "$raw" ] || [ -z "$kvapsz" ]; then
		die "$mkinst --list named no kvapball or kvap.exe object"
	fi
	tail -c "$((gzsz + idxsz))" "$d/inst" | head -c "$gzsz" >"$d/payload.gz"
	gzip -t "$d/payload.gz" 2>/dev/null ||
		die "the $gzsz bytes of the installer before its last $idxsz are not a whole gzip member"
	put img "$(mb "$(wc -c <"$d/inst")") / $(mb "$(wc -c <"$d/ms.run")")"
	put payload "$(mb "$(wc -c <"$d/payload.gz")") gz of $(mb "$raw")"

	# (a) Start to the hand-over; zv does nothing. The two alternate so
	# that neither gets a warmer cache; run 0 only warms it.
	a_inst() {
		rm -f "$d/stamp" "$d/tim.a.$i"
		timed "$d/a.inst.$1" env ZV_NOLINKS=1 TMPDIR="$run" ZV_BENCH_STAMP="$d/stamp" \
			ZV_TIMINGS="$d/tim.a.$i" "$d/inst" "$run/dest"
		s=$(awk '$1 == "install-start" { print $2 }' "$d/stamp")
		[ -n "$s" ] || die "the installer never ran zv install"
		calc '"%.6f\n", '"$s - $(last "$d/a.inst.$1" 1)" >>"$d/a.handover.$1"
		rm -rf "$run/dest"
	}
	a_ms() {
		timed "$d/a.ms.$1" "$d/ms.run" --quiet --noexec --target "$run/mt"
		[ -x "$run/mt/zv" ] || die "makeself --noexec --target extracted no zv"
		rm -rf "$run/mt"
		sync
	}
	# (b) The whole install with the copying zv.
	b_inst() {
		rm -f "$d/tim.b.$i"
		timed "$d/b.inst.$1" env ZV_BENCH_COPY=1 ZV_NOLINKS=1 TMPDIR="$run" \
			ZV_TIMINGS="$d/tim.b.$i" "$d/inst" "$run/dest"
		[ -x "$run/dest/zv" ] || die "the installer's run copied no zv into DEST"
		rm -rf "$run/dest"
		sync
	}
	b_ms() {
		timed "$d/b.ms.$1" env ZV_BENCH_COPY=1 TMPDIR="$run" "$d/ms.run" --quiet -- "$run/dest"
		[ -x "$run/dest/zv" ] || die "the makeself run copied no zv into DEST"
		rm -rf "$run/dest"
		sync
	}
	note "$tag tree: (a) start to hand-over, $runs runs each"
	i=0
	while [ $i -le "$runs" ]; do
		k=n
		[ $i -gt 0 ] || k=warm
		if [ $((i % 2)) -eq 0 ]; then a_inst $k; a_ms $k; else a_ms $k; a_inst $k; fi
		i=$((i + 1))
	done
	note "$tag tree: (b) whole install, $runs runs each"
	i=1
	while [ $i -le "$runs" ]; do
		if [ $((i % 2)) -eq 0 ]; then b_inst n; b_ms n; else b_ms n; b_inst n; fi
		i=$((i + 1))
	done
	ah=$(median "$d/a.handover.n" 1)
	am=$(median "$d/a.ms.n" 3)
	put a.inst "$(calc '"%.3f s", '"$ah")"
	put a.ms "$(calc '"%.3f s", '"$am")"
	put a.ratio "$(ratio_cell "$ah" "$am" 0.40)"
	# The write limit: the same files made by a plain loop.
	note "$tag tree: write limit, $runs runs"
	i=1
	while [ $i -le "$runs" ]; do
		timed "$d/w.n" "$tool" writeloop "$d/tree" "$run/wl"
		rm -rf "$run/wl"
		sync
		i=$((i + 1))
	done
	aw=$(median "$d/w.n" 3)
	put a.wl "$(calc '"%.3f s", '"$aw")"
	put a.wlratio "$(ratio_cell "$ah" "$aw" 1.10)"
	# Peak TMPDIR use of one plain install, against the tree and kvap.
	note "$tag tree: peak TMPDIR use, one run"
	env ZV_NOLINKS=1 TMPDIR="$run" "$d/inst" "$run/dest" 2>"$work/log" |
		"$tool" peakdu "$run" "$d/peak" || { cat "$work/log" >&2; die "the sampled install failed"; }
	rm -rf "$run/dest"
	peak=$(cat "$d/peak")
	treedisk=$(du -s --block-size=1 "$d/tree" | cut -f1)
	put peak "$(calc '"%s, %.2f x the tree and kvap %s (target <= 1.05)", '"\"$(mb "$peak")\", $peak / ($treedisk + $kvapsz), ($peak <= 1.05 * ($treedisk + $kvapsz)) ? \"met\" : \"missed\"")"
	put treedisk "$(mb "$treedisk") on disk, kvap $(mb "$kvapsz")"
	put a.total "$(calc '"%.3f s", '"$(median "$d/a.inst.n" 3)")"
	bi=$(median "$d/b.inst.n" 3)
	bm=$(median "$d/b.ms.n" 3)
	put b.inst "$(calc '"%.3f s", '"$bi")"
	put b.ms "$(calc '"%.3f s", '"$bm")"
	put b.ratio "$(ratio_cell "$bi" "$bm" 0.80)"

	# The installer's steps, whole install.
	ndec=
	timings=0
	if cat "$d"/tim.b.* 2>/dev/null | grep -q .; then
		timings=1
		put split.src "from ZV_TIMINGS, median of $runs"
		# peak-kib is the installer's memory, not a step.
		awk 'NF == 2 && $1 != "peak-kib" && $2 ~ /^[0-9.eE+-]+$/ {
			if (!($1 in n)) order[++k] = $1
			v[$1, ++n[$1]] = $2 }
		END {
			for (j = 1; j <= k; j++) {
				s = order[j]; m = n[s]
				for (a = 1; a <= m; a++) x[a] = v[s, a]
				for (a = 2; a <= m; a++) for (b = a; b > 1 && x[b - 1] > x[b]; b--) { t = x[b]; x[b] = x[b - 1]; x[b - 1] = t }
				print s, (m % 2) ? x[(m + 1) / 2] : (x[m / 2] + x[m / 2 + 1]) / 2
			}
		}' "$d"/tim.b.* >"$d/steps"
		sum=0
		while read -r name sec; do
			put "step:$name" "$(calc '"%.3f s %3.0f%%", '"$sec, 100 * $sec / $bi")"
			sum=$(calc '"%.6f", '"$sum + $sec")
		done <"$d/steps"
		put "step:(sum of the steps)" "$(calc '"%.3f s %3.0f%%", '"$sum, 100 * $sum / $bi")"
		put "step:(whole run)" "$(calc '"%.3f s", '"$bi")"
		# Its decompression: the steps that write the embedded objects.
		dec=$(awk 'tolower($1) ~ /obj|embed|writ|decomp|inflat|gunzip|gz|kvapball|unpack/ { s += $2; n = n (n ? "+" : "") $1 }
			END { if (n != "") print s, n }' "$d/steps")
		if [ -n "$dec" ]; then
			ndec=${dec% *}
			put dec.src "step ${dec#* }"
		fi
	else
		put split.src "unavailable: no ZV_TIMINGS file"
	fi
	if [ -z "$ndec" ] || [ $timings -eq 0 ]; then
		if [ $have_strace -eq 1 ]; then
			note "$tag tree: estimating the installer's steps with strace, $runs runs"
			: >"$d/strace.steps"
			i=1
			while [ $i -le "$runs" ]; do
				env ZV_BENCH_COPY=1 ZV_NOLINKS=1 TMPDIR="$run" strace -f -q --seccomp-bpf -ttt \
					-e trace=execve -e signal=none -o "$d/strace.$i" \
					"$d/inst" "$run/dest" >"$work/log" 2>&1 || { cat "$work/log" >&2; die "installer under strace failed"; }
				strace_steps "$d/strace.$i" >>"$d/strace.steps" || die "cannot read the strace log $d/strace.$i"
				rm -rf "$run/dest"
				sync
				i=$((i + 1))
			done
			w=$(median "$d/strace.steps" 6)
			if [ $timings -eq 0 ]; then
				put est.src "strace -f estimate, median of $runs"
				c=1
				for name in "objects written" "unpack (kvap)" "hand-over (zv install)" \
					"report (installed zv)" "clean-up"; do
					sec=$(median "$d/strace.steps" $c)
					put "est:$name" "$(calc '"%.3f s %3.0f%%", '"$sec, 100 * $sec / $w")"
					c=$((c + 1))
				done
				put "est:(whole run under strace)" "$(calc '"%.3f s", '"$w")"
			fi
			if [ -z "$ndec" ]; then
				ndec=$(median "$d/strace.steps" 1)
				put dec.src "objects step, strace estimate"
			fi
		elif [ $timings -eq 0 ]; then
			# Only the stand-in's stamps: three parts.
			put est.src "zv stamps estimate, median of $runs"
			: >"$d/stamp.steps"
			i=1
			while [ $i -le "$runs" ]; do
				rm -f "$d/stamp"
				timed "$d/c.inst" env ZV_BENCH_COPY=1 ZV_NOLINKS=1 TMPDIR="$run" \
					ZV_BENCH_STAMP="$d/stamp" "$d/inst" "$run/dest"
				awk -v t0="$(last "$d/c.inst" 1)" -v t1="$(last "$d/c.inst" 2)" '
					$1 == "install-start" { s = $2 } $1 == "install-end" { e = $2 }
					END { printf "%.6f %.6f %.6f %.6f\n", s - t0, e - s, t1 - e, t1 - t0 }' \
					"$d/stamp" >>"$d/stamp.steps"
				rm -rf "$run/dest"
				i=$((i + 1))
			done
			w=$(median "$d/stamp.steps" 4)
			c=1
			for name in "objects written + unpack" "hand-over (zv install)" "report + clean-up"; do
				sec=$(median "$d/stamp.steps" $c)
				put "est:$name" "$(calc '"%.3f s %3.0f%%", '"$sec, 100 * $sec / $w")"
				c=$((c + 1))
			done
		fi
	fi

	# Decompression of the payload, output to a file like the installer's.
	note "$tag tree: decompression, $runs runs each"
	i=1
	while [ $i -le "$runs" ]; do
		for p in gzip pigz libdeflate-gunzip; do
			case $p in libdeflate-gunzip) opt=-c ;; *) opt=-dc ;; esac
			timed "$d/dec.$p" sh -c 'exec "$1" "$2" "$3" >"$4"' sh "$p" "$opt" "$d/payload.gz" "$run/out"
			[ "$(wc -c <"$run/out")" -eq "$raw" ] || die "$p -d gave $(wc -c <"$run/out") bytes, not $raw"
			rm -f "$run/out"
		done
		i=$((i + 1))
	done
	for p in gzip pigz libdeflate-gunzip; do
		sec=$(median "$d/dec.$p" 3)
		eval "dec_$(echo $p | tr -d -)=\$sec"
		put "dec.$p" "$(calc '"%.0f MB/s (%.3f s)", '"$raw / $sec / 1e6, $sec")"
	done
	if [ -n "$ndec" ]; then
		put dec.inst "$(calc '"%.0f MB/s (%.3f s)", '"($raw + $kvapsz) / $ndec / 1e6, $ndec")"
		put dec.ratio "$(calc '"%.2f / %.2f / %.2f", '"$ndec / $dec_gzip, $ndec / $dec_pigz, $ndec / $dec_libdeflategunzip")"
	else
		put dec.inst "unavailable (no timings, no strace)"
	fi

	# Peak memory: the largest process of any counted run of (a).
	rss=$(maxcol "$d/a.inst.n" 4)
	put rss.a "$(calc '"%.1f MiB %s (target < 8 MiB)", '"$rss / 1024, ($rss < 8192) ? \"met\" : \"missed\"")"
	put rss.b "$(calc '"%.1f MiB", '"$(maxcol "$d/b.inst.n" 4) / 1024")"
	put rss.ms "$(calc '"%.1f MiB", '"$(maxcol "$d/a.ms.n" 4) / 1024")"
	rm -rf "$d"
}

bench_tree small 20240601 2000 16000000 "$runs_small"
tags=small
if [ $quick -eq 0 ]; then
	bench_tree large 20240602 40000 500000000 "$runs_large"
	tags="small large"
fi

# --- the table -------------------------------------------------------------

files=
for t in $tags; do files="$files $work/res.$t"; done
echo
echo "installer against makeself $(makeself --version 2>/dev/null | awk '{ print $NF; exit }') (gzip -9 both), build $build"
echo "runs: $runs_small (small)$([ $quick -eq 1 ] || echo ", $runs_large (large)"); medians; ratio = installer / makeself"
# shellcheck disable=SC2086
awk -F '\t' -v ntrees="$(echo $tags | wc -w)" '
	FNR == 1 { f++ }
	{ cell[f, $1] = $2; if (!($1 in seen)) { seen[$1] = 1; keys[++nk] = $1 } }
	function row(label, key,   j, line) {
		line = sprintf("%-44s", label)
		for (j = 1; j <= ntrees; j++) line = line sprintf("  %-36s", ((j, key) in cell) ? cell[j, key] : "-")
		sub(/ +$/, "", line); print line
	}
	function group(prefix, indent,   j, k) {
		for (j = 1; j <= nk; j++) if (index(keys[j], prefix) == 1) {
			k = keys[j]; row(indent substr(k, length(prefix) + 1), k) }
	}
	END {
		head = sprintf("%-44s", "")
		split("small large", names, " ")
		for (j = 1; j <= ntrees; j++) head = head sprintf("  %-36s", names[j] " tree")
		sub(/ +$/, "", head); print head
		row("files, size", "tree")
		row("image: installer / makeself", "img")
		row("payload", "payload")
		print ""
		row("(a) installer, start to hand-over", "a.inst")
		row("    makeself --noexec --target", "a.ms")
		row("    ratio installer / makeself", "a.ratio")
		row("    installer run to its exit", "a.total")
		row("    write limit (1 MiB read/write loop)", "a.wl")
		row("    ratio installer / write limit", "a.wlratio")
		row("peak TMPDIR use, plain install", "peak")
		row("    tree", "treedisk")
		row("(b) whole install (cp -a), installer", "b.inst")
		row("    makeself", "b.ms")
		row("    ratio installer / makeself", "b.ratio")
		print ""
		row("installer steps (whole install)", "split.src")
		group("step:", "    ")
		if (("1", "est.src") in cell || ("2", "est.src") in cell) {
			row("  fallback", "est.src")
			group("est:", "    ")
		}
		print ""
		row("decompression of the payload, gzip -dc", "dec.gzip")
		row("    pigz -dc", "dec.pigz")
		row("    libdeflate-gunzip -c", "dec.libdeflate-gunzip")
		row("    installer", "dec.inst")
		row("    installer from", "dec.src")
		row("    ratio (time) to gzip / pigz / libdeflate", "dec.ratio")
		print ""
		row("peak RSS, largest process, installer (a)", "rss.a")
		row("    installer (b), cp included", "rss.b")
		row("    makeself --noexec", "rss.ms")
	}' $files
cat <<'EOF'

(a) ends when the stand-in zv starts; (b) and makeself --noexec run to the
exit. The strace estimate: objects written = start to kvap's exec; unpack =
kvap's run; hand-over = kvap's exit to the end of "zv install" (links,
config and the spawn included); report = the installed zv's version and
bin; clean-up = to the installer's exit. Decompression writes its output
to a file; the installer's figure is its objects and unpack steps: kvap
written, then the payload inflated into kvap while kvap writes the tree.
EOF
echo
echo "total time of the benchmark: $(($(date +%s) - t_begin)) s"
