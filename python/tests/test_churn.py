"""Creating and releasing many trackers leaves no thread, descriptor or memory behind."""

import os
from pathlib import Path

import vondrik


def threads():
    return len(os.listdir("/proc/self/task"))


def descriptors():
    return len(os.listdir("/proc/self/fd"))


def resident_kib():
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS")


def test_a_thousand_trackers_leave_nothing_behind(db):
    def cycle(count):
        for _ in range(count):
            tracker = vondrik.NativeTracker(db)
            del tracker

    cycle(50)  # first-use allocations of SQLite and the allocator settle here
    before = (threads(), descriptors(), resident_kib())
    cycle(1000)
    after = (threads(), descriptors(), resident_kib())
    assert after[:2] == before[:2]
    # A connection or tracker left behind per iteration would add megabytes. A sanitized build
    # keeps freed memory in quarantine, so there the resident size says nothing.
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        assert after[2] - before[2] < 8 * 1024
