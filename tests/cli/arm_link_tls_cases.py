"""oxl-driver link of ARM thread-local storage: a freestanding static
program whose variables are reached by local-exec code, general-dynamic
code compiled position-independent and the four TLS descriptor sequences
(which the link turns into initial- and local-exec code), run under
qemu-arm; and a shared library whose general-dynamic code and descriptors
get their module and offset relocations and descriptors, read by
llvm-readelf without a warning; and the GOT slots of general-dynamic,
initial-exec and local-dynamic code at once, filled by the link in a
position-independent executable and given exactly one dynamic record per
slot the loader fills in a shared library; local-exec code, which a shared
library may not hold, fails its link.  Inputs are in tests/fixtures/arm-tls
(make_fixtures.sh); the links run in that directory."""

import os

from clitools import no_output, program_runs, readelf_clean, run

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


def section_bytes(path, name, tmp):
    """(address, bytes) of section NAME of PATH."""
    text, problem = readelf_clean(path)
    if problem:
        raise ValueError(problem)
    for line in text.splitlines():
        f = line.split("]", 1)[-1].split()
        if line.lstrip().startswith("[") and f and f[0] == name:
            dump = os.path.join(tmp, name.strip(".") + ".bin")
            status, _, errors = run(["llvm-objcopy", "--dump-section", "%s=%s" % (name, dump), path,
                                     os.path.join(tmp, "scratch")])
            if status != 0:
                raise ValueError("llvm-objcopy: " + errors)
            return int(f[2], 16), open(dump, "rb").read()
    raise ValueError("%s has no %s" % (path, name))


def got_model_slots(path, tmp):
    """The GOT slots the five literals of models() lead to: general dynamic
    of tv, initial exec of tv and gv, local dynamic; and the local-dynamic
    offset of lv.  Each GOT literal holds the slot's distance from itself."""
    text_at, text = section_bytes(path, ".text", tmp)
    got_at, got = section_bytes(path, ".got", tmp)
    word = lambda data, at: int.from_bytes(data[at:at + 4], "little")
    slots = {}
    for name, literal in (("tv_gd", 0x18), ("tv_ie", 0x1c), ("gv_ie", 0x20), ("ldm", 0x24)):
        slot = (text_at + literal + word(text, literal)) & 0xffffffff
        if not got_at <= slot <= got_at + len(got) - 4:
            raise ValueError("%s literal leads to %#x, outside .got" % (name, slot))
        slots[name] = (slot, [word(got, slot - got_at + k) for k in range(0, 8, 4) if slot - got_at + k < len(got)])
    return slots, word(text, 0x28)


def dynamic_relocations(text):
    """(offset, type, symbol or None) of every dynamic relocation llvm-readelf lists."""
    found = []
    for f in (line.split() for line in text.splitlines()):
        if len(f) >= 3 and f[2].startswith("R_ARM_"):
            found.append((int(f[0], 16), f[2], f[4] if len(f) >= 5 else None))
    return found


def pie_got_models(out, err, ctx):
    """An executable knows its own module (1) and every variable's offset:
    the GOT holds them and the link writes no dynamic relocation."""
    path = os.path.join(ctx["tmp"], "prog")
    text, problem = readelf_clean(path, "-r")
    if problem:
        return problem
    if dynamic_relocations(text):
        return "dynamic relocations %r" % dynamic_relocations(text)
    try:
        slots, ldo = got_model_slots(path, ctx["tmp"])
    except ValueError as problem:
        return str(problem)
    # .tbss holds tv, gv and lv at 0, 4 and 8, after the 8-byte TCB.
    wanted = {"tv_gd": [1, 0], "tv_ie": [8], "gv_ie": [12], "ldm": [1]}
    for name, words in wanted.items():
        if slots[name][1][:len(words)] != words:
            return "%s slot at %#x holds %r, not %r" % (name, slots[name][0], slots[name][1], words)
    return None if ldo == 8 else "local-dynamic offset of lv %d, not 8" % ldo


def library_got_models(out, err, ctx):
    """A shared library gets one record for each module and offset it
    learns at load, at the slot the code reads, and no spare record."""
    path = os.path.join(ctx["tmp"], "libgot.so")
    text, problem = readelf_clean(path, "-r")
    if problem:
        return problem
    try:
        slots, ldo = got_model_slots(path, ctx["tmp"])
    except ValueError as problem:
        return str(problem)
    wanted = sorted([(slots["tv_gd"][0], "R_ARM_TLS_DTPMOD32", None), (slots["tv_ie"][0], "R_ARM_TLS_TPOFF32", None),
                     (slots["gv_ie"][0], "R_ARM_TLS_TPOFF32", "gv"), (slots["ldm"][0], "R_ARM_TLS_DTPMOD32", None)])
    got = sorted(dynamic_relocations(text))
    if got != wanted:
        return "dynamic relocations %r, not %r" % (got, wanted)
    return None if ldo == 8 else "local-dynamic offset of lv %d, not 8" % ldo


CASES = [
    {"name": "static program with TLS", "prog": "oxl-driver", "cwd": DIR,
     "args": ["link", "-static", "-e", "_start", "-o", "{tmp}/prog", "start.o", "static_main.o", "gd.o",
              "desc_exe.o"],
     "check": static_program_runs},
    {"name": "shared library with TLS", "prog": "oxl-driver", "cwd": DIR,
     "args": ["link", "-shared", "-soname", "libtls.so", "-o", "{tmp}/libtls.so", "libtls.o", "desc_lib.o",
              LOADER],
     "check": library_relocations},
    {"name": "PIE whose GOT holds every TLS model of its own variables: no dynamic records",
     "prog": "oxl-driver", "cwd": DIR,
     "args": ["link", "-pie", "-e", "models", "-o", "{tmp}/prog", "got_models.o"],
     "check": pie_got_models},
    {"name": "shared library with the same TLS GOT slots: one record per slot the loader fills",
     "prog": "oxl-driver", "cwd": DIR,
     "args": ["link", "-shared", "-o", "{tmp}/libgot.so", "got_models.o"],
     "check": library_got_models},
    {"name": "local-exec code in a shared library fails the link",
     "prog": "oxl-driver", "cwd": DIR,
     "args": ["link", "-shared", "-o", "{tmp}/out", "le_shared.o"],
     "status": 1,
     "stderr": "oxl-driver: le_shared.o(.text+0x8): R_ARM_TLS_LE32 relocation not permitted in shared object\n"
               "oxl-driver: le_shared.o: (.text+0x8): dangerous relocation: unsupported relocation\n",
     "check": no_output()},
]
