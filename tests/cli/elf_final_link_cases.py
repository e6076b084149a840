"""oxl-driver link through the ELF final link: a static ARM program that
needs no relocation runs and carries the merged object attributes; a
program whose code needs relocations runs, and so does what ld.lld links
from our relocatable link of it; a relocatable link of many relocations
after a few keeps them all; a relocatable link of ARM and Thumb, C
and C++ objects with debugging information, unwind tables and a repeated
COMDAT group is read by llvm-readelf without a word and made by ld.lld
into a program that runs, as does our static link of them with
--emit-relocs; an input whose debugging sections are compressed links to
the same bytes as its uncompressed form; an attributes section with
nothing merged leaves the output; a link that
fails in the input pass leaves no output.  Inputs are in
tests/fixtures/elf-final-link (make_fixtures.sh)."""

import os

from clitools import no_output, ours, program_runs, readelf, run

FIXTURES = "{fixtures}/elf-final-link"
# The programs are static: no -L for qemu-arm.
QEMU = ["qemu-arm"]


def case(name, args, **extra):
    c = {"name": name, "prog": "oxl-driver", "args": ["link"] + args, "cwd": FIXTURES}
    c.update(extra)
    return c


def runs_with_attributes(out, err, ctx):
    """The program exits with 42 under qemu-arm, and its attributes
    section holds the CPU architecture of one.o."""
    path = os.path.join(ctx["tmp"], "out")
    problem = program_runs(path, 42, qemu=QEMU)
    if problem:
        return problem
    text, problem = readelf(path, "-A", "-S")
    if problem:
        return problem
    if ".ARM.attributes" not in text or "Value: 10" not in text:
        return "attributes missing from the output:\n" + text
    return None


def no_attributes_section(out, err, ctx):
    text, problem = readelf(os.path.join(ctx["tmp"], "out"), "-S")
    if problem:
        return problem
    return "the empty attributes section was kept" if ".ARM.attributes" in text else None


def relocated_program_runs(out, err, ctx):
    """The static program exits with 10 under qemu-arm, and so does the
    program ld.lld links from our relocatable link of the same object."""
    problem = program_runs(os.path.join(ctx["tmp"], "out"), 10, qemu=QEMU)
    if problem:
        return problem
    partial = os.path.join(ctx["tmp"], "partial.o")
    relinked = os.path.join(ctx["tmp"], "relinked")
    sum_o = os.path.join(ctx["fixtures"], "elf-final-link", "sum.o")
    status, _, errors = ours(ctx, "oxl-driver", ["link", "-r", "-o", partial, sum_o])
    if status != 0:
        return "oxl-driver link -r failed: " + errors
    status, _, errors = run(["ld.lld", "-static", "-o", relinked, partial])
    if status != 0:
        return "ld.lld failed: " + errors
    return program_runs(relinked, 10, qemu=QEMU)


def many_relocations_relink(out, err, ctx):
    """Our relocatable link of a short relocated table before a long one
    (the input pass's relocation buffers made for the first, grown for the
    second) keeps every relocation: ld.lld and our own static link make of
    it a program whose every word holds its target."""
    partial = os.path.join(ctx["tmp"], "out")
    for name, linker in (("relinked", ["ld.lld"]), ("ours", None)):
        path = os.path.join(ctx["tmp"], name)
        if linker is None:
            status, _, errors = ours(ctx, "oxl-driver", ["link", "-static", "-o", path, partial])
        else:
            status, _, errors = run(linker + ["-static", "-o", path, partial])
        if status != 0:
            return "%s link of the relocatable output failed: %s" % (name, errors)
        problem = program_runs(path, 42, qemu=QEMU)
        if problem:
            return problem
    return None


MIX = ["mix_sys.o", "mix_thumb.o", "mix_one.o", "mix_two.o", "mix_start.o"]


def mixed_relocatable_relinks(out, err, ctx):
    """Our -r output reads cleanly and ld.lld links it into the program;
    our own static link with --emit-relocs runs too and keeps relocations."""
    _, problem = readelf(os.path.join(ctx["tmp"], "out"), "-a")
    if problem:
        return problem
    relinked = os.path.join(ctx["tmp"], "relinked")
    status, _, errors = run(["ld.lld", "-static", "-e", "_start", "-o", relinked, os.path.join(ctx["tmp"], "out")])
    if status != 0:
        return "ld.lld failed: " + errors
    problem = program_runs(relinked, 20, "grp\n", qemu=QEMU)
    if problem:
        return problem
    emitted = os.path.join(ctx["tmp"], "emitted")
    fixtures = os.path.join(ctx["fixtures"], "elf-final-link")
    status, _, errors = ours(ctx, "oxl-driver", ["link", "--emit-relocs", "-static", "-e", "_start", "-o",
                                                 emitted] + [os.path.join(fixtures, f) for f in MIX])
    if status != 0:
        return "oxl-driver link --emit-relocs failed: " + errors
    problem = program_runs(emitted, 20, "grp\n", qemu=QEMU)
    if problem:
        return problem
    _, text, errors = run(["llvm-readelf", "-S", "-r", emitted])
    if errors or "Relocation section '.rel.text" not in text:
        return "the --emit-relocs program keeps no .rel.text, or llvm-readelf warned: " + errors
    return None


def same_as_uncompressed(out, err, ctx):
    """The program runs, and it is byte for byte the program linked from
    the same objects with none of their sections compressed."""
    path = os.path.join(ctx["tmp"], "out")
    problem = program_runs(path, 20, "grp\n", qemu=QEMU)
    if problem:
        return problem
    plain = os.path.join(ctx["tmp"], "plain")
    fixtures = os.path.join(ctx["fixtures"], "elf-final-link")
    status, _, errors = ours(ctx, "oxl-driver", ["link", "-static", "-e", "_start", "-o", plain]
                             + [os.path.join(fixtures, f) for f in MIX])
    if status != 0:
        return "oxl-driver link of the uncompressed objects failed: " + errors
    with open(path, "rb") as a, open(plain, "rb") as b:
        if a.read() != b.read():
            return "the link of the compressed input differs from the link of the plain one"
    return None


CASES = [
    case("ARM and Thumb, C and C++ objects linked relocatably make a program through ld.lld",
         ["-r", "-o", "{tmp}/out"] + MIX, check=mixed_relocatable_relinks),
    case("an input whose debugging sections are compressed links as its uncompressed form does",
         ["-static", "-e", "_start", "-o", "{tmp}/out", "mix_sys_zlib.o"] + MIX[1:],
         check=same_as_uncompressed),
    case("a static program of two inputs runs and keeps the merged attributes",
         ["-static", "-o", "{tmp}/out", "one.o", "two.o"], check=runs_with_attributes),
    case("a program whose code needs relocations runs, linked whole or relocatably",
         ["-static", "-o", "{tmp}/out", "sum.o"], check=relocated_program_runs),
    case("a relocatable link keeps a long table's relocations after a short one's",
         ["-r", "-o", "{tmp}/out", "relocs.o"], check=many_relocations_relink),
    case("an attributes section with nothing merged leaves the output",
         ["-static", "-o", "{tmp}/out", "noattrs.o"], check=no_attributes_section),
    case("a relocatable link that cannot write a needed local symbol leaves no output",
         ["-r", "-s", "-o", "{tmp}/out", "merged.o"], status=1,
         stderr_contains=["invalid operation"], check=no_output("out")),
]
