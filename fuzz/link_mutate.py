#!/usr/bin/env python3
"""Hostile inputs for oxl-driver link.

The linker front end is a program, not a library entry point, so its inputs
are fuzzed by mutation outside the process: a test fixture (an ARM object, a
shared library, an archive, a version script or an input script) gets a few
bytes changed, and a link of one of several kinds (static, PIE, shared,
relocatable, with --gc-sections, --emit-relocs, -z now, both hash styles)
reads it.  Run it against the sanitizer build:

    python3 fuzz/link_mutate.py --driver build-sanitize/tests/oxl-driver \\
        --seed 1 --count 2000 [--kinds objects,libraries,scripts]

A link may fail (status 1), never crash, trip a sanitizer or run past the
time limit.  Each finding's input is kept in --out (default
build-fuzz/artifacts/link) with the command line that read it."""

import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(os.path.dirname(HERE), "tests", "fixtures")
ARMHF = "/usr/arm-linux-gnueabihf/lib"
LIBC = [os.path.join(ARMHF, "libc.so.6"), "-L" + ARMHF]

# Link kinds an object is read by; the dynamic ones take the C library so
# that the link gets past symbol resolution to relocation and output.
OBJECT_LINKS = [
    ["-static", "-e", "main"],
    ["-pie", "-e", "main"] + LIBC,
    ["-no-pie", "-e", "main", "--hash-style=both"] + LIBC,
    ["-shared"] + LIBC,
    ["-r"],
    ["-static", "--gc-sections", "-e", "main", "--build-id"],
    ["-pie", "--emit-relocs", "-z", "now"] + LIBC,
]
OBJECT_DIRS = ["arm-static", "arm-dynamic", "arm-tls", "arm-cmse", "arm-plt", "arm-stubs",
               "arm-glue", "cxx-programs"]

SCRIPT_TOKENS = ["{", "}", ";", "*", "?", "[", "]", "\"", "extern", "\"C++\"", "global:",
                 "local:", "/*", "*/", "(", ")", "AS_NEEDED", "-l", "\\", "\n", "V1", "GROUP",
                 "INPUT", "=", ",", "#", "\x00", "\xff", "[!a-", "**"]


def fixture(*parts):
    return os.path.join(FIXTURES, *parts)


def mutate_bytes(rnd, data):
    data = bytearray(data)
    shoff = int.from_bytes(data[32:36], "little") if len(data) > 52 else 0
    for _ in range(rnd.randint(1, 8)):
        # Half the changes go to the ELF header or the section table, where
        # one byte moves a whole section.
        lo, hi = rnd.choice([(0, min(52, len(data))), (shoff, len(data)), (0, len(data))])
        if hi <= lo:
            lo, hi = 0, len(data)
        p = rnd.randrange(lo, hi)
        data[p] = rnd.choice([0, 0xff, 0x7f, 0x80, rnd.randrange(256), data[p] ^ (1 << rnd.randrange(8))])
    if rnd.random() < 0.1:
        data = data[:rnd.randrange(1, len(data))]
    return bytes(data)


def mutate_text(rnd, text):
    chars = list(text)
    for _ in range(rnd.randint(1, 6)):
        p = rnd.randrange(len(chars) + 1)
        op = rnd.random()
        if op < 0.4:
            chars[p:p] = list(rnd.choice(SCRIPT_TOKENS))
        elif op < 0.7 and chars:
            del chars[p:p + rnd.randint(1, 5)]
        else:
            chars[p:p] = [chr(rnd.randrange(1, 256))]
        if rnd.random() < 0.05:
            chars = chars * rnd.randint(2, 50)
    return "".join(chars).encode("latin-1")


def object_job(rnd, tmp):
    seeds = [os.path.join(fixture(d), f) for d in OBJECT_DIRS if os.path.isdir(fixture(d))
             for f in sorted(os.listdir(fixture(d))) if f.endswith(".o")]
    seed = rnd.choice(seeds)
    path = os.path.join(tmp, "in.o")
    with open(seed, "rb") as f:
        data = mutate_bytes(rnd, f.read())
    return path, data, rnd.choice(OBJECT_LINKS) + [path], None


def library_job(rnd, tmp):
    plt, dyn, link = fixture("arm-plt"), fixture("dynamic-programs"), fixture("link")
    jobs = [
        ("libtwice.so", plt, lambda p: ["-e", "main", os.path.join(plt, "call_arm.o"), p]),
        ("libtwice.so", plt, lambda p: ["-pie", "--hash-style=both", os.path.join(plt, "call_arm.o"), p]),
        ("libx.so", dyn, lambda p: ["-shared", os.path.join(dyn, "util_pie.o"), p]),
        ("liba.a", link, lambda p: ["--oformat=binary", os.path.join(link, "main.o"),
                                    os.path.join(link, "util.o"), p, os.path.join(link, "libb.a")]),
        ("liba.a", link, lambda p: ["-static", "-e", "main", "--whole-archive",
                                    os.path.join(link, "main.o"), p]),
    ]
    name, folder, args = rnd.choice(jobs)
    path = os.path.join(tmp, name)
    with open(os.path.join(folder, name), "rb") as f:
        data = mutate_bytes(rnd, f.read())
    return path, data, args(path), None


def script_job(rnd, tmp):
    path = os.path.join(tmp, "script.txt")
    if rnd.random() < 0.6:
        seeds = [fixture("link", "exports.map"), fixture("dynamic-programs", "libx.map")]
        with open(rnd.choice(seeds), encoding="latin-1") as f:
            data = mutate_text(rnd, f.read())
        return path, data, ["-shared", "--version-script", path,
                            fixture("dynamic-programs", "libx.o")], None
    text = rnd.choice(["GROUP ( liba.a libb.a )\n", "INPUT ( util.o AS_NEEDED ( liba.a ) )\n",
                       "/* c */ OUTPUT_FORMAT(elf32-littlearm)\nGROUP ( -lb liba.a )\n"])
    return path, mutate_text(rnd, text), ["--oformat=binary", "main.o", path], fixture("link")


KINDS = {"objects": object_job, "libraries": library_job, "scripts": script_job}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--driver", required=True)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--count", type=int, default=1000)
    ap.add_argument("--kinds", default=",".join(KINDS))
    ap.add_argument("--timeout", type=float, default=30)
    ap.add_argument("--out", default=os.path.join(os.path.dirname(HERE), "build-fuzz", "artifacts", "link"))
    a = ap.parse_args()
    a.driver = os.path.abspath(a.driver)
    kinds = [KINDS[k] for k in a.kinds.split(",")]
    rnd = random.Random(a.seed)
    env = dict(os.environ, LC_ALL="C", ASAN_OPTIONS="detect_leaks=1",
               UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1")
    findings = 0
    with tempfile.TemporaryDirectory() as tmp:
        for i in range(a.count):
            path, data, args, cwd = rnd.choice(kinds)(rnd, tmp)
            with open(path, "wb") as f:
                f.write(data)
            cmd = [a.driver, "link", "-o", os.path.join(tmp, "out")] + args
            try:
                r = subprocess.run(cmd, capture_output=True, timeout=a.timeout, env=env, cwd=cwd)
                err = r.stderr.decode("utf-8", "replace")
                bad = (r.returncode not in (0, 1) or "Sanitizer" in err or "runtime error" in err)
                what = "status %d" % r.returncode
            except subprocess.TimeoutExpired:
                bad, err, what = True, "", "timeout"
            if not bad:
                continue
            findings += 1
            os.makedirs(a.out, exist_ok=True)
            keep = os.path.join(a.out, "%d-%d-%s" % (a.seed, i, os.path.basename(path)))
            shutil.copy(path, keep)
            with open(keep + ".cmd", "w") as f:
                f.write(" ".join(cmd).replace(path, keep) + "\n")
            print("%s: %s\n%s" % (what, keep, err[-2000:]))
    print("%d links, %d findings" % (a.count, findings))
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
