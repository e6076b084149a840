"""oxl-driver link of C++ programs for armhf.  A C++ program of three
files linked against the C and C++ libraries prints what the ld.lld link
prints, with each COMDAT group its files repeat once; built with a section
per function and object and linked with --gc-sections, it still does and
loads no more than ld.lld --gc-sections makes of it, give or take 5%.  A
relocatable link of a
C++ program of three files keeps each COMDAT group the files repeat once,
and ld.lld makes it into the program, which prints what it should; the
groups stay groups, so ld.lld drops their repeats in the program's other
file, and strings stay mergeable.  A
freestanding C++ program linked with --gc-sections loses the code and data
nothing uses, keeps one copy of each repeated group, runs, and loads no
more than ld.lld --gc-sections makes of it, give or take 5%.  A
relocatable link whose exception index gains a cantunwind entry writes
relocations that match the edited index, and ld.lld makes the output into
a program whose exception still unwinds across the objects; a program
linked with --emit-relocs whose index drops and gains entries keeps
relocations only for the entries left.  An object that defines X
outright and one whose COMDAT group is named X (holding a weak X), in
either order, make a relocatable output with one X and the group, which
we link into a program that prints X.  A relocatable link of every member
of the cross C++ library takes the library's place in a static link of a
program that runs.  Inputs are in
tests/fixtures/cxx-programs (make_fixtures.sh)."""

import os
import re

import clitools
from clitools import GCC, QEMU, SYSROOT, program_runs, run

FIX = "{fixtures}/cxx-programs"


class Failure(Exception):
    pass


def reports(check):
    """A check hook whose helpers raise Failure with the problem."""
    def hook(out, err, ctx):
        try:
            return check(out, err, ctx)
        except Failure as problem:
            return str(problem)
    return hook


def readelf(path, *args):
    text, problem = clitools.readelf(path, *args)
    if problem:
        raise Failure(problem)
    return text


def exidx_sections(path):
    """name -> (address, size) of every SHT_ARM_EXIDX section."""
    found = {}
    for line in readelf(path, "-S").splitlines():
        m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+ARM_EXIDX\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)", line)
        if m:
            found[m.group(1)] = (int(m.group(2), 16), int(m.group(3), 16))
    return found


def relocations(path):
    """relocation section name -> [(offset, type)]."""
    blocks, current = {}, None
    for line in readelf(path, "-r").splitlines():
        m = re.match(r"Relocation section '([^']+)'", line)
        if m:
            current = blocks.setdefault(m.group(1), [])
            continue
        f = line.split()
        if current is not None and len(f) >= 3 and f[2].startswith("R_ARM_"):
            current.append((int(f[0], 16), f[2]))
    return blocks


def index_relocations_match(path):
    """Each exception index holds one R_ARM_PREL31 at the start of every
    entry and no relocation outside the table; the number of entries."""
    sections = exidx_sections(path)
    if not sections:
        return "no exception index in %s" % path
    blocks = relocations(path)
    entries = 0
    for name, (address, size) in sections.items():
        records = blocks.get(".rel" + name, [])
        starts = sorted(off - address for off, kind in records if kind == "R_ARM_PREL31"
                        and (off - address) % 8 == 0)
        if starts != list(range(0, size, 8)):
            return "%s (%d bytes): R_ARM_PREL31 at %r, one per entry wanted" % (name, size, starts)
        stray = [(off, kind) for off, kind in records if not 0 <= off - address < size]
        if stray:
            return "%s: relocations outside the table: %r" % (name, stray)
        entries += size // 8
    return entries


# What the tally program prints, linked by ld.lld from its objects.
TALLY_OUTPUT = """APPLES: 3 values, sum 6
pears: error 2: cannot parse 'x'
plums: error 1: list too large: 400,500,600
figs: error 2: cannot parse ''
APPLES: 1 values, sum 4
KIWIS: 2 values, sum 42
apples = 10
kiwis = 42
lookup of dates failed, passing it on
caught: no entry 'dates'
store {APPLES=10, KIWIS=42}, total 52
"""
TALLY = [FIX + "/tally_main.o", FIX + "/tally_parse.o", FIX + "/tally_store.o"]
# Functions and data of COMDAT groups that every tally object holds.
SHARED_GROUPS = ["_Z5shoutRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE",
                 "_Z6sum_ofIiET_RKSt6vectorIS0_SaIS0_EE", "_ZTI9app_error", "_ZTS9app_error"]


def cxx_link_line(out, objects, extra=()):
    """The link line of clang++ for a PIE, with the C and C++ libraries
    named by their files."""
    crt = SYSROOT + "/lib"
    return (["-pie", "-EL", "-X", "--hash-style=both", "--eh-frame-hdr", "-m", "armelf_linux_eabi",
             "-dynamic-linker", "/lib/ld-linux-armhf.so.3"] + list(extra) +
            ["-o", out, crt + "/Scrt1.o", crt + "/crti.o", GCC + "/crtbeginS.o"] + objects +
            [GCC + "/libstdc++.so", crt + "/libm.so.6", crt + "/libgcc_s.so.1", GCC + "/libgcc.a",
             crt + "/libc.so.6", crt + "/libc_nonshared.a", crt + "/ld-linux-armhf.so.3",
             GCC + "/crtendS.o", crt + "/crtn.o"])


def ld_lld_program(ctx, prog, objects):
    """Links OBJECTS as clang++ does for a PIE against the C and C++
    libraries, and runs the program: (status, standard output)."""
    crt = os.path.join(SYSROOT, "lib")
    status, text, errors = run(
        ["ld.lld", "-pie", "-EL", "--eh-frame-hdr", "-m", "armelf_linux_eabi",
         "-dynamic-linker", "/lib/ld-linux-armhf.so.3", "-o", prog,
         crt + "/Scrt1.o", crt + "/crti.o", GCC + "/crtbeginS.o", "-L" + GCC, "-L" + crt]
        + objects + ["-lstdc++", "-lm", "-lgcc_s", "-lgcc", "-lc", "-lgcc_s", "-lgcc",
                     GCC + "/crtendS.o", crt + "/crtn.o"])
    if status != 0:
        raise Failure("ld.lld failed: " + errors)
    status, text, errors = run(QEMU + [prog])
    return status, text


def loaded_bytes(path):
    """The sizes of the sections a program loads, added up."""
    total = 0
    for line in readelf(path, "-S").splitlines():
        m = re.search(r"\]\s+\S+\s+\S+\s+[0-9a-f]+\s+[0-9a-f]+\s+([0-9a-f]+)\s+[0-9a-f]+\s+([A-Za-z]*)\s+\d", line)
        if m and "A" in m.group(2):
            total += int(m.group(1), 16)
    return total


def defined_symbols(path):
    return [f[7] for f in (line.split() for line in readelf(path, "-s").splitlines())
            if len(f) == 8 and f[0].endswith(":") and f[6] != "UND"]


@reports
def collected_program(out, err, ctx):
    prog = os.path.join(ctx["tmp"], "prog")
    problem = program_runs(prog, 25, "area 25 sides 8\n", qemu=["qemu-arm"])
    if problem:
        return problem
    symbols = defined_symbols(prog)
    kept = [name for name in symbols if "unused" in name or "largest" in name]
    if kept:
        return "garbage kept: %r" % kept
    if symbols.count("_ZNK4ringIiLi8EE3sumEv") != 1:
        return "ring<int, 8>::sum defined %d times" % symbols.count("_ZNK4ringIiLi8EE3sumEv")
    peer = os.path.join(ctx["tmp"], "peer")
    status, text, errors = run(["ld.lld", "-static", "-e", "_start", "--gc-sections", "-o", peer]
                               + [os.path.join(ctx["fixtures"], "cxx-programs", f)
                                  for f in ("gc_start.o", "gc_shapes.o")])
    if status != 0:
        return "ld.lld failed: " + errors
    ours, theirs = loaded_bytes(prog), loaded_bytes(peer)
    if ours * 100 > theirs * 105:
        return "%d bytes loaded, ld.lld --gc-sections loads %d" % (ours, theirs)
    return None


@reports
def tally_runs(out, err, ctx):
    prog = os.path.join(ctx["tmp"], "prog")
    problem = program_runs(prog, 0, TALLY_OUTPUT)
    if problem:
        return problem
    readelf(prog, "-a")
    defined = defined_symbols(prog)
    for name in SHARED_GROUPS:
        if defined.count(name) != 1:
            return "%s defined %d times" % (name, defined.count(name))
    return None


@reports
def tally_collected(out, err, ctx):
    problem = tally_runs(out, err, ctx)
    if problem:
        return problem
    peer = os.path.join(ctx["tmp"], "peer")
    objects = [os.path.join(ctx["fixtures"], "cxx-programs", "tally_%s_gc.o" % f)
               for f in ("main", "parse", "store")]
    status, text, errors = run(["ld.lld"] + cxx_link_line(peer, objects, ["--gc-sections"]))
    if status != 0:
        return "ld.lld failed: " + errors
    ours, theirs = loaded_bytes(os.path.join(ctx["tmp"], "prog")), loaded_bytes(peer)
    if ours * 100 > theirs * 105:
        return "%d bytes loaded, ld.lld --gc-sections loads %d" % (ours, theirs)
    return None


def unwind_models(path):
    return [line.split(":", 1)[1].strip() for line in readelf(path, "-u").splitlines()
            if line.strip().startswith("Model:")]


@reports
def relocatable_index_relinks(out, err, ctx):
    part = os.path.join(ctx["tmp"], "part.o")
    result = index_relocations_match(part)
    if isinstance(result, str):
        return result
    models = unwind_models(os.path.join(ctx["tmp"], "part.o"))
    if "CantUnwind" not in models:
        return "no cantunwind entry was appended: %r" % models
    status, text = ld_lld_program(ctx, os.path.join(ctx["tmp"], "prog"),
                                  [part, os.path.join(ctx["fixtures"], "cxx-programs", "exidx_main.o")])
    if status != 0 or text != "caught bad value for 12\ntotal 20\n":
        return "relinked program: status %d, printed %r" % (status, text)
    return None


@reports
def relocatable_groups_kept_once(out, err, ctx):
    part = os.path.join(ctx["tmp"], "part.o")
    readelf(part, "-a")
    sections = [line.split("]", 1)[1].split()[0] for line in readelf(part, "-S").splitlines()
                if re.match(r"\s*\[\s*\d+\]", line)]
    defined = defined_symbols(part)
    for name in SHARED_GROUPS:
        if defined.count(name) != 1:
            return "%s defined %d times" % (name, defined.count(name))
        for prefix in (".text.", ".data.rel.ro.", ".rodata."):
            if sections.count(prefix + name) > 1:
                return "%s%s kept %d times" % (prefix, name, sections.count(prefix + name))
    status, text = ld_lld_program(ctx, os.path.join(ctx["tmp"], "prog"), [part])
    if status != 0 or text != TALLY_OUTPUT:
        return "relinked program: status %d, printed %r" % (status, text)
    return None


def comdat_groups(path):
    """The signatures of the COMDAT groups llvm-readelf -g lists."""
    return [m.group(1) for m in re.finditer(r"^COMDAT group section \[\s*\d+\] `\.group' \[([^\]]+)\]",
                                            readelf(path, "-g"), re.M)]


def section_size(path, name):
    for line in readelf(path, "-S").splitlines():
        f = line.split("]", 1)[-1].split()
        if line.lstrip().startswith("[") and f and f[0] == name:
            return int(f[4], 16)
    raise Failure("%s has no %s" % (path, name))


@reports
def relocatable_keeps_groups(out, err, ctx):
    part = os.path.join(ctx["tmp"], "part.o")
    readelf(part, "-a")
    inputs = [os.path.join(ctx["fixtures"], "cxx-programs", "tally_%s.o" % f) for f in ("parse", "store")]
    wanted = sorted(set(sum((comdat_groups(path) for path in inputs), [])))
    kept = comdat_groups(part)
    if sorted(kept) != wanted:
        return "COMDAT groups %r, the inputs hold %r" % (sorted(kept), wanted)
    # The program's third file repeats the groups: ld.lld keeps one copy.
    main = os.path.join(ctx["fixtures"], "cxx-programs", "tally_main.o")
    status, text = ld_lld_program(ctx, os.path.join(ctx["tmp"], "prog"), [part, main])
    if status != 0 or text != TALLY_OUTPUT:
        return "relinked program: status %d, printed %r" % (status, text)
    status, text = ld_lld_program(ctx, os.path.join(ctx["tmp"], "direct"), inputs + [main])
    ours, direct = (section_size(os.path.join(ctx["tmp"], p), ".text") for p in ("prog", "direct"))
    if ours > direct:
        return ".text of %d bytes, %d when ld.lld links the objects themselves" % (ours, direct)
    # Strings stay mergeable, so the later link merges them as before.
    ours, direct = (loaded_bytes(os.path.join(ctx["tmp"], p)) for p in ("prog", "direct"))
    if ours > direct:
        return "%d bytes loaded, %d when ld.lld links the objects themselves" % (ours, direct)
    return None


@reports
def emitted_index_relocations(out, err, ctx):
    prog = os.path.join(ctx["tmp"], "prog")
    problem = program_runs(prog, 12, qemu=["qemu-arm"])
    if problem:
        return problem
    models = unwind_models(prog)
    if models != ["CantUnwind", "Compact (Inline)", "CantUnwind"]:
        return "exception index %r" % models
    result = index_relocations_match(prog)
    return result if isinstance(result, str) else None


@reports
def signature_defined_once(out, err, ctx):
    """The relocatable output defines X once and keeps the group X names;
    our link of it with a program and a further COMDAT copy of X runs."""
    part = os.path.join(ctx["tmp"], "part.o")
    readelf(part, "-a")
    if defined_symbols(part).count("X") != 1:
        return "X defined %d times" % defined_symbols(part).count("X")
    if comdat_groups(part) != ["X"]:
        return "COMDAT groups %r, the group X wanted" % comdat_groups(part)
    prog = os.path.join(ctx["tmp"], "prog")
    status, _, errors = clitools.ours(ctx, "oxl-driver", ["link"] + cxx_link_line(
        prog, [os.path.join(ctx["fixtures"], "cxx-programs", f) for f in ("signature_main.o",)] +
        [part, os.path.join(ctx["fixtures"], "cxx-programs", "signature_group.o")]))
    if status != 0 or errors:
        return "linking the relocatable output failed (%d): %s" % (status, errors)
    return program_runs(prog, 0, "X = 42\n")


# X defined outright in one object and as the signature of a COMDAT group
# holding a weak X in another, in either order, with the outright one in
# .rodata or in a section named as the group's member is.
SIGNATURE_CASES = [
    {"name": "relocatable link of %s and %s: one X, the group kept" % (first, second),
     "prog": "oxl-driver",
     "args": ["link", "-r", "-o", "{tmp}/part.o", FIX + "/" + first, FIX + "/" + second],
     "check": signature_defined_once}
    for first, second in (("signature_strong.o", "signature_group.o"), ("signature_group.o", "signature_strong.o"),
                          ("signature_strong_named.o", "signature_group.o"),
                          ("signature_group.o", "signature_strong_named.o"))
]

# Every member of the cross C++ library, unpacked under the test's own
# directory, numbered so that members of the same name stay apart.
STDCXX_ARCHIVE = GCC + "/libstdc++.a"


def archive_members(path):
    """(name, bytes) of each member of the ar archive PATH, in order; the
    names of a GNU long-name table are resolved."""
    data = open(path, "rb").read()
    if not data.startswith(b"!<arch>\n"):
        raise ValueError("%s is no archive" % path)
    at, names, members = 8, b"", []
    while at + 60 <= len(data):
        header = data[at:at + 60]
        name, size = header[:16].decode().rstrip(), int(header[48:58].decode())
        body = data[at + 60:at + 60 + size]
        at += 60 + size + (size & 1)
        if name == "//":
            names = body
        elif name in ("/", "/SYM64/"):
            continue
        else:
            if name.startswith("/"):
                start = int(name[1:])
                name = names[start:names.index(b"\n", start)].decode()
            members.append((name.rstrip("/"), body))
    return members


def unpack_stdcxx(tmp):
    os.makedirs(os.path.join(tmp, "members"))
    for i, (name, body) in enumerate(archive_members(STDCXX_ARCHIVE)):
        with open(os.path.join(tmp, "members", "%03d_%s" % (i, name)), "wb") as f:
            f.write(body)


STDCXX_MEMBERS = (["{tmp}/members/%03d_%s" % (i, name) for i, (name, _) in enumerate(archive_members(STDCXX_ARCHIVE))]
                  if os.path.exists(STDCXX_ARCHIVE) else [])


@reports
def stdcxx_relinks(out, err, ctx):
    """The relocatable output of the whole C++ library takes the library's
    place in a static link of the tally program, which runs."""
    part = os.path.join(ctx["tmp"], "stdcxx.o")
    readelf(part, "-h")
    crt = SYSROOT + "/lib"
    prog = os.path.join(ctx["tmp"], "prog")
    status, _, errors = clitools.ours(ctx, "oxl-driver", [
        "link", "-static", "-EL", "-X", "--eh-frame-hdr", "-m", "armelf_linux_eabi", "-o", prog,
        crt + "/crt1.o", crt + "/crti.o", GCC + "/crtbeginT.o", "-L" + GCC, "-L" + crt] +
        [os.path.join(ctx["fixtures"], "cxx-programs", "tally_%s.o" % f) for f in ("main", "parse", "store")] +
        [part, "-lm", "--start-group", "-lgcc", "-lgcc_eh", "-lc", "--end-group", GCC + "/crtend.o", crt + "/crtn.o"])
    if status != 0 or errors:
        return "linking the relocatable C++ library failed (%d): %s" % (status, errors)
    return program_runs(prog, 0, TALLY_OUTPUT)


CASES = [
    {"name": "relocatable link of every member of the C++ library; a program links against it and runs",
     "prog": "oxl-driver", "setup": unpack_stdcxx,
     "args": ["link", "-r", "-o", "{tmp}/stdcxx.o"] + STDCXX_MEMBERS,
     "check": stdcxx_relinks},
    {"name": "a C++ program of three files against the C++ library runs as ld.lld's link does",
     "prog": "oxl-driver",
     "args": ["link"] + cxx_link_line("{tmp}/prog", TALLY),
     "check": tally_runs},
    {"name": "the same program with --gc-sections runs and is as small as ld.lld makes it",
     "prog": "oxl-driver",
     "args": ["link"] + cxx_link_line("{tmp}/prog", [FIX + "/tally_%s_gc.o" % f for f in ("main", "parse", "store")],
                                      ["--gc-sections"]),
     "check": tally_collected},
    {"name": "--gc-sections on a freestanding C++ program: as small as ld.lld makes it, and runs",
     "prog": "oxl-driver",
     "args": ["link", "-static", "-e", "_start", "--gc-sections", "-o", "{tmp}/prog",
              FIX + "/gc_start.o", FIX + "/gc_shapes.o"],
     "check": collected_program},
    {"name": "relocatable link of a C++ program keeps each COMDAT group once; ld.lld relinks it",
     "prog": "oxl-driver",
     "args": ["link", "-r", "-o", "{tmp}/part.o"] + TALLY,
     "check": relocatable_groups_kept_once},
    {"name": "relocatable link keeps COMDAT groups; ld.lld drops their repeats in another object",
     "prog": "oxl-driver",
     "args": ["link", "-r", "-o", "{tmp}/part.o", FIX + "/tally_parse.o", FIX + "/tally_store.o"],
     "check": relocatable_keeps_groups},
    {"name": "relocatable link: an appended cantunwind entry gets its relocation; ld.lld relinks",
     "prog": "oxl-driver",
     "args": ["link", "-r", "-o", "{tmp}/part.o", FIX + "/exidx_through.o", FIX + "/exidx_thrower.o"],
     "check": relocatable_index_relinks},
    {"name": "--emit-relocs: dropped index entries lose their relocations",
     "prog": "oxl-driver",
     "args": ["link", "-static", "-e", "_start", "--emit-relocs", "-o", "{tmp}/prog", FIX + "/exidx_emit.o"],
     "check": emitted_index_relocations},
]

CASES += SIGNATURE_CASES
