#!/usr/bin/env python3
"""Patch size and the cost of making and applying it: `vorn make` beside
general delta tools run per changed file, on real release pairs from npm and
Debian, on this machine in this run.

    python3 bench/make_compare.py [--build-dir build] [--vorn PATH]
                                  [--cache ~/.cache/vorn-bench] [--pairs A,B]
                                  [--markdown FILE] [--jobs N] [--peers-only]

For every pair it measures `vorn make OLD NEW -o PATCH --number 2 --quiet`
(all cores, or -j N with --jobs N) and the run of PATCH on a copy of OLD, and, for each file in
both trees whose content differs, `xdelta3 -e -9 -S none`, `xdelta3 -e -9`,
`bsdiff` and `zstd -19 --long --patch-from` with their decoders.  A peer
carries an added file raw (its whole size) and a deleted file for nothing;
a changed file with an empty side is carried raw too, as bsdiff and zstd
refuse it.  Every command runs once, one after another, under
/usr/bin/time; wall time is taken around it, less the launcher's own start
(measured once per run), and peak memory is its maximum resident set.

Downloads and unpacked trees stay in the cache, so a second run only
measures.  Only the packages named in PAIRS are ever asked for.
"""

import argparse
import hashlib
import json
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent


@dataclass(frozen=True)
class Pair:
    name: str
    source: str  # "npm" (npm pack NAME@VERSION) or "deb" (apt-get download NAME=VERSION)
    package: str
    old: str
    new: str
    why: str


# Neighbouring releases, picked by `npm view NAME versions --json` and
# `apt-cache madison NAME`.  Debian's lists move on: when apt no longer offers a
# version, pick the two that `apt-cache madison` shows (bookworm and
# bookworm-security) and update the pair.
PAIRS = [
    Pair("typescript", "npm", "typescript", "5.9.2", "5.9.3",
         "big JavaScript tree: 23 MB in 132 files, compiler bundles of up to 9 MB, a patch release"),
    Pair("typescript-5.5", "npm", "typescript", "5.4.5", "5.5.2",
         "the same tree a minor release on: the compiler bundles rebuilt, much of them moved"),
    Pair("prettier", "npm", "prettier", "3.10.2", "3.10.3",
         "bundled JavaScript: 11 MB in 56 files, one bundle per language plugin"),
    Pair("webpack", "npm", "webpack", "5.113.0", "5.114.1",
         "many mid-sized files: 936 -> 998 files, 15 -> 19 MB, files added"),
    Pair("eslint", "npm", "eslint", "10.16.0", "10.17.0",
         "many small files: 422 -> 423 files of 7 KB on average, where per-file cost shows"),
    Pair("esbuild", "npm", "@esbuild/linux-x64", "0.28.1", "0.28.2",
         "native binary: one 11 MB Go executable"),
    Pair("swc", "npm", "@swc/core-linux-x64-gnu", "1.16.30", "1.16.31",
         "native binary whose code is packed: 9 MB of the 9.3 MB shared object are one "
         "section (.swc_native) that zstd cannot shrink and no delta reaches"),
    Pair("sharp-libvips", "npm", "@img/sharp-libvips-linux-x64", "1.3.4", "1.3.5",
         "native library renamed: the 18 MB libvips-cpp.so.8.18.7 becomes libvips-cpp.so.8.18.8"),
    Pair("lodash", "npm", "lodash", "4.18.0", "4.18.1",
         "many small files, few of them changed: 1051 files of 1.3 MB, 9 changed"),
    Pair("date-fns", "npm", "date-fns", "2.30.0", "3.0.0",
         "files added and removed: 5722 -> 4317 files, the layout rewritten, content moves between names"),
    Pair("postgresql", "deb", "postgresql-15", "15.18-0+deb12u1", "15.20-0+deb12u1",
         "Debian bookworm -> bookworm-security: 53 MB of binaries and 1500 files with real modification times"),
    Pair("libc6", "deb", "libc6", "2.36-9+deb12u14", "2.36-9+deb12u15",
         "Debian bookworm -> bookworm-security: a security fix to shared libraries"),
    Pair("libnode108", "deb", "libnode108", "18.20.4+dfsg-1~deb12u2", "18.20.4+dfsg-1~deb12u3",
         "Debian bookworm -> bookworm-security: one 47 MB shared library (Node.js), two "
         "security releases of the same upstream, where a large binary's delta shows"),
]

PEERS = ["xdelta3 -9 -S none", "xdelta3 -9", "bsdiff", "zstd -19 --patch-from"]
XDELTA_PEERS = PEERS[:2]
STAMP_FILE = "VORNPCH0.VER"
MOVE_SHARE = 0.01  # moved bytes above this share of the changed content: "content moves"
MIN_LINE = 32      # lines shorter than this are too common to say where content came from
MIB = 1024 * 1024


def log(message):
    print(message, file=sys.stderr, flush=True)


def fail(message):
    sys.exit(f"make_compare: {message}")


# ---------------------------------------------------------------------------
# Tools
# ---------------------------------------------------------------------------

def install_peers(also=None):
    """Installs the peers and GNU time from Debian where they are missing,
    and the programs of also (program: package)."""
    wanted = {"xdelta3": "xdelta3", "bsdiff": "bsdiff", "bspatch": "bsdiff",
              "zstd": "zstd", "/usr/bin/time": "time", **(also or {})}
    missing = sorted({pkg for prog, pkg in wanted.items() if shutil.which(prog) is None})
    if not missing:
        return
    log(f"installing {' '.join(missing)}")
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(sudo + ["apt-get", "update", "-qq"], check=True, env=env)
    subprocess.run(sudo + ["apt-get", "install", "-y", "-qq", "-o", "DPkg::Lock::Timeout=600"]
                   + missing, check=True, env=env)


class Timer:
    """Runs a command under /usr/bin/time: (wall seconds, peak resident KiB).

    /usr/bin/time is a small C program that forks and execs, so the peak is
    the command's own and not this script's.  Its own start is measured once
    and taken off every wall time."""

    def __init__(self, work: Path):
        self.report = work / "time.out"
        bare = [self._wall(["true"]) for _ in range(30)]
        wrapped = [self._wall(self._wrap(["true"])) for _ in range(30)]
        self.overhead = max(0.0, statistics.median(wrapped) - statistics.median(bare))

    def _wrap(self, cmd):
        return ["/usr/bin/time", "-f", "%M", "-o", str(self.report)] + [str(c) for c in cmd]

    @staticmethod
    def _wall(cmd, **kw):
        start = time.perf_counter()
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, **kw)
        return time.perf_counter() - start

    def run(self, cmd, quiet_stderr=False):
        kw = {"stdin": subprocess.DEVNULL}
        if quiet_stderr:
            kw["stderr"] = subprocess.DEVNULL
        start = time.perf_counter()
        proc = subprocess.run(self._wrap(cmd), stdout=subprocess.DEVNULL, **kw)
        wall = time.perf_counter() - start
        if proc.returncode != 0:
            fail(f"exit status {proc.returncode}: {' '.join(map(str, cmd))}")
        peak = int(self.report.read_text().split()[-1])
        return max(0.0, wall - self.overhead), peak


# ---------------------------------------------------------------------------
# Release pairs
# ---------------------------------------------------------------------------

def fetch_npm(package, version, cache: Path) -> Path:
    dest = cache / "npm" / f"{package.replace('/', '+')}@{version}"
    if not dest.exists():
        tmp = dest.with_name(dest.name + ".part")
        shutil.rmtree(tmp, ignore_errors=True)
        tmp.mkdir(parents=True)
        subprocess.run(["npm", "pack", "--silent", f"{package}@{version}",
                        "--pack-destination", str(tmp)], check=True, stdout=subprocess.DEVNULL)
        tmp.rename(dest)
    tarballs = list(dest.glob("*.tgz"))
    if len(tarballs) != 1:
        fail(f"{dest}: expected one tarball")
    return tarballs[0]


def fetch_deb(package, version, cache: Path) -> Path:
    dest = cache / "deb" / f"{package}={version}"
    if not dest.exists():
        tmp = dest.with_name(dest.name + ".part")
        shutil.rmtree(tmp, ignore_errors=True)
        tmp.mkdir(parents=True)
        proc = subprocess.run(["apt-get", "download", "-q", f"{package}={version}"], cwd=tmp,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if proc.returncode != 0:
            fail(f"apt-get download {package}={version} failed (is it still offered? "
                 f"see `apt-cache madison {package}`):\n{proc.stderr}")
        tmp.rename(dest)
    debs = list(dest.glob("*.deb"))
    if len(debs) != 1:
        fail(f"{dest}: expected one package file")
    return debs[0]


def unpacked(pair: Pair, side: str, cache: Path) -> Path:
    """The release's tree, unpacked once into the cache with its files' times."""
    version = pair.old if side == "old" else pair.new
    tree = cache / "trees" / pair.name / side
    done = tree.with_name(side + ".done")
    if done.exists() and done.read_text() == version:
        return tree
    shutil.rmtree(tree, ignore_errors=True)
    tree.mkdir(parents=True)
    if pair.source == "npm":
        tarball = fetch_npm(pair.package, version, cache)
        # A tarball holds one top folder (mostly package/); the tree is inside it.
        subprocess.run(["tar", "-xzf", str(tarball), "-C", str(tree), "--strip-components=1",
                        "--no-same-owner"], check=True)
    else:
        subprocess.run(["dpkg-deb", "-x", str(fetch_deb(pair.package, version, cache)),
                        str(tree)], check=True)
    done.write_text(version)
    return tree


@dataclass
class FileInfo:
    size: int
    mtime: int
    digest: bytes


def scan(root: Path, skip_stamp=False):
    """Regular files under root by relative path (with /); links are left out."""
    files = {}
    for dirpath, _, names in os.walk(root):
        for n in names:
            p = Path(dirpath) / n
            rel = p.relative_to(root).as_posix()
            if skip_stamp and rel == STAMP_FILE:
                continue
            st = p.lstat()
            if not p.is_file() or p.is_symlink():
                continue
            files[rel] = FileInfo(st.st_size, int(st.st_mtime),
                                  hashlib.blake2b(p.read_bytes(), digest_size=20).digest())
    return files


@dataclass
class ChangeSet:
    old: Path
    new: Path
    old_files: dict
    new_files: dict
    added: list = field(default_factory=list)
    deleted: list = field(default_factory=list)
    changed: list = field(default_factory=list)
    same: int = 0

    @classmethod
    def of(cls, old: Path, new: Path):
        cs = cls(old, new, scan(old), scan(new))
        for rel in sorted(cs.new_files):
            o = cs.old_files.get(rel)
            if o is None:
                cs.added.append(rel)
            elif o.digest != cs.new_files[rel].digest:
                cs.changed.append(rel)
            else:
                cs.same += 1
        cs.deleted = sorted(set(cs.old_files) - set(cs.new_files))
        return cs

    def bytes_of(self, names):
        """The bytes of these files in NEW."""
        return sum(self.new_files[n].size for n in names)


def long_lines(data: bytes):
    return [line for line in data.split(b"\n") if len(line) >= MIN_LINE]


@dataclass
class Moves:
    files: int        # NEW files (added or changed) whose whole content is an OLD file under another name
    whole_bytes: int
    line_bytes: int   # bytes in lines of added or changed NEW files found only in other OLD files
    share: float      # line_bytes over the bytes of the added and changed NEW files

    @property
    def moving(self):
        return self.share >= MOVE_SHARE


def find_moves(cs: ChangeSet) -> Moves:
    """How much of the new content the old tree holds under another name.

    Lines (of at least MIN_LINE bytes) stand for content: a line of a new or
    changed file that its own old version lacks but another old file holds
    has moved between files, which no per-file delta, and no patch of this
    format, can copy."""
    by_digest = {}
    for rel, f in cs.old_files.items():
        by_digest.setdefault(f.digest, set()).add(rel)
    whole = [rel for rel in cs.added + cs.changed
             if cs.new_files[rel].size >= 64
             and by_digest.get(cs.new_files[rel].digest, set()) - {rel}]
    owner = {}  # line -> index of the one old file holding it, or -1 for several
    names = sorted(cs.old_files)
    for i, rel in enumerate(names):
        for line in set(long_lines((cs.old / rel).read_bytes())):
            owner[line] = i if owner.get(line, i) == i else -1
    index = {rel: i for i, rel in enumerate(names)}
    moved = 0
    for rel in cs.added + cs.changed:
        own = set(long_lines((cs.old / rel).read_bytes())) if rel in index else set()
        mine = index.get(rel)
        for line in long_lines((cs.new / rel).read_bytes()):
            holder = owner.get(line)
            if holder is not None and line not in own and holder != mine:
                moved += len(line) + 1
    content = cs.bytes_of(cs.added + cs.changed)
    return Moves(len(whole), cs.bytes_of(whole), moved, moved / content if content else 0.0)


# ---------------------------------------------------------------------------
# Measurements
# ---------------------------------------------------------------------------

@dataclass
class Result:
    tool: str
    raw: int = 0
    packed: int = 0
    build_s: float = 0.0
    build_kib: int = 0
    apply_s: float = 0.0
    apply_kib: int = 0
    check: str = ""
    totals: dict = field(default_factory=dict)  # vorn list's totals of the patch
    archive_raw: int = 0     # vorn: the patch without its stub (the patcher program)
    archive_packed: int = 0
    changed_apply_s: float = 0.0  # vorn: a patch of the changed files alone
    changed_check: str = ""


def zstd_size(path: Path, timer: Timer) -> int:
    out = path.with_name(path.name + ".zst")
    timer.run(["zstd", "-q", "-19", "-T0", "-f", path, "-o", out])
    size = out.stat().st_size
    out.unlink()
    return size


def window_log(*sizes):
    """zstd's --long window must cover the whole reference file."""
    return max(10, math.ceil(math.log2(max(max(sizes), 1))))


def peer_commands(peer, old, new, patch, decoded, window):
    if peer.startswith("xdelta3"):
        # -D: left to itself, xdelta3 unpacks .gz files before the delta and
        # packs them again after it, which need not give back the same bytes.
        extra = ["-D"] + (["-S", "none"] if "none" in peer else [])
        # The source window stays at its default (64 MiB) unless the old
        # file is larger.  That default costs -9 about 130 MB of tables and
        # 0.1 s for every file, however small; a window cut to the file's
        # size is many times faster on small files but makes deltas up to
        # twice as large, as the tables shrink with it.
        size = old.stat().st_size
        source = ["-B", str(size)] if size > 64 * MIB else []
        return (["xdelta3", "-e", "-9"] + extra + source + ["-s", old, new, patch],
                ["xdelta3", "-d", "-D"] + source + ["-s", old, patch, decoded])
    if peer == "bsdiff":
        return ["bsdiff", old, new, patch], ["bspatch", old, decoded, patch]
    return (["zstd", "-q", "-19", f"--long={window}", f"--patch-from={old}", new, "-o", patch],
            ["zstd", "-q", "-d", f"--long={window}", f"--patch-from={old}", patch, "-o", decoded])


def measure_peer(peer, cs: ChangeSet, work: Path, timer: Timer) -> Result:
    """Each changed file on its own; the whole patch is every per-file delta
    followed by every added file, concatenated without names."""
    res = Result(peer)
    d = work / "peer"
    shutil.rmtree(d, ignore_errors=True)
    d.mkdir()
    pieces, bad = [], 0
    for i, rel in enumerate(cs.changed):
        old, new = cs.old / rel, cs.new / rel
        if old.stat().st_size == 0 or new.stat().st_size == 0:
            pieces.append(new)
            continue
        patch, decoded = d / f"{i}.patch", d / f"{i}.out"
        enc, dec = peer_commands(peer, old, new, patch, decoded,
                                 window_log(old.stat().st_size, new.stat().st_size))
        s, k = timer.run(enc, quiet_stderr=True)
        res.build_s += s
        res.build_kib = max(res.build_kib, k)
        s, k = timer.run(dec, quiet_stderr=True)
        res.apply_s += s
        res.apply_kib = max(res.apply_kib, k)
        if hashlib.blake2b(decoded.read_bytes(), digest_size=20).digest() != cs.new_files[rel].digest:
            bad += 1
        decoded.unlink()
        pieces.append(patch)
    pieces += [cs.new / rel for rel in cs.added]
    whole = d / "all"
    with whole.open("wb") as out:
        for p in pieces:
            with p.open("rb") as f:
                shutil.copyfileobj(f, out)
    res.raw = whole.stat().st_size
    res.packed = zstd_size(whole, timer)
    res.check = "ok" if bad == 0 else f"{bad} files differ"
    shutil.rmtree(d)
    return res


def compare_applied(applied: Path, cs: ChangeSet) -> str:
    got = scan(applied, skip_stamp=True)
    want = cs.new_files
    problems = []
    extra = sorted(set(got) - set(want))
    missing = sorted(set(want) - set(got))
    content = sorted(r for r in set(got) & set(want) if got[r].digest != want[r].digest)
    times = sorted(r for r in set(got) & set(want) if got[r].mtime != want[r].mtime)
    for what, names in (("extra", extra), ("missing", missing), ("content differs", content),
                        ("time differs", times)):
        if names:
            problems.append(f"{len(names)} {what} (e.g. {names[0]})")
    return "ok" if not problems else "; ".join(problems)


def measure_vorn(vorn: Path, jobs: list, cs: ChangeSet, work: Path, timer: Timer) -> Result:
    res = Result("vorn make")
    patch = work / "PATCH.EXE"
    patch.unlink(missing_ok=True)
    res.build_s, res.build_kib = timer.run(
        [vorn, "make", cs.old, cs.new, "-o", patch, "--number", "2", "--quiet", *jobs])
    res.raw = patch.stat().st_size
    res.packed = zstd_size(patch, timer)
    listing = subprocess.run([vorn, "list", patch, "--json"], check=True,
                             stdout=subprocess.PIPE, text=True)
    listed = json.loads(listing.stdout)
    res.totals = listed["totals"]
    # The stub is some 8 KB after zstd: the archive alone shows what the
    # patch's own bytes cost, as the peers' totals carry no program either.
    archive = work / "archive"
    with patch.open("rb") as f:
        f.seek(listed["archive_offset"])
        archive.write_bytes(f.read())
    res.archive_raw = archive.stat().st_size
    res.archive_packed = zstd_size(archive, timer)
    archive.unlink()
    applied = work / "applied"
    shutil.rmtree(applied, ignore_errors=True)
    shutil.copytree(cs.old, applied, symlinks=True)  # keeps the files' times
    # The patcher flushes every rebuilt file to disk before it replaces the
    # old one; the copy just made must not be in the disk's queue then.
    os.sync()
    res.apply_s, res.apply_kib = timer.run([patch, applied])
    res.check = compare_applied(applied, cs)
    shutil.rmtree(applied)
    patch.unlink()
    if cs.changed:
        res.changed_apply_s, res.changed_check = apply_changed_only(vorn, jobs, cs, work, timer)
    return res


def apply_changed_only(vorn: Path, jobs: list, cs: ChangeSet, work: Path, timer: Timer):
    """A peer's decode rebuilds the changed files and nothing else; the same
    work for vorn is a patch of two trees that hold those files alone."""
    trees = work / "changed"
    shutil.rmtree(trees, ignore_errors=True)
    for side, root in (("old", cs.old), ("new", cs.new)):
        for rel in cs.changed:
            dest = trees / side / rel
            dest.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(root / rel, dest)
    patch = trees / "PATCH.EXE"
    timer.run([vorn, "make", trees / "old", trees / "new", "-o", patch, "--number", "2",
               "--quiet", *jobs])
    os.sync()
    seconds, _ = timer.run([patch, trees / "old"])
    differ = [rel for rel in cs.changed
              if hashlib.blake2b((trees / "old" / rel).read_bytes(), digest_size=20).digest()
              != cs.new_files[rel].digest]
    shutil.rmtree(trees)
    return seconds, "ok" if not differ else f"{len(differ)} files differ"


# ---------------------------------------------------------------------------
# Report
# ---------------------------------------------------------------------------

@dataclass
class PairRun:
    pair: Pair
    cs: ChangeSet
    moves: Moves
    vorn: Result | None  # None: not measured
    peers: list

    @property
    def largest(self):
        return max((self.cs.new_files[r].size for r in self.cs.changed + self.cs.added), default=0)

    def best_xdelta(self, key):
        return min((r for r in self.peers if r.tool in XDELTA_PEERS), key=key)


def mib(kib):
    return f"{kib / 1024:.1f}"


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(lines)


def verdict(ok):
    return "PASS" if ok else "FAIL"


def release_rows(runs):
    for run in runs:
        cs, m = run.cs, run.moves
        yield (run.pair.name, f"{run.pair.package} {run.pair.old} → {run.pair.new}",
               f"{len(cs.old_files)} → {len(cs.new_files)}",
               f"{cs.bytes_of(cs.new_files) / MIB:.1f}",
               f"{len(cs.changed)} / {len(cs.added)} / {len(cs.deleted)} / {cs.same}",
               f"{cs.bytes_of(cs.changed) / MIB:.1f} / {cs.bytes_of(cs.added) / MIB:.1f}",
               f"{run.largest / MIB:.1f}",
               f"{m.files} files; {m.line_bytes / 1024:,.0f} KiB ({m.share:.1%})"
               + (": **moves**" if m.moving else ""))


def result_rows(runs):
    for run in runs:
        if run.vorn is None:
            yield (run.pair.name, "vorn make") + ("pending",) * 7
        for r in ([run.vorn] if run.vorn else []) + run.peers:
            yield (run.pair.name, r.tool, f"{r.raw:,}", f"{r.packed:,}", f"{r.build_s:.2f}",
                   mib(r.build_kib), f"{r.apply_s:.2f}", mib(r.apply_kib), r.check)


def limit_rows(runs):
    """What the format leaves on the table, from the patch's own totals."""
    for run in runs:
        v = run.vorn
        if v is None:
            continue
        t = v.totals
        raw_stored = t["added_bytes"] + t["inserted_bytes"]
        yield (run.pair.name,
               f"{t['adds']} / {t['patches']} / {t['deletes']} / {t['touches']}",
               f"{raw_stored:,}",
               f"{v.archive_raw:,} → {v.archive_packed:,} ({1 - v.archive_packed / v.archive_raw:.0%} less)",
               f"{t['copies']:,} ({10 * t['copies']:,} B)",
               f"{t['inserts']:,} ({6 * t['inserts']:,} B)",
               f"{5 * t['copies']:,} to {7 * t['copies']:,}",
               f"{run.moves.whole_bytes:,} + {run.moves.line_bytes:,}")


def target_rows(runs):
    """Each target per pair: vorn against the better of the two xdelta3 runs."""
    for run in runs:
        v = run.vorn
        if v is None:
            yield (run.pair.name,) + ("pending",) * 5
            continue
        packed = run.best_xdelta(lambda r: r.packed).packed
        size = f"{v.packed:,} / {packed:,} (archive {v.archive_packed:,})"
        size = ("exempt: " if run.moves.moving else verdict(v.packed <= packed) + " ") + size
        build = run.best_xdelta(lambda r: r.build_s).build_s
        decode = run.best_xdelta(lambda r: r.apply_s).apply_s
        changed = v.changed_apply_s
        whole = f" (whole run {v.apply_s:.2f})" if run.cs.added or run.cs.deleted or run.cs.same else ""
        apply = (f"{verdict(changed <= decode and v.changed_check == 'ok')} {changed:.2f} / "
                 f"{decode:.2f}{whole}" if run.cs.changed else f"no changed files (whole run {v.apply_s:.2f})")
        yield (run.pair.name, size,
               f"{verdict(v.build_s <= build)} {v.build_s:.2f} / {build:.2f}",
               apply,
               f"{verdict(v.apply_kib < 2048)} {mib(v.apply_kib)} MiB (largest file "
               f"{run.largest / MIB:.1f} MiB)",
               verdict(v.check == "ok") + ("" if v.check == "ok" else " " + v.check))


def report(runs, timer, jobs):
    cores = f"{jobs} of them" if jobs else "all of them"
    out = [f"{len(runs)} pairs on {os.cpu_count()} cores (vorn make on {cores}); "
           f"{timer.overhead * 1000:.2f} ms of /usr/bin/time's own start taken off each timed "
           "command.", ""]
    out += [f"- {run.pair.name}: {run.pair.why}" for run in runs] + [""]
    out += ["Releases: files changed / added / deleted / same; content under another name: "
            "new files whose whole content an old file holds under another name, and bytes of "
            f"lines ({MIN_LINE} bytes or more) of added and changed files found only in another "
            f"old file, as a share of those files' bytes (**moves** from {MOVE_SHARE:.0%}).", ""]
    out += [table(["pair", "release", "files", "NEW MiB", "changed / added / deleted / same",
                   "changed / added MiB", "largest MiB", "content under another name"],
                  release_rows(runs)), ""]
    out += ["Per tool: vorn is the patch executable (stub, names and times included); a peer's "
            "patch is every per-file delta then every added file, concatenated without names; "
            "peers' times and peaks are the sums and the maxima over their per-file runs.", ""]
    out += [table(["pair", "tool", "patch bytes", "after zstd -19", "build s", "build peak MiB",
                   "apply s", "apply peak MiB", "applied = NEW"], result_rows(runs)), ""]
    limits = list(limit_rows(runs))
    if limits:
        out += ["Where the format is the limit: inserts and added files are stored raw (what zstd "
                "-19 takes off the archive, the patch less its 19004-byte stub); a copy costs 10 bytes where VCDIFF "
                "spends 3 to 5 (the saving at that rate shown); content that the old tree holds "
                "under another name is stored whole, no copy reaching another file.", ""]
        out += [table(["pair", "adds / patches / deletes / touches", "added + inserted bytes",
                       "archive, raw → zstd -19", "copies (10 B each)", "inserts (6 B + data)",
                       "copies at 3-5 B would save", "under another old name: whole files + lines"],
                      limits), ""]
    out += ["Targets, vorn / the better of the two xdelta3 runs: the size after zstd -19 "
            "(exempt where content moves between files; the archive alone, without the stub, "
            f"in brackets), the build time (vorn on {cores}, xdelta3 summed over the files), "
            "the apply time of the changed files (a patch of those files alone, as the decode "
            "rebuilds them and nothing else; the run of the whole patch, which also adds, "
            "deletes and touches files, in brackets), the patch executable's peak memory, and "
            "the applied tree.", ""]
    out += [table(["pair", "size after zstd -19", "build s", "apply s", "apply peak < 2 MiB",
                   "applied = NEW"], target_rows(runs))]
    measured = [r for r in runs if r.vorn]
    if measured:
        low = min(measured, key=lambda r: r.vorn.apply_kib)
        high = max(measured, key=lambda r: r.vorn.apply_kib)
        flat = high.vorn.apply_kib - low.vorn.apply_kib <= 256
        out += ["", f"Patch executable's peak memory: {mib(low.vorn.apply_kib)} MiB ({low.pair.name}, "
                f"largest file {low.largest / MIB:.1f} MiB) to {mib(high.vorn.apply_kib)} MiB "
                f"({high.pair.name}, largest file {high.largest / MIB:.1f} MiB): "
                f"flat in file size (within 0.25 MiB) {verdict(flat)}"]
    return "\n".join(out) + "\n"


def add_tree_arguments(ap):
    """The options of the scripts that run vorn on this script's pairs and cache."""
    ap.add_argument("--build-dir", type=Path, default=REPO / "build")
    ap.add_argument("--vorn", type=Path)
    ap.add_argument("--cache", type=Path, default=Path.home() / ".cache" / "vorn-bench")
    ap.add_argument("--pairs")


def chosen(args):
    """The vorn program, the pairs and the cache that add_tree_arguments' options name."""
    vorn = (args.vorn or args.build_dir / "vorn").resolve()
    pairs = PAIRS
    if args.pairs:
        pairs = [p for p in pairs if p.name in args.pairs.split(",")]
    return vorn, pairs, args.cache.expanduser().resolve()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build-dir", type=Path, default=REPO / "build",
                    help="where vorn was built (default: build/ at the top of the repository)")
    ap.add_argument("--vorn", type=Path, help="the vorn program (default: BUILD_DIR/vorn)")
    ap.add_argument("--cache", type=Path, default=Path.home() / ".cache" / "vorn-bench",
                    help="downloads and unpacked trees (default: ~/.cache/vorn-bench)")
    ap.add_argument("--pairs", help="comma-separated pair names (default: all): "
                    + ", ".join(p.name for p in PAIRS))
    ap.add_argument("--markdown", type=Path, help="also write the report here")
    ap.add_argument("--jobs", type=int,
                    help="cores vorn make works on, passed as -j (default: all of them)")
    ap.add_argument("--peers-only", action="store_true",
                    help="measure the peers alone, the vorn column left pending")
    args = ap.parse_args()

    vorn = (args.vorn or args.build_dir / "vorn").resolve()
    if not args.peers_only and not os.access(vorn, os.X_OK):
        fail(f"no vorn program at {vorn} (build it, pass --vorn, or use --peers-only)")
    pairs = PAIRS
    if args.pairs:
        wanted = args.pairs.split(",")
        pairs = [p for p in PAIRS if p.name in wanted]
        if len(pairs) != len(wanted):
            fail(f"unknown pair among {args.pairs}")
    install_peers()
    cache = args.cache.expanduser().resolve()
    jobs = ["-j", str(args.jobs)] if args.jobs else []

    with tempfile.TemporaryDirectory(prefix="vorn-compare-") as tmp:
        work = Path(tmp)
        timer = Timer(work)
        runs = []
        for pair in pairs:
            log(f"{pair.name}: {pair.package} {pair.old} -> {pair.new}")
            # Reading both trees whole here also brings them into the page cache
            # before anything is timed.
            cs = ChangeSet.of(unpacked(pair, "old", cache), unpacked(pair, "new", cache))
            moves = find_moves(cs)
            result = None
            if not args.peers_only:
                log("  vorn make")
                result = measure_vorn(vorn, jobs, cs, work, timer)
            peers = []
            for peer in PEERS:
                log(f"  {peer}")
                peers.append(measure_peer(peer, cs, work, timer))
            runs.append(PairRun(pair, cs, moves, result, peers))
        text = report(runs, timer, args.jobs)
    print(text)
    if args.markdown:
        args.markdown.write_text(text)


if __name__ == "__main__":
    main()
