#!/usr/bin/env python3
"""A real DOS kernel for the DOS tier: FreeDOS (kernel 2040, FreeCOM) booted
from its floppy in QEMU, headless, with a partitioned FAT16 hard-disk image
as drive C:.  The DOS tests and bench/dos_power_sweep.py use it.

  freedos.py floppy                 the floppy's path; status 77 when there is none
  freedos.py disk IMG MB [DIR]      a FAT16 disk of MB MiB, DIR's tree copied in
  freedos.py boot IMG [--timeout S] [--cut-after TEXT] [--cut-delay S]
        boots DOS, runs C:\\RUN.BAT with C: current and the console on COM1
        (CTTY AUX), then powers off; prints the console.  Status 0 when
        RUN.BAT ended, 3 when the emulator was cut off (killed) --cut-delay
        seconds after the console showed TEXT (or after the start), 4 when a
        program stopped the machine at its cut point (the DOS stub's test
        build, vornpatch-cuts.exe, with VORNCUT or VORNWRITE set), 124 on
        the time-out, 2 on a fault of the set-up, 77 without the floppy.

The floppy comes from $FREEDOS_FLOPPY, else ../shared/freedos/fd144.img
beside the project (the public repository codercowboy/freedosbootdisks,
bootdisks/freedos.boot.disk.1.4MB.img).  Only a copy of it is changed.

What running it here showed: the disk's boot sector must carry the geometry
the BIOS uses (16 heads, 63 sectors, the partition at sector 63), or every
write fails; TCG, not KVM (the boot hung under KVM); FreeDOS hands a
program's exit code out once, so RUN.BAT reads it with IF ERRORLEVEL; a
program that waits for a key under CTTY AUX waits forever, so input comes
from a file.
"""
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

HEADS, SECTORS, PART_START = 16, 63, 63
OFFSET = PART_START * 512
# The checkout: this file is tests/support/freedos.py.
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# mov al,0 / out 0F4h,al / int 20h: QEMU's isa-debug-exit port ends QEMU,
# with the status (value << 1) | 1.  The stub's test build writes 1 there.
POWEROFF_COM = bytes([0xB0, 0x00, 0xE6, 0xF4, 0xCD, 0x20])
EXIT_POWEROFF, EXIT_CUT_POINT = 1, 3
START_MARK = "FREEDOS: RUN.BAT STARTS"
END_MARK = "FREEDOS: RUN.BAT ENDED"


def env():
    e = dict(os.environ)
    e["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin:" + e.get("PATH", "")
    e["MTOOLS_SKIP_CHECK"] = "1"
    # DOS keeps local time: read and written as UTC, the fields are kept.
    e["TZ"] = "UTC"
    return e


def floppy():
    path = os.environ.get("FREEDOS_FLOPPY") or os.path.join(ROOT, "..", "shared", "freedos", "fd144.img")
    return os.path.abspath(path) if os.path.isfile(path) else None


def fail(message):
    print("freedos.py: " + message, file=sys.stderr)
    sys.exit(2)


def run(*argv):
    r = subprocess.run(argv, env=env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if r.returncode != 0:
        fail(" ".join(argv) + ": " + r.stderr.decode(errors="replace"))
    return r.stdout


def mtool(image, command, *args):
    return run(command, "-i", image + "@@" + str(OFFSET), *args)


def disk(image, megabytes, tree=None):
    """A partition table with one FAT16 partition, then the file system."""
    cylinders = max(2, megabytes * 1024 * 1024 // (HEADS * SECTORS * 512))
    total = cylinders * HEADS * SECTORS

    def chs(lba):
        c, r = divmod(lba, HEADS * SECTORS)
        h, s = divmod(r, SECTORS)
        c = min(c, 1023)
        return bytes([h, ((c >> 2) & 0xC0) | (s + 1), c & 0xFF])

    mbr = bytearray(512)
    mbr[446:462] = bytes([0x80]) + chs(PART_START) + bytes([0x06]) + chs(total - 1) + \
        struct.pack("<II", PART_START, total - PART_START)
    mbr[510:512] = b"\x55\xaa"
    with open(image, "wb") as f:
        f.write(mbr)
        f.truncate(total * 512)
    # FAT16 wants 4085 clusters at least: 512-byte clusters up to 32 MiB.
    per_cluster = "1" if megabytes <= 32 else "4"
    run("mkfs.fat", "-F", "16", "-s", per_cluster, "-h", str(PART_START), "-g",
        "%d/%d" % (HEADS, SECTORS), "--offset", str(PART_START), "-n", "VORNTEST", image,
        str((total - PART_START) // 2))
    if tree and os.listdir(tree):
        mtool(image, "mcopy", "-s", "-o", "-m", *[os.path.join(tree, n) for n in sorted(os.listdir(tree))], "::")


def batch(lines):
    return "".join(line + "\r\n" for line in lines).encode()


def boot(image, timeout=300, cut_after=None, cut_delay=None, environment=None, timing=None):
    """Returns (status, console text).  environment: names and values that
    DOS's environment holds before RUN.BAT runs.  timing: a dict that gets
    "run", the seconds from the start of RUN.BAT to the emulator's end."""
    source = floppy()
    if source is None:
        return 77, ""
    work = tempfile.mkdtemp(prefix="freedos-")
    try:
        a = os.path.join(work, "a.img")
        shutil.copyfile(source, a)
        with open(os.path.join(work, "AUTOEXEC.BAT"), "wb") as f:
            f.write(batch(["@ECHO OFF", "CTTY AUX", "SET TZ=UTC0"] +
                          ["SET %s=%s" % item for item in sorted((environment or {}).items())] +
                          ["C:", "CD \\",
                           "ECHO " + START_MARK, "IF EXIST C:\\RUN.BAT CALL C:\\RUN.BAT",
                           "ECHO " + END_MARK, "A:\\POWEROFF.COM"]))
        with open(os.path.join(work, "POWEROFF.COM"), "wb") as f:
            f.write(POWEROFF_COM)
        run("mcopy", "-o", "-i", a, os.path.join(work, "AUTOEXEC.BAT"), os.path.join(work, "POWEROFF.COM"), "::")
        log = os.path.join(work, "com1.log")
        open(log, "wb").close()
        qemu = subprocess.Popen(
            ["qemu-system-i386", "-accel", "tcg", "-cpu", "486", "-m", "16", "-net", "none",
             "-display", "none", "-vga", "none", "-monitor", "none", "-serial", "file:" + log,
             "-no-reboot", "-drive", "file=%s,format=raw,if=floppy" % a,
             "-drive", "file=%s,format=raw,if=ide" % image, "-boot", "a",
             "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"],
            env=env(), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        started = time.monotonic()
        marked = None if cut_after else started
        run_started = None
        status = None
        while status is None:
            try:
                code = qemu.wait(timeout=0.005)
                status = {EXIT_POWEROFF: 0, EXIT_CUT_POINT: 4}.get(code, 2)
                if timing is not None and run_started is not None:
                    timing["run"] = time.monotonic() - run_started
                break
            except subprocess.TimeoutExpired:
                pass
            now = time.monotonic()
            if timing is not None and run_started is None:
                with open(log, "rb") as f:
                    if START_MARK.encode() in f.read():
                        run_started = now
            if cut_delay is not None:
                if marked is None:
                    with open(log, "rb") as f:
                        if cut_after.encode() in f.read():
                            marked = now
                if marked is not None and now - marked >= cut_delay:
                    qemu.send_signal(signal.SIGKILL)
                    qemu.wait()
                    status = 3
            if status is None and now - started > timeout:
                qemu.send_signal(signal.SIGKILL)
                qemu.wait()
                status = 124
        with open(log, "rb") as f:
            console = f.read().decode("latin-1").replace("\r", "")
        if status == 2:
            console += qemu.stderr.read().decode(errors="replace")
        return status, console
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main(argv):
    if not argv:
        print(__doc__)
        return 2
    if argv[0] == "floppy":
        path = floppy()
        if path is None:
            return 77
        print(path)
        return 0
    if argv[0] == "disk":
        disk(argv[1], int(argv[2]), argv[3] if len(argv) > 3 else None)
        return 0
    if argv[0] == "boot":
        options = {"--timeout": 300.0, "--cut-after": None, "--cut-delay": None}
        i = 2
        while i < len(argv):
            options[argv[i]] = argv[i + 1]
            i += 2
        delay = options["--cut-delay"]
        status, console = boot(argv[1], float(options["--timeout"]), options["--cut-after"],
                               None if delay is None else float(delay))
        sys.stdout.write(console)
        return status
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
