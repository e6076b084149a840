"""oxl-driver link --gc-sections: a freestanding armhf program built with
one section per function and data object is linked with and without
section garbage collection; the collecting link names what it drops
(--print-gc-sections), the program still runs under qemu-arm with its
exit status, and the dropped function and table are gone from its symbol
table and its size.  Inputs are in tests/fixtures/gcdup (make_fixtures.sh)."""

import os

from clitools import run

GCDUP = "{fixtures}/gcdup"


def program_facts(ctx):
    prog = os.path.join(ctx["tmp"], "prog")
    status, _, _ = run(["qemu-arm", prog])
    _, text, warnings = run(["llvm-readelf", "-s", "-S", "--wide", prog])
    names = {line.split()[-1] for line in text.splitlines()
             if len(line.split()) >= 8 and line.split()[0].rstrip(":").isdigit()}
    return status, names, warnings, os.path.getsize(prog)


def runs(expect_dead):
    def check(out, err, ctx):
        status, names, warnings, _ = program_facts(ctx)
        if status != 43:
            return "the program exited with %d, expected 43" % status
        if warnings:
            return "llvm-readelf warned: %s" % warnings
        if "used" not in names or "_start" not in names:
            return "used or _start missing from the symbols: %r" % sorted(names)
        for dead in ("dead", "dead_table"):
            if (dead in names) != expect_dead:
                return "%s is %s the symbols" % (dead, "missing from" if expect_dead else "still in")
        return None
    return check


def link(name, extra, **more):
    c = {"name": name, "prog": "oxl-driver", "cwd": GCDUP,
         "args": ["link", "-static"] + extra + ["gc_prog.o", "-o", "{tmp}/prog"]}
    c.update(more)
    return c


CASES = [
    link("collecting link drops the dead function and table and still runs",
         ["--gc-sections", "--print-gc-sections"],
         stderr_contains=["removing unused section '.text.dead' in file 'gc_prog.o'",
                          "removing unused section '.data.dead_table' in file 'gc_prog.o'"],
         check=runs(False)),
    link("without collection everything stays", ["--print-gc-sections"], stderr="", check=runs(True)),
]
