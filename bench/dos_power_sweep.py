#!/usr/bin/env python3
"""Power lost at random points of real runs of the DOS stub under FreeDOS.

    python3 bench/dos_power_sweep.py [--points N] [--seed S] [--delays D1,D2,...] [--jobs J]
                                     [--build DIR]

A release pair (files patched to other lengths and to the same length, a
large one among them, files added and deleted, one touched) is made into a
patch executable with the DOS stub (build/vorn, build/vornpatch.exe).  Each
point: a FAT16 disk holding the old tree and the patch is booted under
FreeDOS (tests/freedos.py), the run started, and the emulator killed a
random time after the run began (or at each of --delays, in seconds), as
power is lost; then the same disk is booted again and the patch run once
more.  Reported: the points tried, the runs whose tree then is the new
release, and for the others each file that is neither old nor new (or
missing), with what the first run had printed when it was cut off.
Status 1 when some run did not reach the new release.
"""
import argparse
import concurrent.futures
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests"))
import freedos  # noqa: E402

CUT_MARK = "SWEEP: THE RUN STARTS"
STAMP = "VORNPCH0.VER"
TEMP = "VTMPFL69.PCH"


def release(old, new, seed):
    r = random.Random(seed)
    os.makedirs(os.path.join(old, "DATA"))
    os.makedirs(os.path.join(new, "DATA"))

    def put(root, name, data):
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)

    big = r.randbytes(1 << 20)
    new_big = bytearray(big)
    for _ in range(12):
        p = r.randrange(len(new_big) - 3000)
        new_big[p:p + 1000] = r.randbytes(1400)
    put(old, "BIG.DAT", big)
    put(new, "BIG.DAT", bytes(new_big))
    for i in range(6):
        text = b"".join(b"line %04d of file %d\r\n" % (n, i) for n in range(400))
        changed = text.replace(b"line 0100", b"LINE 0100 changed") if i % 2 else \
            text.replace(b"line 0100", b"LINE-0100")  # the same length
        put(old, os.path.join("DATA", "F%d.TXT" % i), text)
        put(new, os.path.join("DATA", "F%d.TXT" % i), changed)
    put(old, "GONE.TXT", b"deleted by the patch\r\n")
    put(old, "KEEP.TXT", b"same bytes, new time\r\n")
    put(new, "KEEP.TXT", b"same bytes, new time\r\n")
    os.utime(os.path.join(old, "KEEP.TXT"), (1000000000, 1000000000))
    os.utime(os.path.join(new, "KEEP.TXT"), (1500000000, 1500000000))
    put(new, "ADDED.DAT", r.randbytes(400000))
    put(new, os.path.join("DATA", "NEW.TXT"), b"added\r\n" * 50)


def tree(root):
    files = {}
    for base, _, names in os.walk(root):
        for n in names:
            p = os.path.join(base, n)
            files[os.path.relpath(p, root).upper()] = open(p, "rb").read()
    return files


def one_point(base_image, delay, old, new, work):
    image = os.path.join(work, "C.IMG")
    shutil.copyfile(base_image, image)
    status, console = freedos.boot(image, 300, CUT_MARK, delay)
    cut = status == 3
    first = console.split(CUT_MARK, 1)[-1].strip().splitlines()
    status2, console2 = freedos.boot(image, 300)
    out = os.path.join(work, "OUT")
    os.makedirs(out)
    r = subprocess.run(["mcopy", "-s", "-n", "-i", image + "@@" + str(freedos.OFFSET), "::/T", out + "/"],
                       env=freedos.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if r.returncode != 0:
        return delay, cut, False, ["(the disk cannot be read: %s)" % r.stderr.decode().strip()], first, ""
    got = tree(os.path.join(out, "T"))
    got.pop(STAMP, None)
    left = got.pop(TEMP, None)
    bad = []
    for name in sorted(set(old) | set(new) | set(got)):
        if got.get(name) == new.get(name):
            continue
        state = "missing" if name not in got else ("old" if got[name] == old.get(name) else "neither old nor new")
        bad.append("%s: %s" % (name, state))
    if left is not None:
        bad.append("%s left behind (%d bytes)" % (TEMP, len(left)))
    recovered = [l for l in console2.splitlines() if l.startswith("Recover: ")]
    return delay, cut, not bad, bad, first[-3:], " ".join(recovered)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--points", type=int, default=24)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--delays")
    ap.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) // 2))
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    args = ap.parse_args()
    if freedos.floppy() is None:
        print("dos_power_sweep: no FreeDOS floppy (../shared/freedos/fd144.img or $FREEDOS_FLOPPY): skipped")
        return 77
    work = tempfile.mkdtemp(prefix="power-sweep-")
    try:
        old, new, c = (os.path.join(work, d) for d in ("old", "new", "c"))
        release(old, new, args.seed)
        os.makedirs(os.path.join(c, "T"))
        shutil.copytree(old, os.path.join(c, "T"), dirs_exist_ok=True)
        subprocess.run([os.path.join(args.build, "vorn"), "make", old, new, "-o", os.path.join(c, "P.EXE"),
                        "--number", "2", "--stub", os.path.join(args.build, "vornpatch.exe"), "--quiet"],
                       check=True, stdout=subprocess.DEVNULL)
        # The second run after a completed one meets its own stamp and is
        # told so; the empty input answers the question with "not y".
        with open(os.path.join(c, "KEYS.TXT"), "wb"):
            pass
        with open(os.path.join(c, "RUN.BAT"), "wb") as f:
            f.write(freedos.batch(["@ECHO OFF", "ECHO " + CUT_MARK, "C:\\P.EXE C:\\T < C:\\KEYS.TXT"]))
        base = os.path.join(work, "BASE.IMG")
        freedos.disk(base, 16, c)
        old_tree, new_tree = tree(old), tree(new)

        # How long a whole run takes, so that the cuts fall inside it.
        t0 = time.monotonic()
        probe = os.path.join(work, "PROBE.IMG")
        shutil.copyfile(base, probe)
        status, console = freedos.boot(probe, 300)
        length = time.monotonic() - t0
        if status != 0 or "Complete" not in console:
            print("the uncut run failed:\n" + console)
            return 2
        if args.delays:
            delays = [float(d) for d in args.delays.split(",")]
        else:
            r = random.Random(args.seed)
            delays = sorted(round(r.uniform(0, length), 3) for _ in range(args.points))
        print("an uncut boot with the run: %.1f s; %d cut points" % (length, len(delays)))
        results = []
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            jobs = []
            for i, d in enumerate(delays):
                w = os.path.join(work, "P%03d" % i)
                os.makedirs(w)
                jobs.append(pool.submit(one_point, base, d, old_tree, new_tree, w))
            for j in jobs:
                results.append(j.result())
        reached = 0
        recoveries = 0
        for delay, cut, ok, bad, last, recovered in results:
            reached += ok
            recoveries += bool(recovered)
            what = "cut" if cut else "not cut (the run had ended)"
            print("%7.3f s  %-28s %-20s %s" % (delay, what, "new release" if ok else "NOT the new release",
                                               recovered))
            if not ok:
                print("           cut after: " + " | ".join(l.strip()[-60:] for l in last))
                for b in bad:
                    print("           " + b)
        cuts = sum(1 for r in results if r[1])
        print("points tried: %d (%d cut inside the run); reached the new release: %d; "
              "second runs that recovered a file: %d" % (len(results), cuts, reached, recoveries))
        return 0 if reached == len(results) else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
