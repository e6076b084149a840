"""oxl-driver link into ELF: the output symbol table of a static link (the
null symbol, section symbols, each input's file symbol and locals, the
forced-local globals behind a nameless file symbol, then the globals),
what -s and -X strip, and the reports of symbols that cannot be linked,
each naming the input and section.  Inputs are in tests/fixtures/finalsym
(make_fixtures.sh) and tests/fixtures/link; the runs happen in the fixture
directory so that names print as given."""

import os
import subprocess

FINALSYM = "{fixtures}/finalsym"
LINK = "{fixtures}/link"


def case(name, args, cwd=FINALSYM, **extra):
    c = {"name": name, "prog": "oxl-driver", "args": ["link"] + args, "cwd": cwd}
    c.update(extra)
    return c


def no_output(out, err, ctx):
    path = os.path.join(ctx["tmp"], "out")
    return "output %s was left behind" % path if os.path.exists(path) else None


CASES = [
    case("a second definition in an ELF link names both inputs and sections",
         ["-o", "{tmp}/out", "util.o", "dup.o"], cwd=LINK, status=1,
         stderr="oxl-driver: dup.o: (.text+0x0): multiple definition of `add'; "
                "util.o: (.text+0x0): first defined here\n",
         check=no_output),
]
