"""oxl-driver link of dynamically linked armhf programs on the link line
clang uses (crt files, libgcc, libc.so through its input script): a PIE
and a fixed-address program of two files against the C library and a
versioned library of our own (libx.so), and that library linked by us
with its version script, loaded into a program ld.lld links and into one
we link.  Every output is read by llvm-readelf without a warning; every
program runs under qemu-arm and prints what the same program linked by
ld.lld prints (expected.txt).  A library that a shared object needs is
loaded for its symbols without becoming a need of the program.  The
smallest program links without a word and runs.  A library
linked without the C library leaves its calls into it to the loader, and
still loads; with -z defs that reference fails its link.  A library of
code compiled for a PIE is refused; text relocations are warned about,
silenced by -z notext and refused by -z text.  Inputs are in
tests/fixtures/dynamic-programs (make_fixtures.sh)."""

import os
import re

from clitools import GCC, LIB, QEMU, no_output, ours, program_runs, readelf_clean, run

DIR = "{fixtures}/dynamic-programs"
SEARCH = ["-L" + GCC, "-L" + LIB, "-L/lib", "-L/usr/lib"]
HEAD = ["-EL", "-X", "--build-id", "--eh-frame-hdr", "-m", "armelf_linux_eabi"]
LIBS = ["-lgcc", "--as-needed", "-lgcc_s", "--no-as-needed", "-lc", "-lgcc", "--as-needed", "-lgcc_s",
        "--no-as-needed"]
INTERP = ["-dynamic-linker", "/lib/ld-linux-armhf.so.3"]


def pie_line(objects, hash_style):
    return (["-pie"] + HEAD + ["--hash-style=" + hash_style] + INTERP +
            [LIB + "/Scrt1.o", LIB + "/crti.o", GCC + "/crtbeginS.o"] + SEARCH + objects + LIBS +
            [GCC + "/crtendS.o", LIB + "/crtn.o"])


def fixed_line(objects, hash_style):
    return (HEAD + ["--hash-style=" + hash_style] + INTERP +
            [LIB + "/crt1.o", LIB + "/crti.o", GCC + "/crtbegin.o"] + SEARCH + objects + LIBS +
            [GCC + "/crtend.o", LIB + "/crtn.o"])


def shared_line(objects, extra):
    return (HEAD + ["--hash-style=both", "-shared"] + extra +
            [LIB + "/crti.o", GCC + "/crtbeginS.o"] + SEARCH + objects + LIBS +
            [GCC + "/crtendS.o", LIB + "/crtn.o"])


def runs_as_lld_link(program, library_dir, ctx):
    """PROGRAM runs under qemu-arm with LIBRARY_DIR searched first and
    prints expected.txt, exiting 42."""
    expected = open(os.path.join(ctx["fixtures"], "dynamic-programs", "expected.txt")).read()
    return program_runs(program, 42, expected, qemu=QEMU + ["-E", "LD_LIBRARY_PATH=" + library_dir])


def program_checks(hash_sections):
    """The program reads cleanly, needs libx.so and the C library and no
    other library (libgcc_s.so.1, named under --as-needed through the input
    script libgcc_s.so, gives it nothing), fills every dynamic relocation
    record it made room for, has the hash sections of its hash style and no
    other, keeps the PLT's GOT slots writable, and runs."""
    def check(out, err, ctx):
        path = os.path.join(ctx["tmp"], "prog")
        text, problem = readelf_clean(path)
        if problem:
            return problem
        needed = [line.split("[")[1].rstrip("]") for line in text.splitlines() if "(NEEDED)" in line]
        if sorted(needed) != ["libc.so.6", "libx.so"]:
            return "NEEDED entries %r, libx.so and libc.so.6 wanted" % needed
        if " R_ARM_NONE " in text:
            return "a dynamic relocation record was reserved and left empty (R_ARM_NONE)"
        for section, wanted in ((" .hash ", ".hash" in hash_sections),
                                (" .gnu.hash ", ".gnu.hash" in hash_sections)):
            if (section in text) != wanted:
                return "%s is %s" % (section.strip(), "missing" if wanted else "there")
        # The dynamic linker fills the PLT's GOT slots (at the start of
        # .got) as calls are first made: the part made read-only after
        # relocation ends before them.
        got = [int(m, 16) for m in re.findall(r"\]\s+\.got\s+\S+\s+([0-9a-f]+)", text)]
        relro = [line.split() for line in text.splitlines() if line.strip().startswith("GNU_RELRO")]
        if len(got) != 1 or len(relro) != 1:
            return ".got at %r, GNU_RELRO %r" % (got, relro)
        if int(relro[0][2], 16) + int(relro[0][5], 16) > got[0]:
            return "GNU_RELRO %r covers .got at %#x" % (relro[0], got[0])
        return runs_as_lld_link(path, os.path.join(ctx["fixtures"], "dynamic-programs"), ctx)
    return check


def lld_program_runs(ctx):
    """The PIE ld.lld links against the libx.so the case wrote runs."""
    program = os.path.join(ctx["tmp"], "prog.lld")
    status, _, errors = run(["ld.lld", "-o", program] + pie_line(["main_pie.o", "util_pie.o",
                                                                  "-L" + ctx["tmp"], "-lx"], "gnu"),
                            cwd=os.path.join(ctx["fixtures"], "dynamic-programs"))
    if status != 0:
        return "ld.lld could not link against our libx.so: " + errors
    return runs_as_lld_link(program, ctx["tmp"], ctx)


def our_library_loads(out, err, ctx):
    """Our libx.so: its versions and exports as the script says, and it
    loads into a PIE ld.lld links and into a fixed-address program we
    link, both run from the directory that holds it."""
    fixtures = os.path.join(ctx["fixtures"], "dynamic-programs")
    library = os.path.join(ctx["tmp"], "libx.so")
    text, problem = readelf_clean(library, "-V")
    if problem:
        return problem
    for shown in ("Name: LIBX_1.0", "Name: LIBX_2.0", "libx_scale@LIBX_1.0", "libx_scale@@LIBX_2.0",
                  "libx_add@@LIBX_1.0", "libx_describe@@LIBX_2.0", "libx_counter@@LIBX_1.0",
                  "Library soname: [libx.so]"):
        if shown not in text:
            return "llvm-readelf -a -V of our libx.so does not show %r" % shown
    dynsym = text[text.find("Symbol table '.dynsym'"):text.find("Symbol table '.symtab'")]
    for hidden in ("libx_internal_offset", "libx_scale_old", "libx_scale_new"):
        if hidden in dynsym:
            return "%s is exported, though the version script keeps it local" % hidden
    problem = lld_program_runs(ctx)
    if problem:
        return problem
    program = os.path.join(ctx["tmp"], "prog")
    status, _, errors = ours(ctx, "oxl-driver", ["link", "-o", program] +
                             fixed_line(["main_fixed.o", "util_fixed.o", "-L" + ctx["tmp"], "-lx"], "sysv"),
                             cwd=fixtures)
    if status != 0 or errors:
        return "our link against our libx.so failed (%d): %s" % (status, errors)
    return runs_as_lld_link(program, ctx["tmp"], ctx)


def open_library_loads(out, err, ctx):
    """libx.so linked without the C library leaves snprintf to the
    libraries loaded with it: an undefined dynamic symbol reached through
    the PLT and no NEEDED entry; a program ld.lld links against it and the
    C library runs."""
    library = os.path.join(ctx["tmp"], "libx.so")
    text, problem = readelf_clean(library)
    if problem:
        return problem
    if "(NEEDED)" in text:
        return "NEEDED entries in a library linked against none"
    if not re.search(r"UND snprintf\n", text) or not re.search(r"R_ARM_JUMP_SLOT .* snprintf\n", text):
        return "snprintf is not an undefined dynamic symbol with a PLT slot"
    return lld_program_runs(ctx)


def link(name, line, **extra):
    c = {"name": name, "prog": "oxl-driver", "cwd": DIR, "args": ["link", "-o", "{tmp}/prog"] + line, "stderr": ""}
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
    return program_runs(path, 41, qemu=QEMU + ["-E", "LD_LIBRARY_PATH=" + os.path.join(ctx["fixtures"],
                                                                                     "dynamic-programs")])


CHAIN_CASES = [
    link("a library's own needed library resolves its references",
         INTERP + ["-e", "_start", "chain_start.o", "-L.", "-lchain_a"], check=chain_runs),
]

CASES = [
    link("PIE against the C library and libx.so, SysV hash",
         pie_line(["main_pie.o", "util_pie.o", "-L.", "-lx"], "sysv"), check=program_checks({".hash"})),
    link("fixed-address program against the C library and libx.so, GNU hash",
         fixed_line(["main_fixed.o", "util_fixed.o", "-L.", "-lx"], "gnu"),
         check=program_checks({".gnu.hash"})),
    {"name": "our versioned libx.so, both hash styles, loaded by ld.lld's program and ours",
     "prog": "oxl-driver", "cwd": DIR,
     "args": ["link", "-o", "{tmp}/libx.so"] +
             shared_line(["libx.o"], ["-soname", "libx.so", "--version-script", "libx.map"]),
     "check": our_library_loads},
    {"name": "a library may leave symbols to the libraries loaded with it, unless -z defs",
     "prog": "oxl-driver", "cwd": DIR,
     "args": ["link", "-shared", "-soname", "libx.so", "--version-script", "libx.map", "-o", "{tmp}/libx.so",
              "libx.o"],
     "check": open_library_loads},
    {"name": "-z defs: a library's reference nothing defines fails its link",
     "prog": "oxl-driver", "cwd": DIR,
     "args": ["link", "-shared", "-z", "defs", "--version-script", "libx.map", "-o", "{tmp}/out", "libx.o"],
     "status": 1, "stderr": "oxl-driver: libx.o: (.text+0x58): undefined reference to `snprintf'\n",
     "check": no_output()},
]

# Code compiled for a PIE reaches its own globals through PC-relative
# words; in a shared object those globals can be preempted, and no loader
# applies such a word against a symbol, so the link is refused.
PIE_CODE_REFUSED = ("oxl-driver: libx_pie.o: warning: relocation against `libx_counter' in read-only section `.text'\n" +
                    ("oxl-driver: libx_pie.o: relocation R_ARM_REL32 against `libx_counter' can not be used when making "
                     "a shared object; recompile with -fPIC\n"
                     "oxl-driver: libx_pie.o: (.text+0x%x): dangerous relocation: unsupported relocation\n") % 0x28 +
                    ("oxl-driver: libx_pie.o: relocation R_ARM_REL32 against `libx_counter' can not be used when making "
                     "a shared object; recompile with -fPIC\n"
                     "oxl-driver: libx_pie.o: (.text+0x%x): dangerous relocation: unsupported relocation\n") % 0x2c +
                    "oxl-driver: warning: creating DT_TEXTREL in a shared object\n")


def has_textrel(out, err, ctx):
    """The library was written with DT_TEXTREL and its dynamic relocation
    of the word in .text."""
    text, problem = readelf_clean(os.path.join(ctx["tmp"], "out"))
    if problem:
        return problem
    if "(TEXTREL)" not in text or "R_ARM_ABS32" not in text:
        return "no DT_TEXTREL or no R_ARM_ABS32 in:\n" + text
    return None


TEXTREL_WARNINGS = ("oxl-driver: textrel.o: warning: relocation against `textrel_value' in read-only section `.text'\n"
                    "oxl-driver: warning: creating DT_TEXTREL in a shared object\n")


def textrel_link(name, z, **extra):
    c = {"name": name, "prog": "oxl-driver", "cwd": DIR,
         "args": ["link", "-shared"] + z + ["-o", "{tmp}/out", "textrel.o"]}
    c.update(extra)
    return c


CASES += [
    {"name": "-shared of code compiled for a PIE is refused and leaves no library",
     "prog": "oxl-driver", "cwd": DIR,
     "args": ["link", "-o", "{tmp}/libx.so"] +
             shared_line(["libx_pie.o"], ["-soname", "libx.so", "--version-script", "libx.map"]),
     "status": 1, "stderr": PIE_CODE_REFUSED, "check": no_output("libx.so")},
    textrel_link("text relocations are warned about by default", [], stderr=TEXTREL_WARNINGS, check=has_textrel),
    textrel_link("-z notext: text relocations without a word", ["-z", "notext"], stderr="", check=has_textrel),
    textrel_link("-z text: text relocations fail the link", ["-z", "text"], status=1,
                 stderr="oxl-driver: textrel.o: warning: relocation against `textrel_value' in read-only section "
                        "`.text'\noxl-driver: read-only segment has dynamic relocations\n",
                 check=no_output()),
]

CASES += CHAIN_CASES

# The smallest program on clang's fixed-address line: libgcc_s, named
# --as-needed and unused, is read and undone before the C library makes
# the dynamic string table; the link prints nothing.
CASES.append(link("a fixed-address program that only returns links without a word",
                  fixed_line(["empty_main.o"], "gnu"),
                  check=lambda out, err, ctx: program_runs(os.path.join(ctx["tmp"], "prog"), 0, "")))
