#!/usr/bin/env python3
"""What --memory costs: `vorn make` on every pair of make_compare.py at
each memory limit, the patch's size beside the one made without a limit
(the exact matcher), and the peak resident memory of each run.

    python3 bench/memory_limits.py [--build-dir build] [--vorn PATH]
                                   [--cache ~/.cache/vorn-bench] [--pairs A,B]
                                   [--limits 256M,1G] [--jobs N]

The trees come from make_compare.py's cache (fetched there when missing).
Each run is `vorn make OLD NEW -o PATCH --number 2 --json -j N --memory M`
under /usr/bin/time; "exact" is the run with a limit no file reaches.
"""

import argparse
import json
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import make_compare  # noqa: E402

EXACT = "64G"


def run(vorn, old, new, patch, limit, jobs):
    cmd = ["/usr/bin/time", "-f", "%e %M", str(vorn), "make", str(old), str(new), "-o",
           str(patch), "--number", "2", "--json", "-j", str(jobs), "--memory", limit]
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          check=True)
    seconds, kib = proc.stderr.strip().splitlines()[-1].split()
    summary = json.loads(proc.stdout)
    return summary["executable_bytes"], summary["bounded"], float(seconds), int(kib) / 1024


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    make_compare.add_tree_arguments(ap)
    ap.add_argument("--limits", default="256M,1G")
    ap.add_argument("--jobs", type=int, default=1)
    args = ap.parse_args()
    vorn, pairs, cache = make_compare.chosen(args)
    limits = args.limits.split(",")
    print("| pair | largest file MiB | exact bytes | exact peak MiB | "
          + " | ".join(f"{m} bytes (+%) | {m} bounded files | {m} peak MiB | {m} s" for m in limits)
          + " | exact s |")
    print("|" + "---|" * (5 + 4 * len(limits)))
    with tempfile.TemporaryDirectory(prefix="vorn-limits-") as tmp:
        patch = Path(tmp) / "PATCH.EXE"
        for pair in pairs:
            old = make_compare.unpacked(pair, "old", cache)
            new = make_compare.unpacked(pair, "new", cache)
            largest = max((f.stat().st_size for root in (old, new) for f in root.rglob("*")
                           if f.is_file() and not f.is_symlink()), default=0)
            exact, _, exact_s, exact_peak = run(vorn, old, new, patch, EXACT, args.jobs)
            cells = []
            for limit in limits:
                size, bounded, seconds, peak = run(vorn, old, new, patch, limit, args.jobs)
                cells.append(f"{size:,} ({100 * (size - exact) / exact:+.2f}%) | {bounded} | "
                             f"{peak:.1f} | {seconds:.2f}")
            print(f"| {pair.name} | {largest / 2**20:.1f} | {exact:,} | {exact_peak:.1f} | "
                  + " | ".join(cells) + f" | {exact_s:.2f} |", flush=True)


if __name__ == "__main__":
    main()
