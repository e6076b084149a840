"""What the check hooks of the case files share: running the other tools
(llvm-readelf, llvm-objdump, ld.lld, qemu-arm, our own programs) on what a
case wrote, and the hooks that only look at the case's directory.

clirun.py puts this directory on the import path before it loads a case
file, so a case file says `from clitools import run, readelf_clean`.
Every function here answers a problem text, or None when all is well,
unless it says otherwise; a check hook can return that as it is."""

import os
import re
import subprocess

SYSROOT = "/usr/arm-linux-gnueabihf"
LIB = SYSROOT + "/lib"
GCC = "/usr/lib/gcc-cross/arm-linux-gnueabihf/12"
QEMU = ["qemu-arm", "-L", SYSROOT]


def run(argv, cwd=None, env=None, timeout=120):
    """(exit status, standard output, standard error) of ARGV run in the C
    locale with ENV added to the environment, its output decoded as UTF-8
    with bad bytes replaced."""
    environment = dict(os.environ, LC_ALL="C")
    environment.update(env or {})
    p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=cwd, env=environment,
                       timeout=timeout)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def ours(ctx, prog, args, cwd=None):
    """run() of one of our built programs (a name of ctx["bins"])."""
    return run([ctx["bins"][prog]] + list(args), cwd=cwd)


def readelf(path, *options):
    """llvm-readelf OPTIONS PATH, which must read PATH without a warning:
    (its text, None), or (None, the problem)."""
    status, text, errors = run(["llvm-readelf"] + list(options) + [path])
    if status != 0 or errors:
        return None, "llvm-readelf %s %s: status %d: %s" % (" ".join(options), path, status, errors)
    return text, None


def readelf_clean(path, *options):
    """readelf() with -a -W and OPTIONS: everything llvm-readelf shows."""
    return readelf(path, "-a", "-W", *options)


def program_runs(path, status, output=None, qemu=QEMU, env=None):
    """PATH runs under QEMU (the emulator and its options) with ENV, exits
    with STATUS and, unless OUTPUT is None, prints exactly OUTPUT."""
    code, text, errors = run(qemu + [path], env=env)
    if code != status or (output is not None and text != output):
        return "%s ran with status %d, printing %r (stderr %r)" % (path, code, text, errors)
    return None


def clean_program(path, status, output=None, qemu=QEMU, env=None):
    """program_runs(), and llvm-readelf -a reads PATH without a warning."""
    return program_runs(path, status, output, qemu, env) or readelf_clean(path)[1]


def be8_program(path, status, output):
    """PATH carries the BE8 flag (0x800000) in its header flags, which makes
    a loader run its little-endian code in a big-endian process, and it
    runs as clean_program() checks, under qemu-armeb."""
    header, problem = readelf(path, "-h")
    if problem:
        return problem
    m = re.search(r"Flags: +0x([0-9a-f]+)", header)
    if m is None or not int(m.group(1), 16) & 0x800000:
        return "%s is not marked BE8: %s" % (path, m.group(0) if m else header)
    return clean_program(path, status, output, qemu=["qemu-armeb"])


def no_output(name="out"):
    """Check hook: the failed run left no file NAME (default "out") in its
    directory."""
    def check(out, err, ctx):
        path = os.path.join(ctx["tmp"], name)
        return "output %s was left behind" % path if os.path.exists(path) else None
    return check


def all_of(*checks):
    """Check hook: each of CHECKS in turn, up to the first problem."""
    def check(out, err, ctx):
        for c in checks:
            problem = c(out, err, ctx)
            if problem:
                return problem
        return None
    return check
