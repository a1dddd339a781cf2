#!/usr/bin/env python3
"""Many small files: `vorn make` and the patch's run beside what the disk
allows, side by side on this machine in this run.

    python3 bench/many_files.py [--build-dir build] [--vorn PATH] [--runs 3]
                                [--jobs 8] [--seed 1] [--files 20000]
                                [--folders 200] [--trees NAME,NAME]
                                [--cache ~/.cache/vorn-bench] [--no-strace]

Without --trees it generates, from the seed, a release of FILES files of 1
to 8 KiB of text in FOLDERS folders and the next release, in which 10% of
the files are changed in a few places, 5% deleted and 5% added (kept in
CACHE/many-files/ for the next run).  With --trees it takes instead the
named pairs of make_compare.py (date-fns, lodash, ...), from its cache.

For each tree, every round runs one after the other:

  - vorn make -j 1, and -j JOBS (which must give the same bytes);
  - xdelta3 -e -9 on each changed file, its windows fitted to the file
    (-B the old file's size, at least 512 KiB, -W the new file's, at least
    16 KiB), and its decode: summed over the files;
  - the patch executable on a fresh copy of OLD, made by default (checked
    content) and with --plain-adds;
  - cp -a of NEW, tar with zstd of NEW (pack), and its unpack.

Before each run that writes a tree the disk is synced.  Times are wall
times under /usr/bin/time (its own start taken off, as in make_compare.py);
the report gives the median and the range over the rounds, and each ratio's
range over the rounds (both sides of a ratio come from the same round).
Then, once, `strace -c -f` of vorn make -j 1 and of the checked patch's run
count the system calls: per file of OLD and NEW for the make, per entry of
the archive for the run.
"""

import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import make_compare  # noqa: E402
from make_compare import log  # noqa: E402

GENERATOR = 1  # bumped when the generated trees change
OLD_TIME = 1_600_000_000
NEW_TIME = 1_700_000_000
XDELTA_SOURCE_MIN = 512 * 1024  # xdelta3's smallest -B
XDELTA_INPUT_MIN = 16 * 1024    # and -W
XDELTA_INPUT_MAX = 16 * 1024 * 1024
STAT_CALLS = ("newfstatat", "fstatat64", "statx", "stat", "lstat", "fstat", "stat64",
              "lstat64", "fstat64")


# ---------------------------------------------------------------------------
# The generated release pair
# ---------------------------------------------------------------------------

class Text:
    """Lines of words, so that the files pack and delta as source text does."""

    def __init__(self, rng):
        self.rng = rng
        letters = "abcdefghijklmnopqrstuvwxyz_"
        self.words = ["".join(rng.choice(letters) for _ in range(rng.randint(2, 10)))
                      for _ in range(3000)]

    def make(self, size):
        out, length = [], 0
        while length < size:
            line = " " * self.rng.choice((0, 2, 4, 8)) + " ".join(
                self.rng.choice(self.words) for _ in range(self.rng.randint(2, 12))) + "\n"
            out.append(line)
            length += len(line)
        return "".join(out).encode()[:size]

    def edit(self, data):
        """One to three places replaced by other text of about their size."""
        for _ in range(self.rng.randint(1, 3)):
            at = self.rng.randrange(len(data))
            cut = self.rng.randint(0, 120)
            data = data[:at] + self.make(self.rng.randint(8, 160)) + data[at + cut:]
        return data


def generate(root: Path, seed, files, folders):
    """OLD and NEW under root, made again only when the parameters change."""
    stamp = root / "made"
    wanted = f"{GENERATOR} {seed} {files} {folders}"
    if stamp.exists() and stamp.read_text() == wanted:
        return root / "old", root / "new"
    log(f"generating {files} files in {folders} folders (seed {seed}) under {root}")
    shutil.rmtree(root, ignore_errors=True)
    rng = random.Random(seed)
    text = Text(rng)
    old, new = root / "old", root / "new"
    names = [f"folder{i % folders:03d}/file{i:05d}.txt" for i in range(files)]
    order = list(range(files))
    rng.shuffle(order)
    changed = set(order[:files // 10])
    deleted = set(order[files // 10:files // 10 + files // 20])

    def put(path: Path, data: bytes, when: int):
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        os.utime(path, (when, when))

    for i, name in enumerate(names):
        data = text.make(rng.randint(1024, 8192))
        when = OLD_TIME + rng.randrange(86400)
        put(old / name, data, when)
        if i in deleted:
            continue
        if i in changed:
            put(new / name, text.edit(data), NEW_TIME + rng.randrange(86400))
        else:
            put(new / name, data, when)
    for k in range(files // 20):
        put(new / f"folder{rng.randrange(folders):03d}/added{k:05d}.txt",
            text.make(rng.randint(1024, 8192)), NEW_TIME + rng.randrange(86400))
    stamp.write_text(wanted)
    return old, new


# ---------------------------------------------------------------------------
# Runs
# ---------------------------------------------------------------------------

def fresh_copy(source: Path, target: Path):
    """A copy with the files' times, and the disk synced after it."""
    shutil.rmtree(target, ignore_errors=True)
    subprocess.run(["cp", "-a", str(source), str(target)], check=True)
    os.sync()


def xdelta_window(old: Path, new: Path):
    source = max(XDELTA_SOURCE_MIN, old.stat().st_size)
    window = min(max(XDELTA_INPUT_MIN, new.stat().st_size), XDELTA_INPUT_MAX)
    return ["-B", str(source), "-W", str(window)]


def xdelta_sums(cs, work: Path, timer):
    """xdelta3 -e -9 and its decode over the changed files: seconds each."""
    encode = decode = 0.0
    delta, decoded = work / "x.vcdiff", work / "x.out"
    for rel in cs.changed:
        old, new = cs.old / rel, cs.new / rel
        if old.stat().st_size == 0 or new.stat().st_size == 0:
            continue  # carried raw, as in make_compare.py
        window = xdelta_window(old, new)
        s, _ = timer.run(["xdelta3", "-e", "-9", "-D", "-f", *window, "-s", old, new, delta],
                         quiet_stderr=True)
        encode += s
        s, _ = timer.run(["xdelta3", "-d", "-D", "-f", *window, "-s", old, delta, decoded],
                         quiet_stderr=True)
        decode += s
    delta.unlink(missing_ok=True)
    decoded.unlink(missing_ok=True)
    return encode, decode


def make_patch(vorn, cs, patch: Path, timer, jobs, extra=()):
    patch.unlink(missing_ok=True)
    seconds, _ = timer.run([vorn, "make", cs.old, cs.new, "-o", patch, "--number", "2",
                            "--quiet", "-j", str(jobs), *extra], quiet_stderr=True)
    return seconds


def apply_patch(patch: Path, cs, work: Path, timer, verify):
    target = work / "applied"
    fresh_copy(cs.old, target)
    seconds, _ = timer.run([patch, target])
    if verify:
        result = make_compare.compare_applied(target, cs)
        if result != "ok":
            make_compare.fail(f"{patch.name} applied: {result}")
    shutil.rmtree(target)
    return seconds


def peers(cs, work: Path, timer):
    copy, packed, unpacked = work / "copy", work / "new.tar.zst", work / "unpacked"
    shutil.rmtree(copy, ignore_errors=True)
    os.sync()
    cp_s, _ = timer.run(["cp", "-a", cs.new, copy])
    shutil.rmtree(copy)
    pack_s, _ = timer.run(["tar", "-I", "zstd -q", "-cf", packed, "-C", cs.new, "."])
    shutil.rmtree(unpacked, ignore_errors=True)
    unpacked.mkdir()
    os.sync()
    unpack_s, _ = timer.run(["tar", "-I", "zstd -q -d", "-xf", packed, "-C", unpacked])
    shutil.rmtree(unpacked)
    packed.unlink()
    return cp_s, pack_s, unpack_s


def syscalls(cmd, work: Path):
    """strace -c -f of cmd: {name: (calls, errors)}."""
    out = work / "strace.txt"
    subprocess.run(["strace", "-c", "-f", "-o", str(out), *map(str, cmd)], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    counts = {}
    for line in out.read_text().splitlines():
        parts = line.split()
        if len(parts) < 5 or not parts[0][0].isdigit() or parts[-1] == "total":
            continue
        errors = int(parts[4]) if len(parts) == 6 else 0
        counts[parts[-1]] = (int(parts[3]), errors)
    out.unlink()
    return counts


def per(counts, names, units):
    calls = sum(counts.get(n, (0, 0))[0] for n in names)
    errors = sum(counts.get(n, (0, 0))[1] for n in names)
    text = f"{calls / units:.2f}"
    return text + (f" ({errors / units:.2f} failing)" if errors else "")


def call_rows(counts, units):
    groups = [("stat-like", STAT_CALLS), ("readlink", ("readlink", "readlinkat")),
              ("openat", ("openat", "open")), ("getdents64", ("getdents64",)),
              ("read, pread64", ("read", "pread64")), ("write, pwrite64", ("write", "pwrite64")),
              ("fsync, fdatasync", ("fsync", "fdatasync")),
              ("rename", ("rename", "renameat", "renameat2")),
              ("unlink", ("unlink", "unlinkat")), ("all", tuple(counts))]
    return [(name, per(counts, calls, units)) for name, calls in groups]


def spread(values):
    values = sorted(values)
    middle = statistics.median(values)
    return f"{middle:.3f}" if values[0] == values[-1] else \
        f"{middle:.3f} ({values[0]:.3f}–{values[-1]:.3f})"


def ratio_spread(tops, bottoms):
    ratios = sorted(t / b for t, b in zip(tops, bottoms) if b > 0)
    if not ratios:
        return "-"
    return f"{statistics.median(ratios):.2f} ({ratios[0]:.2f}–{ratios[-1]:.2f})"


def measure(name, cs, vorn, jobs, runs, work: Path, timer, strace):
    entries = len(cs.old_files) + len(cs.new_files)
    log(f"{name}: {len(cs.old_files)} -> {len(cs.new_files)} files, {len(cs.changed)} changed, "
        f"{len(cs.added)} added, {len(cs.deleted)} deleted")
    rows = {k: [] for k in ("make1", "makeN", "xenc", "xdec", "apply", "plain", "cp", "pack",
                            "unpack")}
    patch, plain, again = work / "PATCH.EXE", work / "PLAIN.EXE", work / "AGAIN.EXE"
    for r in range(runs):
        log(f"  round {r + 1} of {runs}")
        rows["make1"].append(make_patch(vorn, cs, patch, timer, 1))
        rows["makeN"].append(make_patch(vorn, cs, again, timer, jobs))
        if patch.read_bytes() != again.read_bytes():
            make_compare.fail(f"{name}: vorn make -j 1 and -j {jobs} give other bytes")
        make_patch(vorn, cs, plain, timer, jobs, ["--plain-adds"])
        encode, decode = xdelta_sums(cs, work, timer)
        rows["xenc"].append(encode)
        rows["xdec"].append(decode)
        rows["apply"].append(apply_patch(patch, cs, work, timer, verify=r == 0))
        rows["plain"].append(apply_patch(plain, cs, work, timer, verify=r == 0))
        cp_s, pack_s, unpack_s = peers(cs, work, timer)
        rows["cp"].append(cp_s)
        rows["pack"].append(pack_s)
        rows["unpack"].append(unpack_s)
    listed = json.loads(subprocess.run([str(vorn), "list", str(patch), "--json"], check=True,
                                       stdout=subprocess.PIPE, text=True).stdout)["totals"]
    commands = listed["adds"] + listed["patches"] + listed["deletes"] + listed["touches"]
    lines = [f"### {name}", "",
             f"{len(cs.old_files)} → {len(cs.new_files)} files "
             f"({cs.bytes_of(cs.new_files) / 2**20:.1f} MiB in NEW): {len(cs.changed)} changed, "
             f"{len(cs.added)} added, {len(cs.deleted)} deleted, {cs.same} the same; the patch "
             f"{patch.stat().st_size:,} bytes ({commands:,} commands), with --plain-adds "
             f"{plain.stat().st_size:,}.  {runs} rounds; seconds, median (range).", "",
             make_compare.table(["what", "seconds"], [
                 ("vorn make -j 1", spread(rows["make1"])),
                 (f"vorn make -j {jobs}", spread(rows["makeN"])),
                 (f"xdelta3 -e -9, {len(cs.changed)} changed files", spread(rows["xenc"])),
                 ("xdelta3 -d, the same files", spread(rows["xdec"])),
                 ("the patch, checked content", spread(rows["apply"])),
                 ("the patch, --plain-adds", spread(rows["plain"])),
                 ("cp -a NEW", spread(rows["cp"])),
                 ("tar + zstd, pack NEW", spread(rows["pack"])),
                 ("tar + zstd, unpack", spread(rows["unpack"]))]), "",
             make_compare.table(["ratio", "median (range over the rounds)"], [
                 ("make -j 1 / xdelta3 -e -9", ratio_spread(rows["make1"], rows["xenc"])),
                 (f"make -j 1 / make -j {jobs}", ratio_spread(rows["make1"], rows["makeN"])),
                 ("apply, checked / cp -a", ratio_spread(rows["apply"], rows["cp"])),
                 ("apply, plain adds / cp -a", ratio_spread(rows["plain"], rows["cp"])),
                 ("apply, checked / tar + zstd unpack",
                  ratio_spread(rows["apply"], rows["unpack"]))]), ""]
    if strace:
        log("  strace")
        made = syscalls([vorn, "make", cs.old, cs.new, "-o", again, "--number", "2", "--quiet",
                         "-j", "1"], work)
        target = work / "applied"
        fresh_copy(cs.old, target)
        applied = syscalls([patch, target], work)
        shutil.rmtree(target)
        make_rows = dict(call_rows(made, entries))
        apply_rows = dict(call_rows(applied, commands))
        lines += [f"System calls (strace -c -f): vorn make -j 1 per file of OLD and NEW "
                  f"({entries:,}), the checked patch's run per command ({commands:,}).", "",
                  make_compare.table(["calls", "make, per file", "apply, per command"],
                                     [(k, make_rows[k], apply_rows.get(k, "-"))
                                      for k in make_rows]), ""]
    for p in (patch, plain, again):
        p.unlink(missing_ok=True)
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build-dir", type=Path, default=make_compare.REPO / "build")
    ap.add_argument("--vorn", type=Path, help="the vorn program (default: BUILD_DIR/vorn)")
    ap.add_argument("--cache", type=Path, default=Path.home() / ".cache" / "vorn-bench")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--jobs", type=int, default=8, help="the -j to set beside -j 1")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--files", type=int, default=20000)
    ap.add_argument("--folders", type=int, default=200)
    ap.add_argument("--trees", help="pairs of make_compare.py to run on instead: "
                    + ", ".join(p.name for p in make_compare.PAIRS))
    ap.add_argument("--no-strace", action="store_true", help="leave out the system calls")
    args = ap.parse_args()
    vorn = (args.vorn or args.build_dir / "vorn").resolve()
    if not os.access(vorn, os.X_OK):
        make_compare.fail(f"no vorn program at {vorn}")
    make_compare.install_peers({"strace": "strace"})
    cache = args.cache.expanduser().resolve()
    if args.trees:
        wanted = args.trees.split(",")
        pairs = [p for p in make_compare.PAIRS if p.name in wanted]
        if len(pairs) != len(wanted):
            make_compare.fail(f"unknown pair among {args.trees}")
        trees = [(p.name, make_compare.unpacked(p, "old", cache),
                  make_compare.unpacked(p, "new", cache)) for p in pairs]
    else:
        root = cache / "many-files" / f"seed{args.seed}-{args.files}-{args.folders}"
        trees = [(f"{args.files} files in {args.folders} folders, seed {args.seed}",
                  *generate(root, args.seed, args.files, args.folders))]
    strace = not args.no_strace
    out = [f"On {os.cpu_count()} cores, load {os.getloadavg()[0]:.1f} at the start.", ""]
    with tempfile.TemporaryDirectory(prefix="vorn-many-") as tmp:
        work = Path(tmp)
        timer = make_compare.Timer(work)
        for name, old, new in trees:
            # Reading both trees whole also brings them into the page cache.
            cs = make_compare.ChangeSet.of(old, new)
            out.append(measure(name, cs, vorn, args.jobs, args.runs, work, timer, strace))
    print("\n".join(out))


if __name__ == "__main__":
    main()
