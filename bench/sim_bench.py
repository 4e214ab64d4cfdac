#!/usr/bin/env python3
"""quarnel-sim at the size of a real device build: each workload against its floor.

    bench/sim_bench.py SIM OUT [--quick] [--only images,firmware,links,bin,explain,matrix]

SIM is the quarnel-sim to measure, OUT a directory for the fixtures and the results (it is
emptied first). Writes OUT/sim-table.md (a Markdown table) and OUT/sim-ratios.dat (for
gnuplot). The fixtures are made with the platform's own tools, as a device build makes them:
vendor trees of random data (mke2fs -d, img2simg, mkfs.erofs with and without lz4), vendor
trees whose firmware_mnt/ holds 200 MB of firmware images or 50 000 files, an fsg/ of 10 000
links chained 30 deep, a /vendor/bin of many entries, logcat captures grown from a real boot's
log among other programs' lines or made of nothing but its boots back to back, and SKU tables.

Every figure is a whole process, timed until it is reaped; the two variants of a comparison
run interleaved in the same loop after a warm-up run, and the ratio is between their medians.
Peak memory is the largest anonymous memory that all processes of the run held together, and
scratch space the largest amount of tmpfs (shmem) they held, both sampled every 5 ms from the
run's own memory cgroup where the machine offers a cgroup v1 memory controller (where it does
not, peak memory is the largest single process's, from wait4, and scratch is "n/a").
"""

import os
import random
import shutil
import statistics
import subprocess
import sys
import threading
import time

MiB = 1024 * 1024
CGROUP_ROOT = "/sys/fs/cgroup/memory"
OUTPUT = "/dev/null"  # where each run's standard output goes: a file of the benchmark's


class Cgroup:
    """A memory cgroup of the benchmark's own, so that a run's tmpfs can be sampled."""

    def __init__(self, name):
        self.path = os.path.join(CGROUP_ROOT, name)
        try:
            os.makedirs(self.path, exist_ok=True)
            self.ok = os.path.exists(os.path.join(self.path, "memory.stat"))
        except OSError:
            self.ok = False

    def sample(self):
        """The anonymous memory of every process in the group, and its tmpfs, in bytes."""
        values = {}
        try:
            with open(os.path.join(self.path, "memory.stat")) as f:
                for line in f:
                    key, value = line.split()
                    values[key] = int(value)
        except OSError:
            pass
        return values.get("rss", 0), values.get("shmem", 0)

    def enter(self, pid):
        if self.ok:
            with open(os.path.join(self.path, "cgroup.procs"), "w") as f:
                f.write(str(pid))

    def remove(self):
        if self.ok:
            try:
                os.rmdir(self.path)
            except OSError:
                pass


def run_once(words, cgroup, output):
    """Seconds, peak RSS in bytes and peak scratch in bytes of one whole run. Standard output
    goes to the file output, never /dev/null: GNU grep stops at its first match there."""
    read, write = os.pipe()
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        os.close(write)
        os.read(read, 1)  # wait until the parent has put this process in the cgroup
        fd = os.open("/dev/null", os.O_RDWR)
        os.dup2(fd, 0)
        os.dup2(fd, 2)
        os.dup2(os.open(output, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644), 1)
        try:
            os.execvp(words[0], words)
        finally:
            os._exit(127)
    os.close(read)
    cgroup.enter(pid)
    os.write(write, b"x")
    os.close(write)
    peak = [0, 0]
    done = threading.Event()

    def sample():
        while not done.is_set():
            rss, shmem = cgroup.sample()
            peak[0] = max(peak[0], rss)
            peak[1] = max(peak[1], shmem)
            done.wait(0.005)

    sampler = threading.Thread(target=sample) if cgroup.ok else None
    if sampler:
        sampler.start()
    _, status, usage = os.wait4(pid, 0)
    seconds = time.monotonic() - start
    done.set()
    if sampler:
        sampler.join()
    if os.waitstatus_to_exitcode(status) not in (0, 1):
        raise RuntimeError("%s exited %d" % (" ".join(words), os.waitstatus_to_exitcode(status)))
    # wait4's figure would hold this Python's own size: exec keeps the old image's high-water
    # mark. The cgroup's anonymous memory counts only what the run itself made.
    return seconds, peak[0] if cgroup.ok else usage.ru_maxrss * 1024, peak[1]


def compare(name, a, b, runs, cgroup, goal=None, label_a="", label_b="", goal_ms=None):
    """Runs a and b interleaved; returns a row of the table. goal bounds the ratio, goal_ms
    the median of a."""
    output = OUTPUT
    run_once(a, cgroup, output)
    run_once(b, cgroup, output)
    ta, tb, ra, rb, sa, sb = [], [], [], [], [], []
    for i in range(runs):
        order = [(a, ta, ra, sa), (b, tb, rb, sb)]
        if i % 2:
            order.reverse()
        for words, times, rss, scratch in order:
            t, r, s = run_once(words, cgroup, output)
            times.append(t)
            rss.append(r)
            scratch.append(s)
    ma, mb = statistics.median(ta), statistics.median(tb)
    row = {
        "name": name, "a": label_a, "b": label_b, "runs": runs,
        "ma": ma, "mb": mb, "ratio": ma / mb, "goal": goal, "goal_ms": goal_ms,
        "rss_a": max(ra), "rss_b": max(rb),
        "scratch_a": max(sa) if cgroup.ok else None, "scratch_b": max(sb) if cgroup.ok else None,
    }
    met = "" if goal is None else ("met" if row["ratio"] <= goal else "NOT MET")
    if goal_ms is not None:
        met = "met" if ma * 1e3 < goal_ms else "NOT MET"
    print("%-48s %8.1f ms %8.1f ms  %6.2f  rss %6.1f MiB  scratch %s  %s" % (
        name, ma * 1e3, mb * 1e3, row["ratio"], row["rss_a"] / MiB,
        "n/a" if row["scratch_a"] is None else "%.1f MiB" % (row["scratch_a"] / MiB), met),
        flush=True)
    return row


def tool(*words):
    subprocess.run(words, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def random_file(path, size, rng):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, 8 * MiB)
            f.write(rng.randbytes(n))
            left -= n


def vendor_tree(root, example, archives, size, rng):
    """A vendor partition's tree: the example's fsg/ and firmware_mnt/, and size bytes of
    random files beside them, as apps, libraries and firmware blobs take the room of a real one."""
    shutil.copytree(os.path.join(example, "vendor"), root, symlinks=True)
    os.makedirs(os.path.join(root, "fsg"), exist_ok=True)
    for name in os.listdir(archives):
        shutil.copy(os.path.join(archives, name), os.path.join(root, "fsg", name))
    chunk = 32 * MiB
    n = 0
    while size > 0:
        part = min(size, chunk)
        random_file(os.path.join(root, "app", "blob%03d" % n, "blob.bin"), part, rng)
        size -= part
        n += 1


def device_dir(dest, example, archives):
    shutil.copytree(example, dest, symlinks=True)
    fsg = os.path.join(dest, "vendor", "fsg")
    os.makedirs(fsg, exist_ok=True)
    for name in os.listdir(archives):
        shutil.copy(os.path.join(archives, name), os.path.join(fsg, name))
    return dest


def capture(path, boot_log, size, rng):
    """A logcat capture of size bytes: the boot's lines once every ~MiB among other programs'."""
    others = [
        "12-22 17:30:52.%03d   612   612 I ActivityManager: Start proc %d:com.android.phone\n",
        "12-22 17:30:52.%03d   700   701 W QMI_FW  : modem not ready, retry %d\n",
        "12-22 17:30:52.%03d  1000  1021 D WifiHAL : scan result %d\n",
    ]
    with open(path, "w") as f:
        written = 0
        n = 0
        while written < size:
            if n % 4000 == 0:
                f.write(boot_log)
                written += len(boot_log)
            line = others[n % 3] % (n % 1000, n)
            f.write(line)
            written += len(line)
            n += 1


def boots_capture(path, boot_log, boots):
    """A logcat capture of boots boots back to back, each the boot's lines in a process of its
    own, as a phone that restarts its modem over and over logs them: every line the library's."""
    lines = [line.split(None, 4) for line in boot_log.splitlines()]
    with open(path, "w") as f:
        for i in range(boots):
            pid = 1000 + i % 30000
            f.write("".join("%s %s %5d %5d %s\n" % (w[0], w[1], pid, pid, w[4]) for w in lines))


def main():
    if len(sys.argv) < 3 or sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
        sys.exit(64)
    sim, out = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    quick = "--quick" in sys.argv[3:]
    only = {"images", "firmware", "links", "bin", "explain", "matrix"}
    if "--only" in sys.argv[3:-1]:
        only = set(sys.argv[sys.argv.index("--only") + 1].split(","))
    here = os.path.dirname(os.path.abspath(__file__))
    top = os.path.dirname(here)
    example = os.path.join(top, "examples", "device")
    build = os.path.dirname(os.path.dirname(os.path.dirname(sim)))
    archives = os.path.join(build, "examples", "device", "vendor", "fsg")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    rng = random.Random(20261225)
    cgroup = Cgroup("quarnel-sim-bench-%d" % os.getpid())
    global OUTPUT
    OUTPUT = os.path.join(out, "run.out")
    runs = 3 if quick else 7
    parts = os.path.join(out, "partitions")
    boot = [sim, "--format", "json", "--partitions", parts]
    rows = []
    try:
        # Images against a directory boot of the same tree.
        for size_mb in ([100] if quick else [100, 500, 1500]) if "images" in only else []:
            tree = os.path.join(out, "vendor-%d" % size_mb)
            vendor_tree(tree, example, archives, size_mb * MiB, rng)
            ext4 = tree + ".ext4.img"
            blocks = (size_mb + size_mb // 5 + 16) * 256  # 4 KiB blocks, a fifth spare
            tool("mke2fs", "-q", "-F", "-t", "ext4", "-b", "4096", "-d", tree, ext4, str(blocks))
            sparse = tree + ".sparse.img"
            tool("img2simg", ext4, sparse)
            erofs = tree + ".erofs.img"
            tool("mkfs.erofs", "--quiet", erofs, tree)
            lz4 = tree + ".erofs-lz4.img"
            tool("mkfs.erofs", "--quiet", "-zlz4", lz4, tree)
            floor = boot + ["--vendor", tree]
            for kind, image in (("raw ext4", ext4), ("sparse ext4", sparse), ("raw EROFS", erofs),
                                ("lz4 EROFS", lz4)):
                rows.append(compare("boot --vendor %s, %d MB" % (kind, size_mb),
                                    boot + ["--vendor", image], floor, runs, cgroup,
                                    goal=1.3, label_a="image", label_b="its directory"))
            for path in (ext4, sparse, erofs, lz4):
                os.remove(path)
            shutil.rmtree(tree)

        # Vendor images whose firmware_mnt/ holds 200 MB of firmware images, or 50 000 small
        # files, against a directory boot of the same tree: the firmware's bytes are read by
        # nothing in the sandbox (the library and the transfer tool look at names and sizes).
        for kind in ("200 MB of firmware images", "50 000 firmware files") if "firmware" in only else ():
            tree = os.path.join(out, "vendor-firmware")
            vendor_tree(tree, example, archives, 0, rng)
            image_dir = os.path.join(tree, "firmware_mnt", "image")
            if kind.startswith("200"):
                for i in range(20):
                    random_file(os.path.join(image_dir, "sdx55m", "blob%02d.mbn" % i), 10 * MiB, rng)
                size_mb = 260
            else:
                for d in range(500):
                    for i in range(100):
                        random_file(os.path.join(image_dir, "d%03d" % d, "f%03d.bin" % i),
                                    rng.randrange(64, 4096), rng)
                size_mb = 600
            ext4 = tree + ".ext4.img"
            tool("mke2fs", "-q", "-F", "-t", "ext4", "-b", "4096", "-N", "60000", "-d", tree,
                 ext4, str(size_mb * 256))
            sparse = tree + ".sparse.img"
            tool("img2simg", ext4, sparse)
            erofs = tree + ".erofs.img"
            tool("mkfs.erofs", "--quiet", erofs, tree)
            floor = boot + ["--vendor", tree]
            goal = 1.3 if kind.startswith("200") else 2.0
            for label, image in (("raw ext4", ext4), ("sparse ext4", sparse), ("raw EROFS", erofs)):
                rows.append(compare("boot --vendor %s, %s" % (label, kind),
                                    boot + ["--vendor", image], floor, runs, cgroup,
                                    goal=goal, label_a="image", label_b="its directory"))
            for path in (ext4, sparse, erofs):
                os.remove(path)
            shutil.rmtree(tree)

        # An fsg/ of 10 000 entries, chains of 30 links ending in a file: every hop looked up
        # in what the reader listed, not listed again. Goal: under a second.
        if "links" in only:
            tree = os.path.join(out, "vendor-links")
            vendor_tree(tree, example, archives, 0, rng)
            fsg = os.path.join(tree, "fsg")
            for c in range(10000 // 31):
                with open(os.path.join(fsg, "t%03d.bin" % c), "wb") as f:
                    f.write(rng.randbytes(64))
                os.symlink("t%03d.bin" % c, os.path.join(fsg, "l%03d_29" % c))
                for k in range(28, -1, -1):
                    os.symlink("l%03d_%02d" % (c, k + 1), os.path.join(fsg, "l%03d_%02d" % (c, k)))
            ext4 = tree + ".ext4.img"
            tool("mke2fs", "-q", "-F", "-t", "ext4", "-b", "4096", "-d", tree, ext4, str(64 * 256))
            erofs = tree + ".erofs.img"
            tool("mkfs.erofs", "--quiet", erofs, tree)
            floor = boot + ["--vendor", tree]
            for label, image in (("raw ext4", ext4), ("raw EROFS", erofs)):
                rows.append(compare("boot --vendor %s, 10 000 links of 30 hops" % label,
                                    boot + ["--vendor", image], floor, runs, cgroup,
                                    label_a="image", label_b="its directory", goal_ms=1000))
            for path in (ext4, erofs):
                os.remove(path)
            shutil.rmtree(tree)

        # /vendor/bin of many entries against one of 40.
        devices = {}
        for entries in (40, 500, 2000) if "bin" in only else ():
            dev = device_dir(os.path.join(out, "bin-%d" % entries), example, archives)
            bin_dir = os.path.join(dev, "vendor", "bin")
            os.makedirs(bin_dir, exist_ok=True)
            for i in range(entries):
                with open(os.path.join(bin_dir, "tool%04d" % i), "w") as f:
                    f.write("#!/bin/sh\n")
            devices[entries] = dev
        for entries in (500, 2000) if "bin" in only else ():
            rows.append(compare("directory boot, /vendor/bin of %d entries" % entries,
                                boot[:1] + [devices[entries]] + boot[1:],
                                boot[:1] + [devices[40]] + boot[1:], runs, cgroup,
                                goal=1.2, label_a="%d entries" % entries, label_b="40 entries"))

        # explain against grep -c on the same capture.
        text = subprocess.run([sim, "--partitions", parts], capture_output=True, text=True).stdout
        log = "".join(line + "\n" for line in text.split("\n") if " libquarnel: " in line)
        for size_mb in ([1, 100] if quick else [1, 100, 1000]) if "explain" in only else []:
            path = os.path.join(out, "capture-%d.txt" % size_mb)
            capture(path, log, size_mb * MiB, rng)
            rows.append(compare("explain, %d MB capture" % size_mb, [sim, "explain", path],
                                ["grep", "-c", "libquarnel", path], runs, cgroup, goal=5.0,
                                label_a="explain", label_b="grep -c libquarnel"))
            os.remove(path)
        # explain of a capture that is nothing but boots: every line is read as the library's.
        for boots in ([10000] if quick else [10000, 100000]) if "explain" in only else []:
            path = os.path.join(out, "boots-%d.txt" % boots)
            boots_capture(path, log, boots)
            rows.append(compare("explain, %d back-to-back boots" % boots, [sim, "explain", path],
                                ["grep", "-c", "libquarnel", path], runs, cgroup, goal=5.0,
                                label_a="explain", label_b="grep -c libquarnel"))
            os.remove(path)

        # The matrix as JSON against the matrix as TSV.
        header = "sku\tro.vendor.hw.radio\tro.carrier\tpersist.vendor.radio.multisim.config\n"
        for skus in (10, 500, 5000) if "matrix" in only else ():
            table = os.path.join(out, "skus-%d.tsv" % skus)
            with open(table, "w") as f:
                f.write(header)
                for i in range(skus):
                    f.write("sku%05d\t%d\t%s\t%s\n" % (i, 1 + i % 40, ("retus", "vzw", "att")[i % 3],
                                                    ("dsds", "")[i % 2]))
            matrix = [sim, "matrix", example, table, "--overlay", os.path.join(build, "examples", "device")]
            rows.append(compare("matrix --format json, %d SKUs" % skus,
                                matrix + ["--format", "json"], matrix + ["--format", "tsv"], runs,
                                cgroup, goal=1.5, label_a="json", label_b="tsv"))
    finally:
        cgroup.remove()

    def mib(value):
        return "n/a" if value is None else "%.1f" % (value / MiB)

    with open(os.path.join(out, "sim-table.md"), "w") as f:
        f.write("| work | A | B | runs | median A (ms) | median B (ms) | A / B | goal | | peak memory A / B (MiB) | scratch A / B (MiB) |\n")
        f.write("|---|---|---|---|---|---|---|---|---|---|---|\n")
        for r in rows:
            goal = "" if r["goal"] is None else "≤ %g" % r["goal"]
            met = "" if r["goal"] is None else ("met" if r["ratio"] <= r["goal"] else "not met")
            if r.get("goal_ms") is not None:
                goal = "A < %g ms" % r["goal_ms"]
                met = "met" if r["ma"] * 1e3 < r["goal_ms"] else "not met"
            f.write("| %s | %s | %s | %d | %.1f | %.1f | %.3f | %s | %s | %s / %s | %s / %s |\n" % (
                r["name"], r["a"], r["b"], r["runs"], r["ma"] * 1e3, r["mb"] * 1e3, r["ratio"], goal,
                met, mib(r["rss_a"]), mib(r["rss_b"]), mib(r["scratch_a"]), mib(r["scratch_b"])))
    with open(os.path.join(out, "sim-ratios.dat"), "w") as f:
        for r in rows:
            f.write('"%s" %.4f %s\n' % (r["name"].replace("boot --vendor ", "").replace(
                "directory boot, ", ""), r["ratio"], r["goal"] if r["goal"] else "NaN"))


if __name__ == "__main__":
    main()
