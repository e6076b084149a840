"""oxl-driver link of ARM code that calls Thumb code on cores without BLX
(ARMv4T, run on a TI925T) and with it (ARMv5TE, run on an ARM926): the
old-style calls go through ARM-to-Thumb glue, and the BX returns marked
for the ARMv4 fixes become a branch to a BX veneer
(--fix-v4bx-interworking) or a plain move to pc (--fix-v4bx).  Each
program runs and prints what it should, and the disassembly shows the
glue, the veneer and the local symbols that name them; a BE8 image's glue
and veneers run, with or without symbols.  Inputs are in
tests/fixtures/arm-glue (make_fixtures.sh); the links run there."""

import os
import re

from clitools import be8_program, clean_program, run

DIR = "{fixtures}/arm-glue"
OUTPUT = "hello from thumb\n"
STATUS = 15   # (7 * 2) + 1, from the Thumb and the ARM function


def runs_with(cpu, present, absent=()):
    """The program runs on CPU; llvm-readelf reads it without a word; its
    disassembly matches every pattern of PRESENT and none of ABSENT."""
    def check(out, err, ctx):
        path = os.path.join(ctx["tmp"], "prog")
        problem = clean_program(path, STATUS, OUTPUT, qemu=["qemu-arm", "-cpu", cpu])
        if problem:
            return "on %s: %s" % (cpu, problem)
        status, listing, errors = run(["llvm-objdump", "-d", "-t", path])
        if status != 0:
            return "llvm-objdump: %s" % errors
        for pattern in present:
            if not re.search(pattern, listing, re.M):
                return "no %r in:\n%s" % (pattern, listing)
        for pattern in absent:
            if re.search(pattern, listing, re.M):
                return "%r in:\n%s" % (pattern, listing)
        return None
    return check


def be8_runs(out, err, ctx):
    """The BE8 image runs: its glue and BX veneer, stored in code byte
    order, are not swapped again when it is written."""
    return be8_program(os.path.join(ctx["tmp"], "prog"), STATUS, OUTPUT)


def link(name, arch, options, check):
    return {"name": name, "prog": "oxl-driver", "cwd": DIR,
            "args": ["link", "-static", "-e", "_start"] + options +
                    ["-o", "{tmp}/prog", "start_%s.o" % arch, "thumb_%s.o" % arch],
            "check": check}


# Glue of a core without BLX: load the Thumb address, BX to it.
V4T_GLUE = [r"<__thumb_twice_from_arm>:\n.*ldr\tr12, \[pc\] .*\n.*bx\tr12\n",
            r"\tbl\t0x[0-9a-f]+ <__thumb_twice_from_arm>",
            r"\tbl\t0x[0-9a-f]+ <__thumb_hello_from_arm>",
            r"^[0-9a-f]+ l +F \.text\t[0-9a-f]+ __thumb_hello_from_arm$"]

BE8 = ["--be8", "--fix-v4bx-interworking"]

CASES = [
    link("ARMv4T calls into Thumb through glue; BX returns through veneers", "armv4t",
         ["--fix-v4bx-interworking"],
         runs_with("ti925t", V4T_GLUE + [
             r"<arm_add_one>:\n.*\n.*\tb\t0x[0-9a-f]+ <__bx_r14>",
             r"<__bx_r14>:\n.*tst\tlr, #1\n.*moveq\tpc, lr\n.*bx\tlr\n",
             r"^[0-9a-f]+ l +F \.text\t[0-9a-f]+ __bx_r14$"])),
    link("ARMv4T with BX returns made moves", "armv4t", ["--fix-v4bx"],
         runs_with("ti925t", V4T_GLUE + [r"<arm_add_one>:\n.*\n.*\tmov\tpc, lr\n"],
                   absent=[r"__bx_r"])),
    link("ARMv5TE glue loads pc directly", "armv5te", [],
         runs_with("arm926", [r"<__thumb_twice_from_arm>:\n.*ldr\tpc, \[pc, #-4\] ",
                              r"<arm_add_one>:\n.*\n.*\tbx\tlr\n"],
                   absent=[r"__bx_r", r"bx\tr12"])),
    link("a BE8 image's glue and BX veneers run", "armebv7", BE8, be8_runs),
    link("... stripped of its symbols", "armebv7", BE8 + ["-s"], be8_runs),
]
