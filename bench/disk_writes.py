"""What the node writes to disk a day, as an SD card would take it: the write_bytes of
/proc/PID/io (bytes the process sent towards the block layer) over many cycles, with the
metrics file on, for two layouts of the files rewritten every cycle: in a folder on disk
(the package's layout before, /var/lib/tavrinnode) and on a memory file system (the
package's layout now, /run/tavrinnode). The key stays on disk in both.

usage: python3 bench/disk_writes.py [--binary PATH] [--cycles N] [--relays N]
The binary must be a test build with a short period (make soak-build: build-soak, 100 ms);
the bytes of a cycle do not depend on the period, and a day is 5760 cycles of 15 s. Needs
root, to read /proc/PID/io of a node that is not dumpable.
"""

import argparse
import os
import re
import shutil
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from support.node import command  # noqa: E402
from support.process import Proc  # noqa: E402
from support.relay import TestRelay  # noqa: E402

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
CYCLES_A_DAY = 24 * 3600 // 15


def io_of(pid):
    with open("/proc/%d/io" % pid) as f:
        return {k: int(v) for k, v in (line.split(": ") for line in f.read().splitlines())}


def measure(binary, key_dir, files_dir, relays, cycles):
    """write_bytes over `cycles` cycles after the first, and the files' sizes."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": key_dir,
           "KELDRAN_TAVRIN_KEY_PATH": os.path.join(key_dir, "tavrin-node-key.json"),
           "KELDRAN_TAVRIN_STATUS_PATH": os.path.join(files_dir, "tavrin-node-status.json"),
           "KELDRAN_TAVRIN_METRICS_PATH": os.path.join(files_dir, "tavrinnode.prom"),
           "KELDRAN_RELAY_URLS": ",".join(r.url for r in relays)}
    node = Proc(command(binary), env=env)
    try:
        # The key is made before the first cycle: the count starts after it.
        node.wait_line(r"mailbox poll via %s: " % re.escape(relays[-1].url), timeout=30)
        before, began = io_of(node.pid), time.monotonic()
        node.wait_line(r"mailbox poll via %s: " % re.escape(relays[-1].url),
                       count=cycles + 1, timeout=30 + cycles)
        after, took = io_of(node.pid), time.monotonic() - began
    finally:
        node.send(signal.SIGTERM)
        node.wait()
    sizes = {n: os.path.getsize(os.path.join(files_dir, n)) for n in os.listdir(files_dir)}
    return after["write_bytes"] - before["write_bytes"], took, sizes


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--binary", default=os.path.join(TOP, "build-soak", "cmd", "tavrinnode",
                                                     "tavrinnode"))
    ap.add_argument("--cycles", type=int, default=300)
    ap.add_argument("--relays", type=int, default=3)
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("disk_writes: needs root, to read /proc/PID/io of the node")
    relays = [TestRelay().start() for _ in range(args.relays)]
    disk = tempfile.mkdtemp(prefix="tavrin-disk-", dir=os.path.join(TOP, "build-soak"))
    memory = tempfile.mkdtemp(prefix="tavrin-memory-", dir="/dev/shm")
    try:
        rows = []
        for name, files_dir in (("before: on disk", os.path.join(disk, "files")),
                                ("after: in memory", memory)):
            os.makedirs(files_dir, exist_ok=True)
            written, took, sizes = measure(args.binary, disk, files_dir, relays, args.cycles)
            rows.append((name, written, took, sizes))
    finally:
        for r in relays:
            r.stop()
        shutil.rmtree(disk)
        shutil.rmtree(memory)
    print("%d cycles with %d relays, metrics on (a day: %d cycles of 15 s)"
          % (args.cycles, args.relays, CYCLES_A_DAY))
    print("%-18s %14s %12s %14s  %s" % ("layout", "write_bytes", "per cycle", "per day",
                                        "files (bytes)"))
    for name, written, took, sizes in rows:
        per_cycle = written / args.cycles
        print("%-18s %14d %12.0f %10.2f MiB  %s" % (
            name, written, per_cycle, per_cycle * CYCLES_A_DAY / 2**20,
            ", ".join("%s %d" % kv for kv in sorted(sizes.items()))))


if __name__ == "__main__":
    main()
