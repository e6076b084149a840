"""oxl-driver link: which symbols a dynamic program exports, and which
notes a relocatable link keeps.

- --gc-sections: a library function that only a collected section calls
  leaves .dynsym, takes no PLT slot, and its version (GCDYN_2.0) leaves
  the library's entry in the version needs; the program still runs.  The
  PIE also holds the address of the library function it calls in a data
  word: the program and the library see the same address.
- --dynamic-list: a PIE exports the function the list names, and a
  library it opens at run time calls the program's definition in place of
  its own; the unlisted one is neither exported nor preempted.
- -r keeps .note.GNU-stack as its inputs carry it (executable when one of
  them asks for an executable stack), so a program linked from the output
  gets the stack the original objects asked for.
Inputs are in tests/fixtures/dynamic-exports (make_fixtures.sh)."""

import os
import re

from clitools import QEMU, no_output, readelf, readelf_clean, run
from dynamic_program_cases import pie_line

DIR = "{fixtures}/dynamic-exports"


def dynamic_symbols(text):
    """{name: (value, version text)} of the .dynsym table in llvm-readelf's TEXT."""
    table = text[text.find("Symbol table '.dynsym'"):]
    table = table[:table.find("\n\n")]
    symbols = {}
    for line in table.splitlines()[2:]:
        fields = line.split()
        if len(fields) >= 8:
            name = fields[7]
            symbols[name.split("@")[0]] = (int(fields[1], 16), name)
    return symbols


def needed_versions(text, library):
    """The version names the version-need section lists for LIBRARY."""
    part = text[text.find("Version needs section"):]
    part = part[part.find("File: " + library):] if ("File: " + library) in part else ""
    versions = []
    for line in part.splitlines()[1:]:
        if "File:" in line or not line.strip():
            break
        m = re.search(r"Name: (\S+)", line)
        if m:
            versions.append(m.group(1))
    return versions


def runs(path, arguments, output, library_dir):
    status, text, errors = run(QEMU + ["-E", "LD_LIBRARY_PATH=" + library_dir, path] + arguments)
    if status != 0 or text != output:
        return "%s ran with status %d, printing %r (stderr %r)" % (path, status, text, errors)
    return None


def gc_program(collected):
    """The gcdyn program: gcdyn_dead and its GCDYN_2.0 need are there only
    without collection; the program runs."""
    def check(out, err, ctx):
        path = os.path.join(ctx["tmp"], "prog")
        text, problem = readelf_clean(path, "-V")
        if problem:
            return problem
        symbols = dynamic_symbols(text)
        if ("gcdyn_dead" in symbols) == collected:
            return "gcdyn_dead is %s .dynsym" % ("still in" if collected else "missing from")
        if bool(re.search(r"R_ARM_JUMP_SLOT .* gcdyn_dead", text)) == collected:
            return "gcdyn_dead %s a PLT slot" % ("still has" if collected else "lacks")
        versions = needed_versions(text, "libgcdyn.so")
        wanted = ["GCDYN_1.0"] if collected else ["GCDYN_1.0", "GCDYN_2.0"]
        if sorted(versions) != wanted:
            return "libgcdyn.so's version needs are %r, %r wanted" % (versions, wanted)
        return runs(path, [], "live 42\nsame address 1\n", os.path.join(ctx["fixtures"], "dynamic-exports"))
    return check


def dlist_program(listed):
    """The dlist program exports listed_hook only with the list, and the
    library's call of it reaches the program's definition then."""
    def check(out, err, ctx):
        path = os.path.join(ctx["tmp"], "prog")
        text, problem = readelf_clean(path)
        if problem:
            return problem
        symbols = dynamic_symbols(text)
        if ("listed_hook" in symbols) != listed or "unlisted_hook" in symbols:
            return "hooks in .dynsym: %r" % sorted(n for n in symbols if n.endswith("_hook"))
        fixtures = os.path.join(ctx["fixtures"], "dynamic-exports")
        output = "listed_hook: %s\nunlisted_hook: library\n" % ("program" if listed else "library")
        return runs(path, [os.path.join(fixtures, "libdlist.so")], output, fixtures)
    return check


def stack_note(flags):
    """The relocatable output has one .note.GNU-stack with FLAGS."""
    def check(out, err, ctx):
        text, problem = readelf(os.path.join(ctx["tmp"], "out.o"), "-S", "-W")
        if problem:
            return problem
        notes = [line.split("]", 1)[1].split() for line in text.splitlines()
                 if line.lstrip().startswith("[") and " .note.GNU-stack " in line]
        if len(notes) != 1:
            return ".note.GNU-stack sections: %r" % notes
        shown = notes[0][6] if len(notes[0]) == 10 else ""
        if shown != flags:
            return ".note.GNU-stack has flags %r, %r wanted: %r" % (shown, flags, notes[0])
        return None
    return check


def stack_of_program_from(objects, stack):
    """A PIE linked from the -r output of OBJECTS has a GNU_STACK segment of
    permissions STACK, and runs."""
    def check(out, err, ctx):
        tmp = ctx["tmp"]
        fixtures = os.path.join(ctx["fixtures"], "dynamic-exports")
        driver = ctx["bins"]["oxl-driver"]
        relocatable = os.path.join(tmp, "rel.o")
        program = os.path.join(tmp, "prog")
        for argv in (["link", "-r", "-o", relocatable] + objects,
                     ["link", "-o", program] + pie_line([relocatable, "-L.", "-lgcdyn"], "gnu")):
            status, _, errors = run([driver] + argv, cwd=fixtures)
            if status != 0 or errors:
                return "%s failed (%d): %s" % (" ".join(argv), status, errors)
        text, problem = readelf_clean(program)
        if problem:
            return problem
        segments = [line.split() for line in text.splitlines() if line.strip().startswith("GNU_STACK")]
        if len(segments) != 1 or " ".join(segments[0][6:-1]) != stack:
            return "GNU_STACK %r, permissions %r wanted" % (segments, stack)
        return runs(program, [], "live 42\nsame address 1\n", fixtures)
    return check


def link(name, args, **extra):
    c = {"name": name, "prog": "oxl-driver", "cwd": DIR, "args": ["link", "-o", "{tmp}/prog"] + args}
    c.update(extra)
    return c


CASES = [
    link("--gc-sections: a library function only a collected section calls is not exported",
         ["--gc-sections"] + pie_line(["gcdyn_main.o", "-L.", "-lgcdyn"], "gnu"), check=gc_program(True)),
    link("without collection the same function is exported with its version need",
         pie_line(["gcdyn_main.o", "-L.", "-lgcdyn"], "gnu"), check=gc_program(False)),
    link("--dynamic-list: a PIE exports the listed function, which a library then calls",
         ["--dynamic-list", "dlist.list"] + pie_line(["dlist_main.o"], "gnu"), check=dlist_program(True)),
    link("without a dynamic list the PIE exports neither hook",
         pie_line(["dlist_main.o"], "gnu"), check=dlist_program(False)),
    link("a dynamic list that is not there", ["--dynamic-list", "nothere.list", "-pie", "dlist_main.o"],
         status=1, stderr="oxl-driver: nothere.list: No such file or directory\n", check=no_output("prog")),
    link("a dynamic list without its semicolon", ["--dynamic-list", "broken.list", "-pie", "dlist_main.o"],
         status=1, stderr="oxl-driver: broken.list: 3: syntax error in dynamic list\n", check=no_output("prog")),
    {"name": "-r keeps the inputs' empty .note.GNU-stack", "prog": "oxl-driver", "cwd": DIR,
     "args": ["link", "-r", "-o", "{tmp}/out.o", "gcdyn_main.o", "../gcdup/gc_other.o"],
     "check": stack_note("")},
    {"name": "-r keeps an executable .note.GNU-stack executable", "prog": "oxl-driver", "cwd": DIR,
     "args": ["link", "-r", "-o", "{tmp}/out.o", "gcdyn_main.o", "execstack.o"], "check": stack_note("X")},
    {"name": "a program linked from a -r output keeps a non-executable stack", "prog": "oxl-driver",
     "cwd": DIR, "args": ["link", "-r", "-o", "{tmp}/out.o", "gcdyn_main.o"],
     "check": stack_of_program_from(["gcdyn_main.o"], "RW")},
    {"name": "a program linked from a -r output with an executable note gets an executable stack",
     "prog": "oxl-driver", "cwd": DIR, "args": ["link", "-r", "-o", "{tmp}/out.o", "gcdyn_main.o"],
     "check": stack_of_program_from(["gcdyn_main.o", "execstack.o"], "RWE")},
]
