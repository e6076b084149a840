"""oxl-driver link of freestanding ARM programs (-static -e _start): ARM
code, Thumb code, and ARM and Thumb halves that call each other directly
and through pointers, each run under qemu-arm and checked by what it
prints and its exit status; the mixed program also linked again from our
own -r output; and a branch that cannot reach its target, reported with the
file, section, offset and symbol.  Inputs are in tests/fixtures/arm-static
(make_fixtures.sh); the links run in that directory.  A writable segment
that ends in two zero-filled sections is loaded whole; the symbols the
link defines for a program (array bounds, __start_/__stop_, __ehdr_start,
the ends of code, data and image) are where they should be."""

import os

from clitools import clean_program, no_output, ours

DIR = "{fixtures}/arm-static"

SINGLE_OUTPUT = "two\n42\ntwice 14\nsquare 49\nnegate -7\ntwo!\n16\n-6\nmany\n"
MIXED_OUTPUT = "thumb\n123\n121\n101\n100\n"


def runs(program, expected_output, expected_status):
    """The linked program runs under qemu-arm, prints what it should and
    exits with its status; llvm-readelf reads it without a warning."""
    def check(out, err, ctx):
        return clean_program(os.path.join(ctx["tmp"], program), expected_status, expected_output)
    return check


def relinked_from_relocatable(out, err, ctx):
    """The -r output links into the same program."""
    fixtures = os.path.join(ctx["fixtures"], "arm-static")
    both = os.path.join(ctx["tmp"], "both.o")
    status, _, errors = ours(ctx, "oxl-driver", ["link", "-static", "-e", "_start", "-o",
                                                  os.path.join(ctx["tmp"], "relinked"), both], cwd=fixtures)
    if status != 0 or errors:
        return "link of the -r output failed (%d): %s" % (status, errors)
    return runs("relinked", MIXED_OUTPUT, 42)(out, err, ctx)


def link(name, inputs, **extra):
    c = {"name": name, "prog": "oxl-driver", "cwd": DIR,
         "args": ["link", "-static", "-e", "_start", "-o", "{tmp}/prog"] + inputs}
    c.update(extra)
    return c


CASES = [
    link("ARM program", ["single_arm.o"], check=runs("prog", SINGLE_OUTPUT, 42)),
    link("Thumb program", ["single_thumb.o"], check=runs("prog", SINGLE_OUTPUT, 42)),
    link("ARM and Thumb calling each other", ["mixed_arm.o", "mixed_thumb.o"],
         check=runs("prog", MIXED_OUTPUT, 42)),
    {"name": "the same linked from our -r output", "prog": "oxl-driver", "cwd": DIR,
     "args": ["link", "-r", "-o", "{tmp}/both.o", "mixed_arm.o", "mixed_thumb.o"],
     "check": relinked_from_relocatable},
    # The segment's memory size covers both zero-filled sections: the
    # store into the last page of the second does not fault.
    link("a segment ending in two zero-filled sections", ["two_nobits.o"], check=runs("prog", "", 7)),
    # Bounds the link defines: the program runs its init array between
    # them, sums a section named as a C identifier, reads its own ELF
    # header and checks the ends of code, data and image.
    link("symbols the link defines", ["bounds.o"],
         check=runs("prog", "11\n18\nheader\ncode\ndata\nbss\n", 42)),
    link("a branch beyond reach fails the link", ["far_call.o", "far_target.o"], status=1,
         stderr="oxl-driver: far_call.o: (.text+0x0): relocation truncated to fit: R_ARM_THM_JUMP11 "
                "against `far_away'\n",
         check=no_output("prog")),
]
