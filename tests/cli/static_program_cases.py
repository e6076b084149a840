"""oxl-driver link of a program of the armhf static C library on the link
line clang uses for -static (crt1.o, crtbeginT.o, libgcc, libgcc_eh and
libc.a in a group): the string functions the library chooses at start-up
come through IRELATIVE relocations of IPLT slots, thread-local data
through the TLS segment, and the library's own GOT-relative code finds
its GOT at _GLOBAL_OFFSET_TABLE_.  The output reads cleanly and runs
under qemu-arm.  Inputs are in tests/fixtures/static-programs
(make_fixtures.sh)."""

import os
import re

from clitools import GCC, LIB, program_runs, readelf_clean

DIR = "{fixtures}/static-programs"
STATIC_LINE = (["-EL", "-X", "--hash-style=both", "--build-id", "--eh-frame-hdr", "-m", "armelf_linux_eabi",
                "-static", LIB + "/crt1.o", LIB + "/crti.o", GCC + "/crtbeginT.o", "-L" + GCC, "-L" + LIB,
                "tally.o", "--start-group", "-lgcc", "-lgcc_eh", "-lc", "--end-group", GCC + "/crtend.o",
                LIB + "/crtn.o"])
EXPECTED = "sorted: 1 3 5 7 9 (17) tls 42 errno ERANGE\n"


def static_program(out, err, ctx):
    """No interpreter and no dynamic section; IRELATIVE relocations only,
    each of a slot inside .got, which _GLOBAL_OFFSET_TABLE_ opens; a TLS
    segment; the program prints what it should and exits with 42."""
    path = os.path.join(ctx["tmp"], "prog")
    text, problem = readelf_clean(path)
    if problem:
        return problem
    if "INTERP" in text or "DYNAMIC" in text or not re.search(r"^\s+TLS\s", text, re.M):
        return "program headers:\n%s" % text
    got = re.search(r"\]\s+\.got\s+PROGBITS\s+([0-9a-f]+)\s+\S+\s+([0-9a-f]+)", text)
    origin = re.search(r"^\s*\d+:\s+([0-9a-f]+)\s+\d+\s+\w+\s+\w+\s+\w+\s+\S+\s+_GLOBAL_OFFSET_TABLE_$",
                       text, re.M)
    relocs = re.findall(r"^([0-9a-f]{8})\s+[0-9a-f]{8}\s+(R_ARM_\w+)", text, re.M)
    if got is None or origin is None or not relocs:
        return "no .got, _GLOBAL_OFFSET_TABLE_ or relocations:\n%s" % text
    start, size = int(got.group(1), 16), int(got.group(2), 16)
    if int(origin.group(1), 16) != start:
        return "_GLOBAL_OFFSET_TABLE_ at %s, .got at %#x" % (origin.group(1), start)
    for offset, kind in relocs:
        if kind != "R_ARM_IRELATIVE" or not start <= int(offset, 16) < start + size:
            return "relocation %s at %s (.got %#x+%#x)" % (kind, offset, start, size)
    return program_runs(path, 42, EXPECTED, qemu=["qemu-arm"])


CASES = [
    {"name": "a program of the static C library: IRELATIVE, TLS and the library's GOT-relative code",
     "prog": "oxl-driver", "cwd": DIR, "args": ["link", "-o", "{tmp}/prog"] + STATIC_LINE,
     "check": static_program},
]
