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
import subprocess

DIR = "{fixtures}/arm-dynamic"
SYSROOT = "/usr/arm-linux-gnueabihf"
LIB = SYSROOT + "/lib"
GCC = "/usr/lib/gcc-cross/arm-linux-gnueabihf/12"
QEMU = ["qemu-arm", "-L", SYSROOT]

OUTPUT = "hello 6\nlen 4\nputs through a pointer\n"


def run(args):
    p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       env=dict(os.environ, LC_ALL="C"), timeout=60)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def runs(out, err, ctx):
    """The program runs, prints what it should and exits 7; llvm-readelf
    reads it without a warning."""
    path = os.path.join(ctx["tmp"], "prog")
    status, text, errors = run(QEMU + [path])
    if (status, text) != (7, OUTPUT):
        return "prog ran with status %d, printing %r (stderr %r)" % (status, text, errors)
    status, _, errors = run(["llvm-readelf", "-a", path])
    if status != 0 or errors:
        return "llvm-readelf -a prog: status %d: %s" % (status, errors)
    return None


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
