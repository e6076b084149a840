#!/usr/bin/env python3
"""Runs size in its three layouts over every archive of newlib
(/usr/lib/arm-none-eabi) and every library of the armhf C library
(/usr/arm-linux-gnueabihf/lib: archives and ELF shared objects), and checks
that each run succeeds without a message and that the sums add up:
text + data + bss = dec (and = hex) in the Berkeley layout, = total in the
kov layout, and the rows of every System V table add up to its Total.

Usage: bench/size/check_real.py <size program>
"""
import os
import subprocess
import sys


def inputs():
    files = []
    for root in ("/usr/lib/arm-none-eabi", "/usr/arm-linux-gnueabihf/lib"):
        for dirpath, _, names in os.walk(root):
            for n in names:
                p = os.path.join(dirpath, n)
                if os.path.islink(p) or not os.path.isfile(p):
                    continue
                if n.endswith(".a"):
                    files.append(p)
                elif root.startswith("/usr/arm-linux") and ".so" in n:
                    with open(p, "rb") as f:
                        if f.read(4) == b"\x7fELF":
                            files.append(p)
    return sorted(files)


def run(size, args, path):
    p = subprocess.run([size] + args + [path], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def check_berkeley(out):
    lines = out.splitlines()
    for line in lines[1:]:
        f = line.split("\t")
        text, data, bss, dec, hexa = int(f[0]), int(f[1]), int(f[2]), int(f[3]), int(f[4], 16)
        if text + data + bss != dec or dec != hexa:
            return "sum mismatch: " + line
    return None


def check_kov(out):
    for line in out.splitlines()[1:]:
        f = line.split()
        if int(f[0]) + int(f[1]) + int(f[2]) != int(f[3]):
            return "sum mismatch: " + line
    return None


def check_sysv(out):
    total = 0
    for line in out.splitlines():
        f = line.split()
        if len(f) == 3 and f[0] != "section" and f[1].isdigit():
            total += int(f[1])
        elif len(f) == 2 and f[0] == "Total":
            if total != int(f[1]):
                return "table rows add to %d, Total says %s" % (total, f[1])
            total = 0
    return None


def main():
    size = sys.argv[1]
    files = inputs()
    failures = 0
    members = 0
    for path in files:
        for args, checker in (([], check_berkeley), (["-K"], check_kov), (["-A"], check_sysv)):
            status, out, err = run(size, args, path)
            problem = None
            if status != 0 or err:
                problem = "status %d, stderr %r" % (status, err[:300])
            else:
                problem = checker(out)
            if problem:
                failures += 1
                print("FAIL %s %s: %s" % (" ".join(args) or "-B", path, problem))
            elif not args:
                members += len(out.splitlines()) - 1
    print("size real inputs: %d files, %d objects and members, 3 layouts each, %d failures"
          % (len(files), members, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
