#!/usr/bin/env bash
# Apply throughput of the patcher against cat of the same bytes, on this
# machine in this run, and the patcher's peak memory.
#
#   bench/apply_throughput.sh [SIZE_MIB]      (default 512)
#
# Two runs: a patch executable that adds a SIZE_MIB file (archive -> file),
# and one that rebuilds it with copies of 1 MiB ranges and small inserts
# (old file -> new file).  cat copies the same source to a new file each
# time; where the kernel offers it, cat copies inside the kernel
# (copy_file_range), so dd with the patcher's own chunk size is shown too,
# as the cost of the same copy through user space.  Every command runs
# three times; the best time counts.
set -euo pipefail
cd "$(dirname "$0")/.."
mib=${1:-512}
build=${BUILD_DIR:-build}
bash scripts/build.sh >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$build/make_bench_patches" "$build/vornpatch" $((mib * 1048576)) "$work"
mkdir "$work/tree"

best() {  # prints the best wall seconds of three runs of "$@" and the peak RSS (KiB)
  local t rss best_t= peak=0
  for _ in 1 2 3; do
    "$pre_hook"
    /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null
    read -r t rss <"$work/time"
    (( rss > peak )) && peak=$rss
    if [ -z "$best_t" ] || awk "BEGIN{exit !($t < $best_t)}"; then best_t=$t; fi
  done
  echo "$best_t $peak"
}

report() {  # name seconds peak_kib
  awk -v n="$1" -v t="$2" -v m="$mib" -v p="$3" \
    'BEGIN{ if (t <= 0) t = 0.001; printf "%-36s %7.2f s %8.0f MiB/s", n, t, m / t
           if (p > 0) printf "  peak %6.1f MiB", p / 1024
           printf "\n" }'
}

# Add: the patcher copies the archive's data into a new file.
pre_hook=clean_add; clean_add() { rm -f "$work/tree/BIG.DAT" "$work/tree/VORNPCH0.VER" "$work/copy"; }
read -r t_add p_add < <(best "$work/ADD.EXE" "$work/tree")
read -r t_cat_add p_cat < <(best sh -c "cat '$work/ADD.EXE' > '$work/copy'")
read -r t_dd_add _ < <(best dd if="$work/ADD.EXE" of="$work/copy" bs=28672 status=none)
"$work/ADD.EXE" "$work/tree" >/dev/null
cp "$work/tree/BIG.DAT" "$work/BIG.OLD"

# Patch: the patcher rebuilds the file from its old version.
pre_hook=reset_patch; reset_patch() { cp "$work/BIG.OLD" "$work/tree/BIG.DAT"; rm -f "$work/tree/VORNPCH0.VER" "$work/copy"; sync; }
read -r t_patch p_patch < <(best "$work/PATCH.EXE" "$work/tree")
read -r t_cat_patch _ < <(best sh -c "cat '$work/BIG.OLD' > '$work/copy'")

echo "apply throughput, ${mib} MiB, $(nproc) cores"
report "patcher: add (archive -> file)" "$t_add" "$p_add"
report "cat of the same bytes" "$t_cat_add" "$p_cat"
report "dd of the same bytes, 28 KiB blocks" "$t_dd_add" 0
report "patcher: patch (old -> new file)" "$t_patch" "$p_patch"
report "cat of the same bytes" "$t_cat_patch" "$p_cat"
awk -v a="$t_add" -v c="$t_cat_add" -v p="$t_patch" -v d="$t_cat_patch" \
  'BEGIN{ printf "share of cat: add %.2f, patch %.2f (target >= 0.50)\n", c / a, d / p }'
