"""oxl-driver link of ARM thread-local storage: a freestanding static
program whose variables are reached by local-exec code, general-dynamic
code compiled position-independent and the four TLS descriptor sequences
(which the link turns into initial- and local-exec code), run under
qemu-arm; and a shared library whose general-dynamic code and descriptors
get their module and offset relocations and descriptors, read by
llvm-readelf without a warning.  Inputs are in tests/fixtures/arm-tls
(make_fixtures.sh); the links run in that directory."""

import os

from clitools import program_runs, readelf_clean

DIR = "{fixtures}/arm-tls"
LOADER = "/usr/arm-linux-gnueabihf/lib/ld-linux-armhf.so.3"

# counter through local-exec code, then bumped twice by general-dynamic
# code; the file-local count; counter again; two variables of the
# program's own; then counter, a file-local and a hidden variable read
# through each descriptor sequence.
STATIC_OUTPUT = "".join("%d\n" % v for v in (5, 8, 12, 2, 12, 8, 2, 12, 12, 12, 12, 77, 77, 55, 55))


def static_program_runs(out, err, ctx):
    path = os.path.join(ctx["tmp"], "prog")
    return readelf_clean(path)[1] or program_runs(path, 42, STATIC_OUTPUT, qemu=["qemu-arm"])


def library_relocations(out, err, ctx):
    """The exported variable's general-dynamic pair is relocated against
    it, the hidden and file-local ones' against the module alone; each of
    the three variables read through descriptors has one descriptor
    relocation, named only for the exported one."""
    text, problem = readelf_clean(os.path.join(ctx["tmp"], "libtls.so"))
    if problem:
        return problem
    lines = [line.split() for line in text.splitlines()]
    def count(kind, symbol=None):
        return sum(1 for f in lines if len(f) >= 3 and f[2] == kind and
                   (symbol is None and len(f) == 3 or symbol is not None and symbol in f))
    wanted = [("R_ARM_TLS_DTPMOD32", "counter", 1), ("R_ARM_TLS_DTPOFF32", "counter", 1),
              ("R_ARM_TLS_DTPMOD32", None, 2), ("R_ARM_TLS_DESC", "counter", 1), ("R_ARM_TLS_DESC", None, 2)]
    for kind, symbol, n in wanted:
        if count(kind, symbol) != n:
            return "%d %s relocations against %s, not %d" % (count(kind, symbol), kind, symbol or "no symbol", n)
    return None


CASES = [
    {"name": "static program with TLS", "prog": "oxl-driver", "cwd": DIR,
     "args": ["link", "-static", "-e", "_start", "-o", "{tmp}/prog", "start.o", "static_main.o", "gd.o",
              "desc_exe.o"],
     "check": static_program_runs},
    {"name": "shared library with TLS", "prog": "oxl-driver", "cwd": DIR,
     "args": ["link", "-shared", "-soname", "libtls.so", "-o", "{tmp}/libtls.so", "libtls.o", "desc_lib.o",
              LOADER],
     "check": library_relocations},
]
