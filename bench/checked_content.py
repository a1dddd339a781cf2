#!/usr/bin/env python3
"""What checked content costs: on every pair of make_compare.py, the patch
that `vorn make` writes by default (every whole file sent as a patch of one
insert, a new file as an empty add and such a patch, so that the CRC checks
every byte) beside the one `--plain-adds` writes, in bytes and in apply time.

    python3 bench/checked_content.py [--build-dir build] [--vorn PATH]
                                     [--cache ~/.cache/vorn-bench] [--pairs A,B]
                                     [--runs 3]

Apply time is the best of --runs runs of the patch on a fresh copy of OLD
(the disk synced before each), wall time of the process.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import make_compare  # noqa: E402


def make(vorn, old, new, patch, extra):
    out = subprocess.run([str(vorn), "make", str(old), str(new), "-o", str(patch), "--number",
                          "2", "--json", *extra], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         text=True, check=True)
    return json.loads(out.stdout)


def apply_time(patch, old, work, runs):
    best = None
    for _ in range(runs):
        target = work / "target"
        shutil.rmtree(target, ignore_errors=True)
        shutil.copytree(old, target, symlinks=True)
        os.sync()
        start = time.perf_counter()
        subprocess.run([str(patch), str(target)], stdout=subprocess.DEVNULL, check=True)
        seconds = time.perf_counter() - start
        best = seconds if best is None else min(best, seconds)
    shutil.rmtree(work / "target")
    return best


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    make_compare.add_tree_arguments(ap)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    vorn, pairs, cache = make_compare.chosen(args)
    print("| pair | plain: adds / patches | plain adds: bytes | checked: bytes | more | "
          "plain: apply s | checked: apply s | unchecked adds left |")
    print("|---|---|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory(prefix="vorn-checked-") as tmp:
        work = Path(tmp)
        for pair in pairs:
            old = make_compare.unpacked(pair, "old", cache)
            new = make_compare.unpacked(pair, "new", cache)
            plain = make(vorn, old, new, work / "PLAIN.EXE", ["--plain-adds"])
            checked = make(vorn, old, new, work / "CHECKED.EXE", [])
            plain_s = apply_time(work / "PLAIN.EXE", old, work, args.runs)
            checked_s = apply_time(work / "CHECKED.EXE", old, work, args.runs)
            a, b = plain["executable_bytes"], checked["executable_bytes"]
            print(f"| {pair.name} | {plain['added']} / {plain['patched']} | {a:,} | {b:,} | "
                  f"{b - a:+,} ({100 * (b - a) / a:+.3f}%) | {plain_s:.2f} | {checked_s:.2f} | "
                  f"{checked['unchecked']} |", flush=True)


if __name__ == "__main__":
    main()
