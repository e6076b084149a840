"""oxl-driver link of programs whose sections the built-in layout must
place as the program expects, on the link lines clang uses for -pie and
-static.  C++ code in a section whose name has no leading dot ("mysec")
throws and its caller catches: the code's exception index joins the
output's, in the exception-index segment, also with the code placed far
away by --section-start (768 MiB away, beyond the reach of short PLT
entries, the link is refused with a message naming --long-plt, and with
that option the program runs).  In a PIE, pointers in such a section ("myset",
walked between __start_myset and __stop_myset) are relocated by the
loader: their dynamic relocations join .rel.dyn.  Constructors and
destructors of three files run in the order of their priorities, the
default ones last (and their destructors first).  -s drops the debugging
sections with the symbols.  A PIE is marked as one, so the loader's
dlopen() refuses it.  Each program runs under qemu-arm and prints what it
should.  Inputs are in tests/fixtures/layout-programs (make_fixtures.sh)."""

import os
import re

from clitools import GCC, LIB, QEMU, program_runs, readelf, run

FIX = "{fixtures}/layout-programs"
PIE_START = ["-pie", "-EL", "-X", "--hash-style=both", "--build-id", "--eh-frame-hdr", "-m", "armelf_linux_eabi",
             "-dynamic-linker", "/lib/ld-linux-armhf.so.3"]
STATIC_START = ["-EL", "-X", "--hash-style=both", "--build-id", "--eh-frame-hdr", "-m", "armelf_linux_eabi",
                "-static"]


def c_pie(objects, extra=()):
    """clang's link line for a C program with -pie."""
    return (PIE_START + list(extra) + ["-o", "{tmp}/prog", LIB + "/Scrt1.o", LIB + "/crti.o", GCC + "/crtbeginS.o",
                                       "-L" + GCC, "-L" + LIB] + objects +
            ["-lgcc", "--as-needed", "-lgcc_s", "--no-as-needed", "-lc", "-lgcc", "--as-needed", "-lgcc_s",
             "--no-as-needed", GCC + "/crtendS.o", LIB + "/crtn.o"])


def c_static(objects, extra=()):
    """clang's link line for a C program with -static."""
    return (STATIC_START + list(extra) + ["-o", "{tmp}/prog", LIB + "/crt1.o", LIB + "/crti.o", GCC + "/crtbeginT.o",
                                          "-L" + GCC, "-L" + LIB] + objects +
            ["--start-group", "-lgcc", "-lgcc_eh", "-lc", "--end-group", GCC + "/crtend.o", LIB + "/crtn.o"])


def cxx_pie(objects, extra=()):
    """clang++'s link line for a C++ program with -pie."""
    return (PIE_START + list(extra) + ["-o", "{tmp}/prog", LIB + "/Scrt1.o", LIB + "/crti.o", GCC + "/crtbeginS.o",
                                       "-L" + GCC, "-L" + LIB] + objects +
            ["-lstdc++", "-lm", "-lgcc_s", "-lgcc", "-lc", "-lgcc_s", "-lgcc", GCC + "/crtendS.o", LIB + "/crtn.o"])


def cxx_static(objects, extra=()):
    """clang++'s link line for a C++ program with -static."""
    return (STATIC_START + list(extra) + ["-o", "{tmp}/prog", LIB + "/crt1.o", LIB + "/crti.o", GCC + "/crtbeginT.o",
                                          "-L" + GCC, "-L" + LIB] + objects +
            ["-lstdc++", "-lm", "--start-group", "-lgcc", "-lgcc_eh", "-lc", "--end-group", GCC + "/crtend.o",
             LIB + "/crtn.o"])


def runs(output, status=0):
    """Check hook: the linked program prints OUTPUT and exits with STATUS."""
    def check(out, err, ctx):
        return program_runs(os.path.join(ctx["tmp"], "prog"), status, output)
    return check


def section_names(path):
    text, problem = readelf(path, "-S")
    if problem:
        return None, problem
    return re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", text, re.M), None


CAUGHT = "caught odd value\ntotal 20\n"


def unwinds(out, err, ctx):
    """The program catches what the code in "mysec" throws, and its
    exception tables went to the output's own."""
    prog = os.path.join(ctx["tmp"], "prog")
    names, problem = section_names(prog)
    if problem:
        return problem
    stray = [name for name in names if name.startswith((".ARM.exidx", ".ARM.extab"))
             and name not in (".ARM.exidx", ".ARM.extab")]
    if stray:
        return "exception tables left apart: %r" % stray
    return program_runs(prog, 0, CAUGHT)


def set_walked(out, err, ctx):
    """The program prints the linker set, and no relocation section of its
    own is loaded beside .rel.dyn and .rel.plt."""
    prog = os.path.join(ctx["tmp"], "prog")
    names, problem = section_names(prog)
    if problem:
        return problem
    stray = [name for name in names if name.startswith(".rel") and name not in (".rel.dyn", ".rel.plt")]
    if stray:
        return "dynamic relocations outside .rel.dyn: %r" % stray
    return program_runs(prog, 0, "hello\nlinker\nset\n")


PRIORITIES = ("init 101\ninit 150\ninit 300\ninit 1000\ninit 2000\ninit default a\ninit default b\nmain\n"
              "fini default b\nfini default a\nfini 2000\nfini 1000\nfini 300\nfini 150\nfini 101\n")


def stripped(out, err, ctx):
    """No symbol table and no debugging section is left, and the program
    still runs."""
    prog = os.path.join(ctx["tmp"], "prog")
    names, problem = section_names(prog)
    if problem:
        return problem
    kept = [name for name in names if name.startswith(".debug") or name in (".symtab", ".strtab")]
    if kept:
        return "kept by -s: %r" % kept
    return program_runs(prog, 0, "sum 55\n")


def refused_by_dlopen(out, err, ctx):
    """DT_FLAGS_1 carries the PIE flag, and the loader's dlopen() refuses
    the program: the probe opens itself."""
    prog = os.path.join(ctx["tmp"], "prog")
    text, problem = readelf(prog, "-d")
    if problem:
        return problem
    if not re.search(r"\(FLAGS_1\)\s+.*\bPIE\b", text):
        return "no DF_1_PIE in the dynamic section:\n%s" % text
    status, text, errors = run(QEMU + [prog, prog])
    if status != 1 or text != "refused: cannot dynamically load position-independent executable\n":
        return "%s %s ran with status %d, printing %r (stderr %r)" % (prog, prog, status, text, errors)
    return None


def one_message(out, err, ctx):
    """The refusal is one line, and no output is left."""
    if err.count(b"\n") != 1:
        return "%d lines of messages: %r" % (err.count(b"\n"), err[:400])
    return None if not os.path.exists(os.path.join(ctx["tmp"], "prog")) else "output prog was left behind"


CTORS = [FIX + "/ctor_a.o", FIX + "/ctor_b.o", FIX + "/ctor_c.o"]

CASES = [
    {"name": "C++ code in section mysec throws through its frame: -pie",
     "prog": "oxl-driver", "args": ["link"] + cxx_pie([FIX + "/unwind_mysec.o"]), "check": unwinds},
    {"name": "C++ code in section mysec throws through its frame: -static",
     "prog": "oxl-driver", "args": ["link"] + cxx_static([FIX + "/unwind_mysec.o"]), "check": unwinds},
    {"name": "C++ code in section mysec placed far away by --section-start throws through its frame",
     "prog": "oxl-driver",
     "args": ["link"] + cxx_static([FIX + "/unwind_mysec.o"], ["--section-start=mysec=0x4000000"]),
     "check": unwinds},
    {"name": "code placed 768 MiB away runs with --long-plt",
     "prog": "oxl-driver",
     "args": ["link"] + cxx_static([FIX + "/unwind_mysec.o"], ["--section-start=mysec=0x30000000", "--long-plt"]),
     "check": unwinds},
] + [
    {"name": "code placed 768 MiB away leaves short PLT entries out of reach of the GOT: refused (%s)" % kind,
     "prog": "oxl-driver",
     "args": ["link"] + line([FIX + "/unwind_mysec.o"], ["--section-start=mysec=0x30000000"]),
     "status": 1, "stderr_contains": ["oxl-driver: {tmp}/prog: PLT at 0x", " is too far from its GOT at 0x3",
                                      " for short PLT entries; link with --long-plt\n"],
     "check": one_message}
    for kind, line in (("-static", cxx_static), ("-pie", cxx_pie))
] + [
    {"name": "a linker set in section myset is relocated in a PIE",
     "prog": "oxl-driver", "args": ["link"] + c_pie([FIX + "/linker_set.o"]), "check": set_walked},
    {"name": "a linker set in section myset: -static",
     "prog": "oxl-driver", "args": ["link"] + c_static([FIX + "/linker_set.o"]), "check": set_walked},
    {"name": "constructors and destructors run by priority: -pie",
     "prog": "oxl-driver", "args": ["link"] + c_pie(CTORS), "check": runs(PRIORITIES)},
    {"name": "constructors and destructors run by priority: -static",
     "prog": "oxl-driver", "args": ["link"] + c_static(CTORS), "check": runs(PRIORITIES)},
    {"name": "-s drops the debugging sections with the symbols",
     "prog": "oxl-driver", "args": ["link"] + c_pie([FIX + "/debug_sum.o"], ["-s"]), "check": stripped},
    {"name": "a PIE is marked as one, and dlopen() refuses it",
     "prog": "oxl-driver", "args": ["link"] + c_pie([FIX + "/dlopen_probe.o"]), "check": refused_by_dlopen},
]
