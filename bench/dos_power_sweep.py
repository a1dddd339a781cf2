#!/usr/bin/env python3
"""Power lost at points of real runs of the DOS stub under FreeDOS.

    python3 bench/dos_power_sweep.py [--points N] [--seed S] [--delays D1,D2,...]
                                     [--calls all|N,A-B,...] [--writes all|K,A-B,...]
                                     [--release large|small] [--probes P] [--keep DIR]
                                     [--jobs J] [--build DIR]

A release pair is made into a patch executable with the DOS stub
(build/vorn, build/vornpatch.exe).  The large one (the default): files
patched to other lengths and to the same length, a 1 MiB one among them,
files added and deleted, one touched.  The small one, a few hundred bytes
a file: a file patched to the same length, one in a directory to another
length, one sent whole, a new file in that directory, one deleted, one
touched.  Neither makes a directory: FreeDOS writes a new directory's
entry before its cluster is cleared and marked used, so a cut between
those writes leaves a directory DOS cannot use, whatever the patcher does.

First the uncut run, --probes times (default 1): the boot with the run, and
the run alone, from the start of its batch file to the emulator's end (the
best of them).

Each point: a FAT16 disk holding the old tree and the patch is booted under
FreeDOS (tests/support/freedos.py), the run started and cut off, as power is lost;
then the same disk is booted again and the patch run once more.  A point of
time (--points random ones, or each of --delays, in seconds after the run
began) kills the emulator then, wherever the run is.  The points of
--calls and --writes run the patch with the stub's test build
(build/vornpatch-cuts.exe), which stops the machine dead, what DOS holds in
its buffers unwritten: with VORNCUT=N in front of the run's N-th call that
may change the disk (create, write, close, commit, delete, rename, set a
time, make a directory, flush), with VORNWRITE=K in front of the K-th
sector write DOS makes for the run (BIOS INT 13h), so that the disk holds
what DOS wrote before it and nothing more.  "all" takes every N (or K) of
the run and the first that the run never reaches, where the whole run
comes before the second.  The second run is the shipped stub's.

Reported: the points tried, the runs whose tree then is the new release
(every file's content and time, no temp file left, the stamp at 2), and
for the others each file that is not, with what the first run had printed
when it was cut off and what the second printed; --keep DIR keeps the disk
as the cut left it and both consoles of each such point.  Status 1 when
some run did not reach the new release.
"""
import argparse
import concurrent.futures
import itertools
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import freedos  # noqa: E402

CUT_MARK = "SWEEP: THE RUN STARTS"
# What tells the stub's test build where to stop the machine.
VARIABLE = {"call": "VORNCUT", "write": "VORNWRITE"}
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


def small_release(old, new, seed):
    r = random.Random(seed)
    for root in (old, new):
        os.makedirs(os.path.join(root, "DATA"))

    def put(root, name, data, when=None):
        path = os.path.join(root, name)
        with open(path, "wb") as f:
            f.write(data)
        if when is not None:
            os.utime(path, (when, when))

    text = b"".join(b"line %02d of the small release\r\n" % n for n in range(24))
    put(old, "SAME.TXT", text, 1400000000)
    put(new, "SAME.TXT", text.replace(b"line 12", b"LINE-12"), 1500000000)
    put(old, os.path.join("DATA", "LONGER.TXT"), text, 1400000000)
    put(new, os.path.join("DATA", "LONGER.TXT"), text.replace(b"line 05", b"line 05, longer"),
        1500000002)
    put(old, "WHOLE.DAT", r.randbytes(700), 1400000000)
    put(new, "WHOLE.DAT", r.randbytes(900), 1500000004)
    put(new, os.path.join("DATA", "ADDED.TXT"), b"added\r\n" * 90, 1500000006)
    put(old, "GONE.TXT", b"deleted by the patch\r\n", 1400000000)
    put(old, "KEEP.TXT", b"same bytes, new time\r\n", 1400000000)
    put(new, "KEEP.TXT", b"same bytes, new time\r\n", 1500000008)


def tree(root):
    """Each file's content and time, by its path upper case."""
    files = {}
    for base, _, names in os.walk(root):
        for n in names:
            p = os.path.join(base, n)
            files[os.path.relpath(p, root).upper()] = (open(p, "rb").read(), int(os.stat(p).st_mtime))
    return files


def dos_time(seconds):
    """A time as DOS keeps it: in 2-second steps, from 1980 on."""
    return max(seconds - seconds % 2, 315532800)


def one_point(base_image, cut, old, new, work, keep):
    """cut: ("time", seconds after the run began), ("call", N) or ("write", K).
    keep: a directory that gets the disk as the cut left it and the second
    run's console, where the point does not reach the new release."""
    image = os.path.join(work, "C.IMG")
    shutil.copyfile(base_image, image)
    if cut[0] != "time":
        status, console = freedos.boot(image, 300, environment={VARIABLE[cut[0]]: str(cut[1])})
        was_cut = status == 4
    else:
        status, console = freedos.boot(image, 300, CUT_MARK, cut[1])
        was_cut = status == 3
    first = console.split(CUT_MARK, 1)[-1].strip().splitlines()
    if keep:
        shutil.copyfile(image, os.path.join(work, "AFTER_CUT.IMG"))
    status2, console2 = freedos.boot(image, 300)
    out = os.path.join(work, "OUT")
    os.makedirs(out)
    r = subprocess.run(["mcopy", "-s", "-n", "-m", "-i", image + "@@" + str(freedos.OFFSET), "::/T", out + "/"],
                       env=freedos.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if r.returncode != 0:
        return cut, was_cut, False, ["(the disk cannot be read: %s)" % r.stderr.decode().strip()], first, ""
    got = tree(os.path.join(out, "T"))
    stamp = got.pop(STAMP, (None, 0))[0]
    left = got.pop(TEMP, None)
    bad = []
    for name in sorted(set(old) | set(new) | set(got)):
        content = got.get(name, (None, 0))[0]
        wanted = new.get(name, (None, 0))[0]
        if content != wanted:
            state = "missing" if name not in got else (
                "old" if content == old.get(name, (None, 0))[0] else "neither old nor new")
            bad.append("%s: %s" % (name, state))
        elif content is not None and got[name][1] != dos_time(new[name][1]):
            bad.append("%s: its time is %d, not %d" % (name, got[name][1], dos_time(new[name][1])))
    if left is not None:
        bad.append("%s left behind (%d bytes)" % (TEMP, len(left[0])))
    if stamp != b"\x02\x00":
        bad.append("the stamp holds %r" % (stamp,))
    if status2 != 0:
        bad.append("the second boot ended with status %d" % status2)
    if bad:
        bad += ["second run: " + l.strip()[-70:] for l in console2.split(CUT_MARK, 1)[-1].splitlines()
                if l.strip() and not l.strip().startswith("Writing")]
        if keep:
            name = "%s-%s" % cut
            shutil.copyfile(os.path.join(work, "AFTER_CUT.IMG"), os.path.join(keep, name + ".IMG"))
            with open(os.path.join(keep, name + ".TXT"), "w") as f:
                f.write(console + "\n----\n" + console2)
    recovered = [l for l in console2.splitlines() if l.startswith("Recover: ")]
    return cut, was_cut, not bad, bad, first[-3:], " ".join(recovered)


def numbers(text):
    """"4,7-9" as 4, 7, 8, 9."""
    for part in text.split(","):
        first, _, last = part.partition("-")
        yield from range(int(first), int(last or first) + 1)


def sweep(pool, jobs, run, cuts):
    """Runs run(cut) for each cut of the iterable cuts, jobs at a time, in
    order.  A call or write the run never reached ends the cuts there: it
    counts as the point after the whole run, the ones behind it do not
    count.  Returns the results of the points counted, and the first call or
    write the run never reached (or None)."""
    cuts = iter(cuts)
    pending = {}
    results = {}
    end = None
    while True:
        while len(pending) < jobs and end is None:
            cut = next(cuts, None)
            if cut is None:
                break
            pending[pool.submit(run, cut)] = cut
        if not pending:
            break
        done, _ = concurrent.futures.wait(pending, return_when=concurrent.futures.FIRST_COMPLETED)
        for job in done:
            cut = pending.pop(job)
            result = job.result()
            if cut[0] != "time" and not result[1]:
                end = cut[1] if end is None else min(end, cut[1])
            results[cut] = result
    counted = [results[c] for c in sorted(results) if end is None or c[1] <= end]
    return counted, end


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--points", type=int, default=24)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--delays")
    ap.add_argument("--calls")
    ap.add_argument("--writes")
    ap.add_argument("--release", choices=("large", "small"), default="large")
    ap.add_argument("--probes", type=int, default=1)
    ap.add_argument("--keep")
    ap.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) // 2))
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    args = ap.parse_args()
    if freedos.floppy() is None:
        print("dos_power_sweep: no FreeDOS floppy (../shared/freedos/fd144.img or $FREEDOS_FLOPPY): skipped")
        return 77
    work = tempfile.mkdtemp(prefix="power-sweep-")
    try:
        old, new, c = (os.path.join(work, d) for d in ("old", "new", "c"))
        (release if args.release == "large" else small_release)(old, new, args.seed)
        os.makedirs(os.path.join(c, "T"))
        shutil.copytree(old, os.path.join(c, "T"), dirs_exist_ok=True)
        # The same archive behind the shipped stub and, for the cuts at calls
        # and writes, behind its test build.
        stubs = [("P.EXE", "vornpatch.exe")] + ([("CUT.EXE", "vornpatch-cuts.exe")]
                                                 if args.calls or args.writes else [])
        for name, stub in stubs:
            subprocess.run([os.path.join(args.build, "vorn"), "make", old, new, "-o", os.path.join(c, name),
                            "--number", "2", "--stub", os.path.join(args.build, stub), "--quiet"],
                           check=True, stdout=subprocess.DEVNULL)
        # The second run after a completed one meets its own stamp and is
        # told so; the empty input answers the question with "not y".
        with open(os.path.join(c, "KEYS.TXT"), "wb"):
            pass
        with open(os.path.join(c, "RUN.BAT"), "wb") as f:
            f.write(freedos.batch(["@ECHO OFF", "ECHO " + CUT_MARK,
                                   'IF "%VORNCUT%%VORNWRITE%"=="" GOTO SHIPPED',
                                   "C:\\CUT.EXE C:\\T < C:\\KEYS.TXT", "GOTO END",
                                   ":SHIPPED", "C:\\P.EXE C:\\T < C:\\KEYS.TXT", ":END"]))
        base = os.path.join(work, "BASE.IMG")
        freedos.disk(base, 16, c)
        old_tree, new_tree = tree(old), tree(new)

        # How long a whole run takes, so that the cuts fall inside it; the
        # run alone, from the start of RUN.BAT, the best of --probes.
        lengths, runs = [], []
        for _ in range(args.probes):
            t0 = time.monotonic()
            probe = os.path.join(work, "PROBE.IMG")
            shutil.copyfile(base, probe)
            timing = {}
            status, console = freedos.boot(probe, 300, timing=timing)
            lengths.append(time.monotonic() - t0)
            runs.append(timing.get("run", 0))
            if status != 0 or "Complete" not in console:
                print("the uncut run failed:\n" + console)
                return 2
        length = min(lengths)
        kind, which = ("call", args.calls) if args.calls else ("write", args.writes)
        if which == "all":
            cuts = ((kind, n) for n in itertools.count(1))
        elif which:
            cuts = ((kind, n) for n in numbers(which))
        elif args.delays:
            cuts = [("time", float(d)) for d in args.delays.split(",")]
        else:
            r = random.Random(args.seed)
            cuts = [("time", d) for d in sorted(round(r.uniform(0, length), 3) for _ in range(args.points))]
        print("an uncut boot with the run: %.1f s; the run alone: %.2f s (best of %d)"
              % (length, min(runs), len(runs)))
        workdirs = itertools.count()

        def run(cut):
            w = os.path.join(work, "P%05d" % next(workdirs))
            os.makedirs(w)
            try:
                return one_point(base, cut, old_tree, new_tree, w, args.keep)
            finally:
                shutil.rmtree(w, ignore_errors=True)

        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            results, end = sweep(pool, args.jobs, run, cuts)
        reached = 0
        recoveries = 0
        for cut, was_cut, ok, bad, last, recovered in results:
            reached += ok
            recoveries += bool(recovered)
            where = "%7.3f s" % cut[1] if cut[0] == "time" else "%-5s %4d" % cut
            what = "cut" if was_cut else "not cut (the run had ended)"
            print("%s  %-28s %-20s %s" % (where, what, "new release" if ok else "NOT the new release",
                                          recovered))
            if not ok:
                print("           cut after: " + " | ".join(l.strip()[-60:] for l in last))
                for b in bad:
                    print("           " + b)
        if end is not None:
            print("the run makes %d %s" % (end - 1, "calls that may change the disk" if kind == "call"
                                           else "sector writes"))
        cuts_inside = sum(1 for r in results if r[1])
        print("points tried: %d (%d cut inside the run); reached the new release: %d; "
              "second runs that recovered a file: %d" % (len(results), cuts_inside, reached, recoveries))
        return 0 if reached == len(results) else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
