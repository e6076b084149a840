"""oxl-driver link into ELF: the output symbol table of a static link (the
null symbol, the section symbols, each input's file symbol and locals in
input order, the back end's own locals, then the globals), what -s and -X
strip, a relocatable link that ld.lld turns into the same program, and
the reports of symbols that cannot be linked, each naming the input and
section.  Inputs are in tests/fixtures/finalsym (make_fixtures.sh) and
tests/fixtures/link; the runs happen in the fixture directory so that
names print as given."""

import os

from clitools import no_output, program_runs, run

FINALSYM = "{fixtures}/finalsym"
LINK = "{fixtures}/link"
INPUTS = ["first.o", "second.o"]


def case(name, args, cwd=FINALSYM, **extra):
    c = {"name": name, "prog": "oxl-driver", "args": ["link"] + args, "cwd": cwd}
    c.update(extra)
    return c


def symbols(path):
    """(type, bind, visibility, section index, name) of each .symtab row."""
    status, text, errors = run(["llvm-readelf", "-s", path])
    if status != 0 or errors:
        return None
    rows = []
    for line in text.splitlines():
        fields = line.split()
        if len(fields) >= 7 and fields[0].endswith(":") and fields[0][:-1].isdigit():
            rows.append(tuple(fields[3:7]) + ((fields[7] if len(fields) > 7 else ""),))
    return rows


def section_headers(path):
    """name -> (type, sh_info) of each section header."""
    status, text, errors = run(["llvm-readelf", "-S", "-W", path])
    if status != 0 or errors:
        return None
    headers = {}
    for line in text.splitlines():
        line = line.replace("[ ", "[")
        fields = line.split()
        if len(fields) >= 10 and fields[0].startswith("[") and fields[0][1:-1].isdigit():
            headers[fields[1]] = (fields[2], fields[-2])
    return headers


# The locals of first.o (its own file symbol), then those of second.o
# behind the file symbol the linker names after it, then the data mapping
# symbols the ARM back end adds.
LOCALS = [
    ("NOTYPE", "LOCAL", "DEFAULT", "UND", ""),
    ("SECTION", "LOCAL", "DEFAULT", "1", ".text"),
    ("SECTION", "LOCAL", "DEFAULT", "2", ".data"),
    ("FILE", "LOCAL", "DEFAULT", "ABS", "first.s"),
    ("NOTYPE", "LOCAL", "DEFAULT", "1", "$a.0"),
    ("FUNC", "LOCAL", "DEFAULT", "1", "spin"),
    ("NOTYPE", "LOCAL", "DEFAULT", "1", ".Lnot_kept"),
    ("OBJECT", "LOCAL", "DEFAULT", "2", "first_count"),
    ("FILE", "LOCAL", "DEFAULT", "ABS", "second.o"),
    ("NOTYPE", "LOCAL", "DEFAULT", "1", "$a.0"),
    ("NOTYPE", "LOCAL", "DEFAULT", "1", "$d.1"),
    ("OBJECT", "LOCAL", "DEFAULT", "2", "half"),
    ("NOTYPE", "LOCAL", "DEFAULT", "2", "$d"),
    ("NOTYPE", "LOCAL", "DEFAULT", "2", "$d"),
]
# In the link table's order, which is not the inputs'; the weak reference
# nothing defines or relocates is left out.
GLOBALS = {
    ("FUNC", "GLOBAL", "DEFAULT", "1", "_start"),
    ("FUNC", "GLOBAL", "DEFAULT", "1", "twice_answer"),
    ("FUNC", "GLOBAL", "HIDDEN", "1", "hidden_half"),
    ("OBJECT", "GLOBAL", "DEFAULT", "2", "shared_word"),
}


def symbol_table(locals_expected, globals_expected):
    def check(out, err, ctx):
        path = os.path.join(ctx["tmp"], "out")
        rows = symbols(path)
        if rows is None:
            return "llvm-readelf cannot read the symbols of %s" % path
        first_global = len(locals_expected)
        if rows[:first_global] != locals_expected:
            return "locals are %r, expected %r" % (rows[:first_global], locals_expected)
        if set(rows[first_global:]) != globals_expected or len(rows) != first_global + len(globals_expected):
            return "globals are %r, expected %r" % (rows[first_global:], globals_expected)
        headers = section_headers(path)
        if headers is None or headers.get(".symtab", ("", ""))[1] != str(first_global):
            return ".symtab's sh_info is not %d: %r" % (first_global, headers)
        return program_runs(path, 42)
    return check


def stripped(out, err, ctx):
    path = os.path.join(ctx["tmp"], "out")
    headers = section_headers(path)
    if headers is None:
        return "llvm-readelf cannot read %s" % path
    if ".symtab" in headers or ".strtab" in headers:
        return "-s left a symbol table: %r" % sorted(headers)
    return program_runs(path, 42)


def relinked(out, err, ctx):
    """ld.lld links the relocatable output into the same program; its
    relocations name the globals by their new indices."""
    path = os.path.join(ctx["tmp"], "out")
    status, text, errors = run(["llvm-readelf", "-r", path])
    named = [line.split()[4] for line in text.splitlines() if "R_ARM_" in line]
    if named != ["twice_answer", "hidden_half", ".data"]:
        return "relocations name %r" % named
    rows = symbols(path)
    if rows is None or any(row[4] == "maybe" for row in rows):
        return "the unused weak reference was written: %r" % rows
    program = os.path.join(ctx["tmp"], "program")
    status, text, errors = run(["ld.lld", "-o", program, path])
    if status != 0:
        return "ld.lld failed: %s" % errors
    return program_runs(program, 42)


WITHOUT_LOCAL_LABELS = [row for row in LOCALS if row[4] != ".Lnot_kept"]

CASES = [
    case("a static program's symbols: locals by input, then the globals",
         ["-static", "-e", "_start", "-o", "{tmp}/out"] + INPUTS,
         check=symbol_table(LOCALS, GLOBALS)),
    case("-X leaves out the local labels",
         ["-static", "-X", "-e", "_start", "-o", "{tmp}/out"] + INPUTS,
         check=symbol_table(WITHOUT_LOCAL_LABELS, GLOBALS)),
    case("-s writes no symbol table",
         ["-static", "-s", "-e", "_start", "-o", "{tmp}/out"] + INPUTS, check=stripped),
    case("a relocatable link that ld.lld makes into the program",
         ["-r", "-o", "{tmp}/out"] + INPUTS, check=relinked),
    case("an undefined symbol in an ELF link names the input and section",
         ["-static", "-o", "{tmp}/out", "undef.o"], cwd=LINK, status=1,
         stderr="oxl-driver: undef.o: (.text+0x8): undefined reference to `missing'\n",
         check=no_output("out")),
    case("a second definition in an ELF link names both inputs and sections",
         ["-o", "{tmp}/out", "util.o", "dup.o"], cwd=LINK, status=1,
         stderr="oxl-driver: dup.o: (.text+0x0): multiple definition of `add'; "
                "util.o: (.text+0x0): first defined here\n",
         check=no_output("out")),
    case("a call into a discarded group copy names the symbol and both sections",
         ["-static", "-e", "_start", "-o", "{tmp}/out", "comdat_keep.o", "comdat_drop.o"], status=1,
         stderr="`inner' referenced in section `.text' of comdat_drop.o: "
                "defined in discarded section `.text.f' of comdat_drop.o\n",
         check=no_output("out")),
]
