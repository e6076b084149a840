"""Times oxl-driver link against ld.lld --threads=1 on clang's own link
lines for the objects run.sh made: SQLite -pie, -no-pie and -static, and
the big static C++ program; see run.sh."""
import os
import re
import shlex
import statistics
import subprocess
import sys
import time

driver, work, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
QEMU = ["qemu-arm", "-L", "/usr/arm-linux-gnueabihf"]
TARGET = "--target=armv7a-linux-gnueabihf"

# name, compiler driver whose link line is used, objects, mode
JOBS = [
    ("empty-static", "clang", ["empty_main.o"], "-static"),
    ("sqlite-pie", "clang", ["sqlite_main.o", "sqlite3.o"], "-pie"),
    ("sqlite-no-pie", "clang", ["sqlite_main.o", "sqlite3.o"], "-no-pie"),
    ("sqlite-static", "clang", ["sqlite_main.o", "sqlite3.o"], "-static"),
    ("big-static", "clang++", ["big_main.o", "sqlite3_big.o"], "-static"),
]
wanted = os.environ.get("BENCH_JOBS")
if wanted:
    JOBS = [job for job in JOBS if job[0] in wanted.split(",")]


def link_line(compiler, objects, mode):
    """The arguments clang passes to ld.lld, without the program name."""
    p = subprocess.run([compiler, "-###", TARGET, "-fuse-ld=lld", mode] + [os.path.join(work, o) for o in objects] +
                       ["-o", "OUT"], stderr=subprocess.PIPE, check=True)
    return shlex.split(p.stderr.decode().strip().splitlines()[-1])[1:]


def timed(argv):
    """Wall seconds (a monotonic clock around the run) and peak RSS in KiB
    (the child's own resource usage) of one run."""
    start = time.perf_counter()
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(p.pid, 0)
    seconds = time.perf_counter() - start
    errors = p.stderr.read().decode()
    p.stderr.close()
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(argv), errors))
    return seconds, usage.ru_maxrss


def run_program(path):
    p = subprocess.run(QEMU + [path], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    return p.returncode, p.stdout


print("load average before: %.2f %.2f %.2f" % os.getloadavg())
empty = None  # the empty link's medians, when it was run
for name_of_job, compiler, objects, mode in JOBS:
    line = link_line(compiler, objects, mode)
    outputs = {name: os.path.join(work, "%s-%s" % (name_of_job, name)) for name in ("ours", "lld")}
    commands = {
        "ours": [driver, "link"] + [outputs["ours"] if a == "OUT" else a for a in line],
        "lld": ["ld.lld", "--threads=1"] + [outputs["lld"] if a == "OUT" else a for a in line],
    }
    for name in ("ours", "lld"):
        timed(commands[name])
    ran = {name: run_program(outputs[name]) for name in ("ours", "lld")}
    if ran["ours"] != ran["lld"] or ran["lld"][0] != 0:
        sys.exit("%s: the programs differ: ours %r, ld.lld %r" % (name_of_job, ran["ours"], ran["lld"]))
    samples = {"ours": [], "lld": []}
    for _ in range(runs):
        for name in ("ours", "lld"):
            samples[name].append(timed(commands[name]))
    wall = {n: statistics.median(s[0] for s in samples[n]) for n in samples}
    rss = {n: statistics.median(s[1] for s in samples[n]) for n in samples}
    size = {n: os.path.getsize(outputs[n]) for n in outputs}
    print("%s (%d alternating runs each, medians)" % (name_of_job, runs))
    print("  oxl-driver link        %.3f s  %6d KiB  output %d bytes" % (wall["ours"], rss["ours"], size["ours"]))
    print("  ld.lld --threads=1     %.3f s  %6d KiB  output %d bytes" % (wall["lld"], rss["lld"], size["lld"]))
    print("  time ratio %.2f, peak RSS ratio %.2f" % (wall["ours"] / wall["lld"], rss["ours"] / rss["lld"]))
    if name_of_job == "empty-static":
        empty = wall
    elif empty is not None and mode == "-static" and wall["lld"] > empty["lld"]:
        beyond = {n: wall[n] - empty[n] for n in wall}
        print("  beyond the empty link: oxl-driver %.3f s, ld.lld %.3f s, ratio %.2f" %
              (beyond["ours"], beyond["lld"], beyond["ours"] / beyond["lld"]))
print("load average after: %.2f %.2f %.2f" % os.getloadavg())
