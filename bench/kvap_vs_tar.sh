#!/bin/sh
# Times kvap -iq against GNU tar -x, bsdtar -x and cpio -idm on the same
# trees in one run, and prints kvap's wall time and peak resident memory
# as ratios to theirs.
#
#   bench/kvap_vs_tar.sh [BUILDDIR]
#
# BUILDDIR (default build/ beside this script) holds bin/kvap and
# bin/mkkvap. Environment: BENCH_FILES (small files, default 5000),
# BENCH_BIG_MB (size of the one big file, default 1024, 0 skips it),
# BENCH_RUNS (runs per tool, best taken, default 5). Tools that are not
# installed are skipped. Work files go under $TMPDIR, removed at the end.
set -eu
here=$(cd "$(dirname "$0")" && pwd -P)
build=${1:-$here/../build}
kvap=$build/bin/kvap
mkkvap=$build/bin/mkkvap
files=${BENCH_FILES:-5000}
big_mb=${BENCH_BIG_MB:-1024}
runs=${BENCH_RUNS:-5}
for p in "$kvap" "$mkkvap"; do
	[ -x "$p" ] || { echo "kvap_vs_tar: $p is not built" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "kvap_vs_tar: needs /usr/bin/time (apt-get install time)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kvapbench.XXXXXX")
trap 'rm -rf "$work"' EXIT

have() { command -v "$1" >/dev/null 2>&1; }
now() { date +%s%N; }

# A tree of $files files of 0 to 4 KiB in 100 directories, fixed seed.
make_small() {
	mkdir -p "$1"
	awk -v n="$files" -v root="$1" 'BEGIN {
		srand(7)
		for (i = 0; i < n; i++) {
			d = sprintf("%s/d%02d", root, i % 100)
			if (i < 100) system("mkdir -p " d)
			f = sprintf("%s/f%05d", d, i)
			len = int(rand() * 4096)
			s = ""
			for (j = 0; j < len; j += 64) s = s sprintf("%064x", i * 131 + j)
			printf "%s", substr(s, 1, len) > f
			close(f)
		}
	}'
}

make_big() {
	mkdir -p "$1"
	head -c "$((big_mb * 1024 * 1024))" /dev/urandom >"$1/big.bin"
}

# run NAME ARCHIVE CMD...: best wall time (ms) and the largest peak RSS
# (KiB) of $runs extractions of ARCHIVE into fresh directories.
run() {
	name=$1 archive=$2
	shift 2
	best= rss=0
	i=0
	while [ "$i" -lt "$runs" ]; do
		dest=$work/out
		rm -rf "$dest"
		mkdir "$dest"
		t0=$(now)
		(cd "$dest" && /usr/bin/time -f %M -o "$work/rss" "$@" <"$archive" >/dev/null 2>"$work/err") || {
			echo "kvap_vs_tar: $name failed:" >&2
			cat "$work/err" >&2
			exit 1
		}
		t1=$(now)
		ms=$(((t1 - t0) / 1000000))
		r=$(tail -n 1 "$work/rss")
		if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
		if [ "$r" -gt "$rss" ]; then rss=$r; fi
		i=$((i + 1))
	done
	rm -rf "$work/out"
	echo "$name $best $rss" >>"$work/results"
}

bench_tree() {
	label=$1 tree=$2
	: >"$work/results"
	"$mkkvap" -m -o "$work/a.kvap" "$tree"
	tar -C "$tree" -cf "$work/a.tar" .
	(cd "$tree" && find . -depth -print | cpio -o -H newc --quiet >"$work/a.cpio")
	run kvap "$work/a.kvap" "$kvap" -iqm
	run gnutar "$work/a.tar" tar -xf -
	if have bsdtar; then run bsdtar "$work/a.tar" bsdtar -xf -; fi
	if have cpio; then run cpio "$work/a.cpio" cpio -idm --quiet; fi
	echo "== $label"
	awk '
		{ name[NR] = $1; ms[NR] = $2; rss[NR] = $3 }
		END {
			printf "%-8s %10s %12s %14s %14s\n", "tool", "wall ms", "peak KiB", "kvap/tool wall", "kvap/tool RSS"
			for (i = 1; i <= NR; i++) {
				w = ms[i] > 0 ? ms[1] / ms[i] : 0
				printf "%-8s %10d %12d %14.2f %14.2f\n", name[i], ms[i], rss[i], w, rss[1] / rss[i]
			}
		}' "$work/results"
	kvap_rss=$(awk '$1 == "kvap" { print $3 }' "$work/results")
	echo "$label $kvap_rss" >>"$work/kvap_rss"
	rm -f "$work/a.kvap" "$work/a.tar" "$work/a.cpio"
}

make_small "$work/small"
bench_tree "$files small files" "$work/small"
rm -rf "$work/small"
if [ "$big_mb" -gt 0 ]; then
	make_big "$work/big"
	bench_tree "one file of $big_mb MiB" "$work/big"
	rm -rf "$work/big"
fi
echo "== kvap peak RSS (KiB) per tree"
cat "$work/kvap_rss"
