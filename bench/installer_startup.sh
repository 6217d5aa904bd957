#!/bin/sh
# Times the installer against a plain shell self-extractor (a sh header in
# front of a tar.gz of the same tree, which unpacks into a temporary
# directory, runs a startup script that does nothing and removes the
# directory), side by side in one run, on a release-sized tree: about 16 MB
# in about 2,000 files copied from /usr. The product's "zv install" does
# nothing, so both sides measure unpacking and clean-up only.
#
# Then shows the installer's peak resident memory for a 16 MB and a 500 MB
# payload, and the time to build the image of a 100 MB payload.
#
#   sh bench/installer_startup.sh [BUILDDIR]    (default: build)
#
# Needs /usr/bin/time (package "time"). Uses about 3 GB under $TMPDIR.
set -eu
src=$(cd "$(dirname "$0")/.." && pwd -P)
build=${1:-$src/build}
runs=${ZV_BENCH_RUNS:-11}
[ -x /usr/bin/time ] || { echo "bench: /usr/bin/time is missing (apt-get install time)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/zvbench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# A tree of about 16 MB in about 2,000 files: regular files of 1 KB to
# 32 KB under /usr, in sorted order, so every run picks the same files.
tree=$work/tree
mkdir -p "$tree"
find /usr/share /usr/lib -type f -size +1k -size -32k -printf '%s %p\n' 2>/dev/null |
LC_ALL=C sort -k2 |
awk -v max=$((16 * 1024 * 1024)) -v maxn=2000 '
	{ sz = $1; sub(/^[0-9]+ /, "")
	  if (total + sz > max) next
	  total += sz; n++; print; if (n >= maxn) exit }' >"$work/list"
i=0
while IFS= read -r f; do
	i=$((i + 1))
	d=$tree/d$((i % 40))
	mkdir -p "$d"
	cp "$f" "$d/$i-${f##*/}"
done <"$work/list"
printf '#!/bin/sh\nexit 0\n' >"$tree/zv"
chmod 755 "$tree/zv"
files=$(find "$tree" -type f | wc -l)
bytes=$(du -sb "$tree" | cut -f1)
echo "tree: $files files, $bytes bytes"

# The peer: sh header + tar.gz, the classic self-extracting script.
mkpeer() { # TREE OUT
	(cd "$1" && tar -czf "$work/peer.tgz" .)
	cat >"$2" <<'HDR'
#!/bin/sh
d=$(mktemp -d "${TMPDIR:-/tmp}/selfx.XXXXXX") || exit 1
skip=$(awk '/^__ARCHIVE__$/ { print NR + 1; exit }' "$0")
tail -n +"$skip" "$0" | (cd "$d" && tar -xzf -) || exit 1
(cd "$d" && ./zv install) ; rc=$?
rm -rf "$d"
exit $rc
__ARCHIVE__
HDR
	cat "$work/peer.tgz" >>"$2"
	chmod 755 "$2"
}

sh "$src/tools/mkinstaller" -B "$build" "$tree" "$work/inst16"
mkpeer "$tree" "$work/peer16"
echo "images: installer $(wc -c <"$work/inst16") bytes, peer $(wc -c <"$work/peer16") bytes"

# One measurement: prints "seconds maxrss_kb" (the largest process of the run:
# the installer, the unpacker or zv).
measure() {
	/usr/bin/time -f '%e %M' -o "$work/t" "$@" >/dev/null 2>"$work/err" || {
		cat "$work/err" >&2
		exit 1
	}
	cat "$work/t"
}
median() { LC_ALL=C sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Wall time of one run in seconds, to the microsecond.
wall() {
	t0=$(date +%s%N)
	"$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
	t1=$(date +%s%N)
	awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f\n", (b - a) / 1e9 }'
}

mkdir -p "$work/run"
: >"$work/inst.times"
: >"$work/peer.times"
n=0
while [ $n -lt "$runs" ]; do
	n=$((n + 1))
	# Alternate the two so that neither gets a warmer cache.
	wall env ZV_NOLINKS=1 TMPDIR="$work/run" "$work/inst16" "$work/run/dest" >>"$work/inst.times"
	wall env TMPDIR="$work/run" "$work/peer16" >>"$work/peer.times"
done
ti=$(median <"$work/inst.times")
tp=$(median <"$work/peer.times")
echo "startup, median of $runs: installer ${ti}s, shell+tar.gz peer ${tp}s, ratio installer/peer $(awk -v a="$ti" -v b="$tp" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"

rss() { # IMAGE
	m=$(measure env ZV_NOLINKS=1 TMPDIR="$work/run" "$1" "$work/run/dest")
	echo "${m#* }"
}
echo "peak RSS, 16 MB payload: $(rss "$work/inst16") KiB (largest process of the run)"

# 500 MB of poorly compressible data in 50 files.
big=$work/big
mkdir -p "$big"
printf '#!/bin/sh\nexit 0\n' >"$big/zv"
chmod 755 "$big/zv"
i=0
while [ $i -lt 50 ]; do
	head -c $((10 * 1024 * 1024)) /dev/urandom >"$big/f$i"
	i=$((i + 1))
done
sh "$src/tools/mkinstaller" -B "$build" "$big" "$work/inst500"
echo "peak RSS, 500 MB payload: $(rss "$work/inst500") KiB (image $(wc -c <"$work/inst500") bytes)"
rm -f "$work/inst500"

# Build time of a 100 MB payload image (the tools are already built).
rm -f "$big"/f1? "$big"/f[2-4]?
t0=$(date +%s.%N)
sh "$src/tools/mkinstaller" -B "$build" "$big" "$work/inst100"
t1=$(date +%s.%N)
echo "build of a $(du -sb "$big" | cut -f1)-byte payload: $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }')s"
