#!/usr/bin/env python3
"""What vorn make's check of the whole patch executable costs: the patcher's
run over OLD in memory (vorn-sim check), on the release pairs of
make_compare.py.

    python3 bench/make_check_cost.py [--build-dir build] [--base-vorn PATH]
                                     [--cache ~/.cache/vorn-bench] [--pairs A,B]

For each pair it times `vorn make OLD NEW -o PATCH --number 2 --quiet` (all
cores, the check included), then `vorn-sim check OLD NEW PATCH` alone on the
patch made, with peak memory; with --base-vorn, also the make of a vorn
built without the check, for the difference end to end.  Each command runs
three times under /usr/bin/time; the best wall time is shown.  Trees come
from make_compare.py's cache (downloaded there on first use).
"""

import argparse
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import make_compare  # noqa: E402  (the pairs and their trees)

RUNS = 3


def timed(cmd):
    """Best wall seconds and largest peak resident MiB over RUNS runs."""
    best, peak = None, 0.0
    for _ in range(RUNS):
        out = subprocess.run(["/usr/bin/time", "-f", "%e %M", *map(str, cmd)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        last = out.stderr.strip().splitlines()[-1].split()
        if out.returncode != 0:
            sys.exit(f"{cmd[0]} failed ({out.returncode}): {out.stderr}")
        seconds, kib = float(last[0]), int(last[1])
        best = seconds if best is None else min(best, seconds)
        peak = max(peak, kib / 1024)
    return best, peak


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build-dir", type=Path, default=make_compare.REPO / "build")
    ap.add_argument("--base-vorn", type=Path, help="a vorn built without the check")
    ap.add_argument("--cache", type=Path, default=Path.home() / ".cache" / "vorn-bench")
    ap.add_argument("--pairs", default="typescript,webpack,date-fns,esbuild,postgresql")
    args = ap.parse_args()
    vorn = (args.build_dir / "vorn").resolve()
    sim = (args.build_dir / "vorn-sim").resolve()
    cache = args.cache.expanduser().resolve()
    pairs = [p for p in make_compare.PAIRS if p.name in args.pairs.split(",")]

    print("| pair | files (new) | MiB (new) | make | check alone | check's peak memory |"
          + (" make without the check |" if args.base_vorn else ""))
    print("|---|---|---|---|---|---|" + ("---|" if args.base_vorn else ""))
    with tempfile.TemporaryDirectory(prefix="vorn-check-") as tmp:
        for pair in pairs:
            old = make_compare.unpacked(pair, "old", cache)
            new = make_compare.unpacked(pair, "new", cache)
            files = [f for f in new.rglob("*") if f.is_file() and not f.is_symlink()]
            mib = sum(f.stat().st_size for f in files) / (1 << 20)
            patch = Path(tmp) / f"{pair.name}.exe"
            make = [vorn, "make", old, new, "-o", patch, "--number", "2", "--quiet"]
            make_s, _ = timed(make)
            check_s, check_mib = timed([sim, "check", old, new, patch])
            row = (f"| {pair.name} | {len(files)} | {mib:.1f} | {make_s:.2f} s | "
                   f"{check_s:.2f} s | {check_mib:.0f} MiB |")
            if args.base_vorn:
                base_s, _ = timed([args.base_vorn.resolve(), *make[1:]])
                row += f" {base_s:.2f} s |"
            print(row, flush=True)


if __name__ == "__main__":
    main()
