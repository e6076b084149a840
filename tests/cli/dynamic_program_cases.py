"""oxl-driver link of dynamically linked armhf programs: a library that a
shared object needs is loaded for its symbols without becoming a need of
the program.  Every output is read by llvm-readelf without a warning and
every program runs under qemu-arm.  Inputs are in
tests/fixtures/dynamic-programs (make_fixtures.sh)."""

import os
import subprocess

DIR = "{fixtures}/dynamic-programs"
INTERP = ["-dynamic-linker", "/lib/ld-linux-armhf.so.3"]


def run(argv, cwd=None):
    p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=cwd,
                       env=dict(os.environ, LC_ALL="C"), timeout=120)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def readelf_clean(path, *options):
    """llvm-readelf -a (and OPTIONS) reads PATH without a warning; its text."""
    status, text, errors = run(["llvm-readelf", "-a", "-W"] + list(options) + [path])
    if status != 0 or errors:
        return None, "llvm-readelf -a %s: status %d: %s" % (path, status, errors)
    return text, None


def link(name, line, **extra):
    c = {"name": name, "prog": "oxl-driver", "cwd": DIR, "args": ["link", "-o", "{tmp}/prog"] + line}
    c.update(extra)
    return c


def chain_runs(out, err, ctx):
    """The program needs libchain_a.so only; libchain_b.so, loaded for
    libchain_a.so's sake, resolves its reference and is no NEEDED entry of
    the program, which runs and exits with 41."""
    path = os.path.join(ctx["tmp"], "prog")
    text, problem = readelf_clean(path)
    if problem:
        return problem
    needed = [line.split("[")[1].rstrip("]") for line in text.splitlines() if "(NEEDED)" in line]
    if needed != ["libchain_a.so"]:
        return "NEEDED entries %r" % needed
    status, _, errors = run(["qemu-arm", "-L", "/usr/arm-linux-gnueabihf", "-E",
                             "LD_LIBRARY_PATH=" + os.path.join(ctx["fixtures"], "dynamic-programs"), path])
    return None if status == 41 else "the program exited with %d: %s" % (status, errors)


CASES = [
    link("a library's own needed library resolves its references",
         INTERP + ["-e", "_start", "chain_start.o", "-L.", "-lchain_a"], check=chain_runs),
]
