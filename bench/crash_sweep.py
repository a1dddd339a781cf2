#!/usr/bin/env python3
"""Crashes at random points of real runs on real release pairs, then a rerun.

    python3 bench/crash_sweep.py [--build-dir build] [--pairs postgresql,date-fns]
                                 [--points 20] [--seed 1] [--cache ~/.cache/vorn-bench]

For each pair (fetched and unpacked as bench/make_compare.py does), `vorn
make` builds the patch from OLD to NEW.  Each point copies OLD to a work
tree, starts the patch executable on it and kills it with SIGKILL after a
delay drawn at random from the length of an uncut run, as a crash or a
power cut of the process would end it.  The tree is then read: every file
of either release must hold its old content or its new one, or be absent
where one release lacks it (the temp files may stand beside them).  The
one exception the format makes: a file NEW adds is checked by a patch of
an empty file, so an empty add makes it first, and a cut between the two
leaves it empty (counted apart).  A second run of the same patch
(answering y, as the stamp may already hold the patch's number) must then
bring the tree to NEW exactly.

It prints, for each pair: the kill points tried, how many fell inside the
run, the files seen neither old nor new (target 0), the added files left
empty between their add and their patch, and the reruns that reached the
new release (target: all).
"""

import argparse
import hashlib
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import make_compare  # noqa: E402  (fetching and unpacking the pairs)

REPO = Path(__file__).resolve().parent.parent
TEMP_NAMES = {"VTmpFl69.pch", "VORNPCH0.NEW"}
STAMP = "VORNPCH0.VER"
EMPTY = hashlib.sha256(b"").hexdigest()


def digest_tree(root: Path):
    files = {}
    for path in root.rglob("*"):
        if path.is_file() and not path.is_symlink():
            rel = path.relative_to(root).as_posix()
            files[rel] = hashlib.sha256(path.read_bytes()).hexdigest()
    return files


def copy_tree(source: Path, target: Path):
    if target.exists():
        shutil.rmtree(target)
    shutil.copytree(source, target, symlinks=True)
    subprocess.run(["sync"], check=True)


def judge(old, new, seen):
    """The files that are wrong, and the added files still empty."""
    wrong = []
    empty = []
    for rel in sorted(set(old) | set(new)):
        got = seen.get(rel)
        if got is None:
            if rel in old and rel in new:
                wrong.append(rel + " missing")
        elif rel not in old and got == EMPTY:
            empty.append(rel)
        elif got != old.get(rel) and got != new.get(rel):
            wrong.append(rel + " neither old nor new")
    for rel in seen:
        if rel not in old and rel not in new and rel not in TEMP_NAMES and rel != STAMP:
            wrong.append(rel + " should not be there")
    return wrong, empty


def sweep(pair, vorn: Path, cache: Path, points: int, rng: random.Random, work: Path):
    old_dir = make_compare.unpacked(pair, "old", cache)
    new_dir = make_compare.unpacked(pair, "new", cache)
    patch = work / "PATCH.EXE"
    subprocess.run([str(vorn), "make", str(old_dir), str(new_dir), "-o", str(patch), "--number", "2",
                    "--quiet"], check=True, stderr=subprocess.DEVNULL)
    old = digest_tree(old_dir)
    new = digest_tree(new_dir)
    tree = work / "T"

    copy_tree(old_dir, tree)
    start = time.perf_counter()
    clean = subprocess.run([str(patch), str(tree)], stdout=subprocess.DEVNULL)
    length = time.perf_counter() - start
    if clean.returncode != 0:
        raise SystemExit(f"{pair.name}: the uncut run exits {clean.returncode}")

    inside = wrong_files = empty_files = reached = 0
    for point in range(points):
        copy_tree(old_dir, tree)
        delay = rng.uniform(0, length)
        child = subprocess.Popen([str(patch), str(tree)], stdout=subprocess.DEVNULL)
        time.sleep(delay)
        cut = child.poll() is None
        if cut:
            child.send_signal(signal.SIGKILL)
        child.wait()
        inside += cut
        wrong, empty = judge(old, new, digest_tree(tree))
        wrong_files += len(wrong)
        empty_files += len(empty)
        second = subprocess.run([str(patch), str(tree)], input=b"y", stdout=subprocess.PIPE)
        after = digest_tree(tree)
        after.pop(STAMP, None)
        ok = second.returncode == 0 and after == new
        reached += ok
        if wrong or not ok:
            print(f"  {pair.name} point {point} ({delay:.3f} s, cut: {cut}): "
                  f"{'; '.join(wrong[:5]) or 'tree fine'}; rerun status {second.returncode}, "
                  f"{'reached NEW' if ok else 'did NOT reach NEW'}", flush=True)
    return inside, wrong_files, empty_files, reached, length


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build-dir", type=Path, default=REPO / "build")
    ap.add_argument("--pairs", default="postgresql,date-fns")
    ap.add_argument("--points", type=int, default=20)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--cache", type=Path, default=Path.home() / ".cache" / "vorn-bench")
    args = ap.parse_args()
    rng = random.Random(args.seed)
    pairs = {p.name: p for p in make_compare.PAIRS}
    print("| pair | uncut run (s) | kill points | inside the run | files neither old nor new "
          "| added files left empty | reruns that reached NEW |")
    print("|---|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as tmp:
        for name in args.pairs.split(","):
            work = Path(tmp) / name
            work.mkdir()
            inside, wrong, empty, reached, length = sweep(pairs[name], args.build_dir / "vorn",
                                                          args.cache, args.points, rng, work)
            print(f"| {name} | {length:.2f} | {args.points} | {inside} | {wrong} | {empty} | "
                  f"{reached} / {args.points} |", flush=True)


if __name__ == "__main__":
    main()
