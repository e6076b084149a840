"""oxl-driver link of a dynamically linked C program for armhf, on the link
line clang uses (crt files, -lgcc, -lgcc_s as needed, -lc, the dynamic
linker), once without PIC as a plain executable and once as a PIE.  The
program calls printf and fprintf through the PLT, reads stdout (a copy
relocation, or a GOT slot in the PIE), sets errno, and calls libc
functions through pointers, one kept in initialised data and compared with
the address the code takes.  Each output runs under qemu-arm, prints what
it should and exits 7, and llvm-readelf -a reads it without a warning.
Inputs are in tests/fixtures/arm-dynamic (make_fixtures.sh); the C
library and the start files are the installed armhf ones."""

import os

from clitools import GCC, LIB, clean_program

DIR = "{fixtures}/arm-dynamic"

OUTPUT = "hello 6\nlen 4\nputs through a pointer\n"


def runs(out, err, ctx):
    """The program runs, prints what it should and exits 7; llvm-readelf
    reads it without a warning."""
    return clean_program(os.path.join(ctx["tmp"], "prog"), 7, OUTPUT)


def link(name, pie):
    """The link line clang prints for the target, with the dynamic linker
    named as an input of its own ahead of the C library, whose private
    symbols libc.so.6 takes from it."""
    start = [LIB + "/Scrt1.o", LIB + "/crti.o", GCC + "/crtbeginS.o"] if pie else \
        [LIB + "/crt1.o", LIB + "/crti.o", GCC + "/crtbegin.o"]
    end = [GCC + ("/crtendS.o" if pie else "/crtend.o"), LIB + "/crtn.o"]
    libs = ["-lgcc", "--as-needed", "-lgcc_s", "--no-as-needed", "-lc", "-lgcc", "--as-needed", "-lgcc_s",
            "--no-as-needed"]
    args = ["link"] + (["-pie"] if pie else []) + [
        "-EL", "-X", "--hash-style=both", "--build-id", "--eh-frame-hdr", "-m", "armelf_linux_eabi",
        "-dynamic-linker", "/lib/ld-linux-armhf.so.3", "-o", "{tmp}/prog"] + start + [
        "-L" + GCC, "-L" + LIB, LIB + "/ld-linux-armhf.so.3",
        "hello_pie.o" if pie else "hello_nopic.o"] + libs + end
    return {"name": name, "prog": "oxl-driver", "cwd": DIR, "args": args, "check": runs}


CASES = [
    link("a program of the C library, not position independent", False),
    link("the same program as a PIE", True),
]
