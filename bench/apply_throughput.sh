#!/usr/bin/env bash
# Apply throughput of the patcher against cat of the same bytes, on this
# machine in this run, and the patcher's peak memory.
#
#   bench/apply_throughput.sh [SIZE_MIB]      (default 512)
#
# Two runs: a patch executable that adds a SIZE_MIB file (archive -> file),
# and one that rebuilds it with copies of 1 MiB ranges and small inserts
# (old file -> new file).  cat copies the same source to a new file each
# time.  Every command runs three times; the best time counts.
set -euo pipefail
cd "$(dirname "$0")/.."
mib=${1:-512}
bash scripts/build.sh >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
./build/make_bench_patches build/vornpatch $((mib * 1048576)) "$work"
mkdir "$work/tree"

best() {  # best wall seconds of three runs of "$@"; peak RSS (KiB) in $peak
  local t best_t=
  peak=0
  for _ in 1 2 3; do
    "$pre_hook"
    /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null
    read -r t rss <"$work/time"
    (( rss > peak )) && peak=$rss
    if [ -z "$best_t" ] || awk "BEGIN{exit !($t < $best_t)}"; then best_t=$t; fi
  done
  echo "$best_t"
}

report() {  # name seconds peak_kib
  awk -v n="$1" -v t="$2" -v m="$mib" -v p="$3" \
    'BEGIN{ if (t <= 0) t = 0.001; printf "%-34s %7.2f s %8.0f MiB/s  peak %6.1f MiB\n", n, t, m / t, p / 1024 }'
}

# Add: the patcher copies the archive's data into a new file.
pre_hook=clean_add; clean_add() { rm -f "$work/tree/BIG.DAT" "$work/tree/VORNPCH0.VER" "$work/copy"; }
t_add=$(best "$work/ADD.EXE" "$work/tree"); p_add=$peak
t_cat_add=$(best sh -c "cat '$work/ADD.EXE' > '$work/copy'"); p_cat=$peak
"$work/ADD.EXE" "$work/tree" >/dev/null
cp "$work/tree/BIG.DAT" "$work/BIG.OLD"

# Patch: the patcher rebuilds the file from its old version.
pre_hook=reset_patch; reset_patch() { cp "$work/BIG.OLD" "$work/tree/BIG.DAT"; rm -f "$work/tree/VORNPCH0.VER" "$work/copy"; sync; }
t_patch=$(best "$work/PATCH.EXE" "$work/tree"); p_patch=$peak
t_cat_patch=$(best sh -c "cat '$work/BIG.OLD' > '$work/copy'")

echo "apply throughput, ${mib} MiB, $(nproc) cores"
report "patcher: add (archive -> file)" "$t_add" "$p_add"
report "cat of the same bytes" "$t_cat_add" "$p_cat"
report "patcher: patch (old -> new file)" "$t_patch" "$p_patch"
report "cat of the same bytes" "$t_cat_patch" "$p_cat"
awk -v a="$t_add" -v c="$t_cat_add" -v p="$t_patch" -v d="$t_cat_patch" \
  'BEGIN{ printf "share of cat: add %.2f, patch %.2f (target >= 0.50)\n", c / a, d / p }'
