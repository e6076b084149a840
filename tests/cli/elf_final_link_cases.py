"""oxl-driver link through the ELF final link: a static ARM program that
needs no relocation runs and carries the merged object attributes; a
program whose code needs relocations runs, and so does what ld.lld links
from our relocatable link of it; a relocatable link of ARM and Thumb, C
and C++ objects with debugging information, unwind tables and a repeated
COMDAT group is read by llvm-readelf without a word and made by ld.lld
into a program that runs, as does our static link of them with
--emit-relocs; an attributes section with nothing merged leaves the output; a link that
fails in the input pass leaves no output.  Inputs are in
tests/fixtures/elf-final-link (make_fixtures.sh)."""

import os
import subprocess

FIXTURES = "{fixtures}/elf-final-link"


def case(name, args, **extra):
    c = {"name": name, "prog": "oxl-driver", "args": ["link"] + args, "cwd": FIXTURES}
    c.update(extra)
    return c


def readelf(ctx, *args):
    p = subprocess.run(["llvm-readelf"] + list(args) + [os.path.join(ctx["tmp"], "out")],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def runs_with_attributes(out, err, ctx):
    """The program exits with 42 under qemu-arm, and its attributes
    section holds the CPU architecture of one.o."""
    p = subprocess.run(["qemu-arm", os.path.join(ctx["tmp"], "out")])
    if p.returncode != 42:
        return "the program exited with %d, expected 42" % p.returncode
    status, text, errors = readelf(ctx, "-A", "-S")
    if status != 0 or errors:
        return "llvm-readelf failed: " + errors
    if ".ARM.attributes" not in text or "Value: 10" not in text:
        return "attributes missing from the output:\n" + text
    return None


def no_attributes_section(out, err, ctx):
    status, text, errors = readelf(ctx, "-S")
    if status != 0 or errors:
        return "llvm-readelf failed: " + errors
    return "the empty attributes section was kept" if ".ARM.attributes" in text else None


def no_output(out, err, ctx):
    path = os.path.join(ctx["tmp"], "out")
    return "output %s was left behind" % path if os.path.exists(path) else None


def exits_with(path, status):
    p = subprocess.run(["qemu-arm", path])
    return None if p.returncode == status else "%s exited with %d, expected %d" % (
        path, p.returncode, status)


def relocated_program_runs(out, err, ctx):
    """The static program exits with 10 under qemu-arm, and so does the
    program ld.lld links from our relocatable link of the same object."""
    problem = exits_with(os.path.join(ctx["tmp"], "out"), 10)
    if problem:
        return problem
    partial = os.path.join(ctx["tmp"], "partial.o")
    relinked = os.path.join(ctx["tmp"], "relinked")
    sum_o = os.path.join(ctx["fixtures"], "elf-final-link", "sum.o")
    p = subprocess.run([ctx["bins"]["oxl-driver"], "link", "-r", "-o", partial, sum_o],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if p.returncode != 0:
        return "oxl-driver link -r failed: " + p.stderr.decode()
    p = subprocess.run(["ld.lld", "-static", "-o", relinked, partial],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if p.returncode != 0:
        return "ld.lld failed: " + p.stderr.decode()
    return exits_with(relinked, 10)


MIX = ["mix_sys.o", "mix_thumb.o", "mix_one.o", "mix_two.o", "mix_start.o"]


def runs_printing(path, text, status):
    p = subprocess.run(["qemu-arm", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if p.stdout.decode() != text or p.returncode != status:
        return "%s printed %r and exited with %d" % (path, p.stdout.decode(), p.returncode)
    return None


def mixed_relocatable_relinks(out, err, ctx):
    """Our -r output reads cleanly and ld.lld links it into the program;
    our own static link with --emit-relocs runs too and keeps relocations."""
    code, _, warnings = readelf(ctx, "-a")
    if code != 0 or warnings:
        return "llvm-readelf on the relocatable output: " + warnings
    relinked = os.path.join(ctx["tmp"], "relinked")
    p = subprocess.run(["ld.lld", "-static", "-e", "_start", "-o", relinked,
                        os.path.join(ctx["tmp"], "out")], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if p.returncode != 0:
        return "ld.lld failed: " + p.stderr.decode()
    problem = runs_printing(relinked, "grp\n", 20)
    if problem:
        return problem
    emitted = os.path.join(ctx["tmp"], "emitted")
    fixtures = os.path.join(ctx["fixtures"], "elf-final-link")
    p = subprocess.run([ctx["bins"]["oxl-driver"], "link", "--emit-relocs", "-static", "-e", "_start",
                        "-o", emitted] + [os.path.join(fixtures, f) for f in MIX],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if p.returncode != 0:
        return "oxl-driver link --emit-relocs failed: " + p.stderr.decode()
    problem = runs_printing(emitted, "grp\n", 20)
    if problem:
        return problem
    p = subprocess.run(["llvm-readelf", "-S", "-r", emitted], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if p.stderr or "Relocation section '.rel.text" not in p.stdout.decode():
        return "the --emit-relocs program keeps no .rel.text, or llvm-readelf warned: " + p.stderr.decode()
    return None


CASES = [
    case("ARM and Thumb, C and C++ objects linked relocatably make a program through ld.lld",
         ["-r", "-o", "{tmp}/out"] + MIX, check=mixed_relocatable_relinks),
    case("a static program of two inputs runs and keeps the merged attributes",
         ["-static", "-o", "{tmp}/out", "one.o", "two.o"], check=runs_with_attributes),
    case("a program whose code needs relocations runs, linked whole or relocatably",
         ["-static", "-o", "{tmp}/out", "sum.o"], check=relocated_program_runs),
    case("an attributes section with nothing merged leaves the output",
         ["-static", "-o", "{tmp}/out", "noattrs.o"], check=no_attributes_section),
    case("a relocatable link that cannot write a needed local symbol leaves no output",
         ["-r", "-s", "-o", "{tmp}/out", "merged.o"], status=1,
         stderr_contains=["invalid operation"], check=no_output),
]
