#!/usr/bin/env python3
"""A purge against the same files deleted by name: the patcher's run on a
directory of N files, once with one CMD_PURGE of "*.DAT" and once with N
CMD_DELETE entries, best of a few runs each.

    python3 bench/purge_bench.py [--build-dir build] [--files 1000,10000] [--runs 3]

A purge reads its directory once and removes what it found, so it should
cost about what the deletes cost; the target is at most twice their time.
"""

import argparse
import struct
import subprocess
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent


def archive(commands: bytes, number: int = 1) -> bytes:
    header = b"0ROV" + struct.pack("<H", number) + bytes(128 + 128 + 6)
    return header + commands + struct.pack("<H", 3)


def counted(name: str) -> bytes:
    raw = name.encode() + b"\0"
    return struct.pack("<H", len(raw)) + raw


def timed_run(stub: bytes, commands: bytes, files: int, work: Path) -> float:
    target = work / "T"
    if target.exists():
        subprocess.run(["rm", "-rf", str(target)], check=True)
    target.mkdir()
    for i in range(files):
        (target / f"F{i:06d}.DAT").write_bytes(b"x")
    exe = work / "PATCH.EXE"
    exe.write_bytes(stub + archive(commands))
    exe.chmod(0o755)
    subprocess.run(["sync"], check=True)
    start = time.perf_counter()
    done = subprocess.run([str(exe), str(target)], stdout=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    left = sum(1 for _ in target.iterdir())
    if done.returncode != 0 or left != 1:  # the stamp alone is left
        raise SystemExit(f"run failed: status {done.returncode}, {left} entries left")
    return elapsed


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build-dir", type=Path, default=REPO / "build")
    ap.add_argument("--files", default="1000,10000")
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    stub = (args.build_dir / "vornpatch").read_bytes()
    print("| files | purge (s) | deletes by name (s) | purge / deletes | target (<= 2) |")
    print("|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        for files in (int(n) for n in args.files.split(",")):
            purge = struct.pack("<H", 6) + counted("*.DAT")
            deletes = b"".join(struct.pack("<H", 1) + counted(f"F{i:06d}.DAT")
                               for i in range(files))
            p = min(timed_run(stub, purge, files, work) for _ in range(args.runs))
            d = min(timed_run(stub, deletes, files, work) for _ in range(args.runs))
            ratio = p / d
            print(f"| {files} | {p:.3f} | {d:.3f} | {ratio:.2f} | {'PASS' if ratio <= 2 else 'FAIL'} |")


if __name__ == "__main__":
    main()
