"""oxl-driver copy: objects, programs and shared objects copied through the
library; a copy of a copy is the same file, and bad input leaves nothing.
Copied objects are also judged by what other tools make of them: llvm-readelf
reads them without a word, and ld.lld links them into programs that run under
qemu-arm as the programs linked from the originals do.  --strip-all keeps the
symbols that relocations and section groups name.
"""
import os
import shutil
import struct

from clitools import QEMU, SYSROOT, no_output, ours, program_runs, readelf, readelf_clean, run

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "copy")


def copy_again_identical(tmp, bins, first):
    second = os.path.join(tmp, "second")
    status, _, errors = run([bins["oxl-driver"], "copy", first, second])
    if status != 0:
        return "copy of the copy failed: %s" % errors
    if open(first, "rb").read() != open(second, "rb").read():
        return "a copy of the copy differs from the copy"
    return None


def link_and_run(tmp, obj, cxx, out_name, more=()):
    """Links one object (and the objects MORE) into a dynamic armhf program
    with ld.lld and runs it; returns (error, (stdout, status))."""
    gcc_root = "/usr/lib/gcc-cross/arm-linux-gnueabihf"
    gcc = os.path.join(gcc_root, sorted(os.listdir(gcc_root))[-1])
    exe = os.path.join(tmp, out_name)
    libs = ["-lstdc++", "-lm", "-lgcc_s"] if cxx else []
    argv = (["ld.lld", "-o", exe, "-dynamic-linker", "/lib/ld-linux-armhf.so.3", "-m", "armelf_linux_eabi",
             os.path.join(SYSROOT, "lib", "crt1.o"), os.path.join(SYSROOT, "lib", "crti.o"),
             os.path.join(gcc, "crtbegin.o"), "-L" + gcc, "-L" + os.path.join(SYSROOT, "lib"), obj]
            + list(more) + libs + ["-lc", "-lgcc", os.path.join(gcc, "crtend.o"), os.path.join(SYSROOT, "lib", "crtn.o")])
    status, _, errors = run(argv)
    if status != 0:
        return "ld.lld failed on %s: %s" % (obj, errors[:2000]), None
    status, text, _ = run(QEMU + [exe])
    return None, (text, status)


def object_check(name, cxx):
    def check(out, err, run_dir):
        tmp = run_dir["tmp"]
        copy = os.path.join(tmp, "out")
        problem = copy_again_identical(tmp, run_dir["bins"], copy) or readelf_clean(copy)[1]
        if problem:
            return problem
        err_want, want = link_and_run(tmp, os.path.join(FIXTURES, name), cxx, "from-original")
        err_got, got = link_and_run(tmp, copy, cxx, "from-copy")
        if err_want or err_got:
            return err_want or err_got
        if want != got:
            return "the program linked from the copy gave %r, from the original %r" % (got, want)
        return None
    return check


CASES = []

# Objects, groups of C++ inline functions among them, linked after copying.
# shapes-arm.o lists its groups among the other sections, which a copy
# numbers first: its copy of a copy is the same file all the same.
for name, cxx in [("hello-arm.o", False), ("hello-thumb.o", False), ("hello-pic.o", False),
                  ("shapes-arm.o", True), ("shapes-thumb.o", True)]:
    CASES.append({
        "name": "copy and link " + name,
        "prog": "oxl-driver",
        "args": ["copy", "{fixtures}/copy/" + name, "{tmp}/out"],
        "stdout": "",
        "check": object_check(name, cxx),
        "timeout": 120,
    })

def stripped_group_kept(out, err, run_dir):
    """--strip-all of an object whose COMDAT group no relocation names keeps
    the group and the symbol that names it, and ld.lld links the copy into a
    program that calls the function and runs."""
    copy = os.path.join(run_dir["tmp"], "out")
    text, problem = readelf_clean(copy)
    if problem:
        return problem
    if "COMDAT group section [    1] `.group' [_Z5twiceIiET_S0_] contains 3 sections:" not in text:
        return "the group twice<int> is not kept whole:\n" + text
    problem, ran = link_and_run(run_dir["tmp"], os.path.join(FIXTURES, "twice_main.o"), True, "prog", [copy])
    if problem:
        return problem
    if ran != ("twice 21 = 42\n", 0):
        return "the program printed %r with status %d" % ran
    return None


CASES.append({
    "name": "copy --strip-all keeps a COMDAT group's signature symbol",
    "prog": "oxl-driver",
    "args": ["copy", "--strip-all", "{fixtures}/copy/twice.o", "{tmp}/out"],
    "stdout": "",
    "stderr": "",
    "check": stripped_group_kept,
})


def elf32_sections(path):
    """name -> (sh_type, sh_flags, sh_addr, contents) of an ELF32
    little-endian file's sections."""
    data = open(path, "rb").read()
    shoff, = struct.unpack_from("<I", data, 32)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 46)
    headers = [struct.unpack_from("<10I", data, shoff + i * shentsize) for i in range(shnum)]
    names = headers[shstrndx]
    out = {}
    for h in headers[1:]:
        name = data[names[4] + h[0]:data.index(b"\0", names[4] + h[0])].decode()
        body = b"" if h[1] == 8 else data[h[4]:h[4] + h[5]]
        out[name] = (h[1], h[2], h[3], body)
    return out


def segments_text(path):
    """llvm-readelf's program headers and section-to-segment map, without
    the line of sections that are in no segment."""
    _, text, _ = run(["llvm-readelf", "-l", "--wide", path])
    return "\n".join(l for l in text.splitlines() if not l.strip().startswith("None"))


def same_segments_and_loaded_contents(original, copy):
    want, got = segments_text(original), segments_text(copy)
    if want != got:
        return "program headers differ:\n--- original\n%s\n--- copy\n%s" % (want, got)
    a, b = elf32_sections(original), elf32_sections(copy)
    for name, (stype, flags, addr, body) in a.items():
        if not flags & 2:  # SHF_ALLOC
            continue
        if name not in b:
            return "the copy has no %s" % name
        if b[name] != (stype, flags, addr, body):
            return "%s differs in the copy" % name
    return None


def program_check(name, runs=None):
    """A copied program or library: a copy of the copy is the same file, the
    program headers and every loaded section are the original's, and the
    copy runs as the original does (runs: program to start beside the copy,
    or None for the copy itself; its expected output and status)."""
    def check(out, err, run_dir):
        tmp = run_dir["tmp"]
        copy = os.path.join(tmp, name)
        problem = (copy_again_identical(tmp, run_dir["bins"], copy)
                   or same_segments_and_loaded_contents(os.path.join(FIXTURES, name), copy)
                   or readelf_clean(copy)[1])
        if problem or runs is None:
            return problem
        starter, want_out, want_status = runs
        if starter is None:
            program = copy
        else:
            program = os.path.join(tmp, starter)
            shutil.copy(os.path.join(FIXTURES, starter), program)
        os.chmod(copy, 0o755)
        return program_runs(program, want_status, want_out)
    return check


# Programs and a shared library linked by ld.lld: ARM and Thumb, PIE and
# not, static and dynamic, with .ARM.exidx, TLS, RELRO and notes.  The
# library's copy is run through a program whose main is the library's.
for name, runs in [("hello-dyn", (None, "hello 23 1 5\n", 0)),
                   ("hello-pie", (None, "hello 23 1 5\n", 0)),
                   ("shapes-dyn", None),
                   ("tiny-static", (None, "static hello\n", 0)),
                   ("libhello.so", ("usehello", "hello 23 1 5\n", 0))]:
    CASES.append({
        "name": "copy " + name,
        "prog": "oxl-driver",
        "args": ["copy", "{fixtures}/copy/" + name, "{tmp}/" + name],
        "stdout": "",
        "check": program_check(name, runs),
        "timeout": 120,
    })

def elf32_segments(path):
    """(p_type, p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_flags) of
    each program header of an ELF32 little-endian file."""
    data = open(path, "rb").read()
    phoff, = struct.unpack_from("<I", data, 28)
    phentsize, phnum = struct.unpack_from("<HH", data, 42)
    return [struct.unpack_from("<8I", data, phoff + i * phentsize)[:7] for i in range(phnum)]


def rebuilt_check(name):
    """A program copied into another vector has its segments rebuilt around
    its sections: the same segments at the same places, less PT_GNU_RELRO
    (only a link knows its extent), and a table one header shorter."""
    def check(out, err, run_dir):
        copy = os.path.join(run_dir["tmp"], "out")
        want = [p for p in elf32_segments(os.path.join(FIXTURES, name)) if p[0] != 0x6474e552]
        table = 32 * len(want)
        want = [p[:4] + (table, table) + p[6:] if p[0] == 6 else p for p in want]
        got = elf32_segments(copy)
        if got != want:
            return "rebuilt segments:\n%s\nwanted:\n%s" % ("\n".join(map(str, got)), "\n".join(map(str, want)))
        return readelf_clean(copy)[1]
    return check


CASES.append({
    "name": "copy hello-dyn into elf32-little rebuilds its segments",
    "prog": "oxl-driver",
    "args": ["copy", "--output-target=elf32-little", "{fixtures}/copy/hello-dyn", "{tmp}/out"],
    "stdout": "",
    "check": rebuilt_check("hello-dyn"),
})


def core_check(name):
    """A copied core file, and a copy of that copy, read back as the
    original: the same sections with the same sizes and addresses, the same
    command line through our size, and the same notes through llvm-readelf.
    (A copy of a copy is not the same file: a core's note segment is
    written with alignment 1, which the next copy reads as its note
    section's alignment.)"""
    def check(out, err, run_dir):
        tmp = run_dir["tmp"]
        original = os.path.join(FIXTURES, "..", "corefile", name)
        copy = os.path.join(tmp, "out")
        second = os.path.join(tmp, "second")
        status, _, errors = ours(run_dir, "oxl-driver", ["copy", copy, second])
        if status != 0:
            return "copy of the copy failed: %s" % errors
        def figures(path):
            status, text, _ = ours(run_dir, "size", ["-A", path])
            return status, text.split("\n", 1)[1]
        def notes(path):
            status, text, _ = run(["llvm-readelf", "-n", path])
            return status, [l for l in text.splitlines() if "file offset" not in l]
        for made in [copy, second]:
            if figures(original) != figures(made):
                return "size -A of %s:\n%s" % (made, figures(made)[1])
            if notes(original) != notes(made):
                return "the notes of %s differ:\n%s" % (made, "\n".join(notes(made)[1]))
        return None
    return check


for name in ["linux-arm.core", "freebsd.core"]:
    CASES.append({
        "name": "copy core file " + name,
        "prog": "oxl-driver",
        "args": ["copy", "{fixtures}/corefile/" + name, "{tmp}/out"],
        "stdout": "",
        "check": core_check(name),
    })

# An object of a machine no back end here knows, read by the generic ELF
# vector, whose .text has a second RELA section (.srel.text) besides its
# own: the copy writes it back as a RELA section for .text, its symbols
# numbered as the copy numbers them.
SECONDARY = "{fixtures}/elf/secondary_relocs.o"
SECONDARY_RELOCS = [
    "00000004  00000{b}00 Unknown                00000004   b + 8",
    "00000008  00000{text}00 Unknown                00000000   .text + c",
    "0000000c  00000{text}00 Unknown                00000000   .text + 0",
    "00000000  00000000 Unknown                           10",
]


def secondary_check(b, text_symbol):
    """The copy's .srel.text: a RELA section linked to .symtab, applying to
    .text, whose relocations name b and .text at symbol numbers B and
    TEXT_SYMBOL, and no symbol (index 0) where the input names none;
    llvm-readelf reads the copy without a word, and a copy of it is the
    same file."""
    def check(out, err, run_dir):
        tmp = run_dir["tmp"]
        copy = os.path.join(tmp, "out")
        sections = elf32_sections(copy)
        names = list(sections)
        stype, _, _, _ = sections[".srel.text"]
        if stype != 4:
            return ".srel.text has type %#x" % stype
        shown, problem = readelf(copy, "-S", "-r", "-W")
        if problem:
            return problem
        header = [l for l in shown.splitlines() if " .srel.text " in l][0].split()
        want_link, want_info = names.index(".symtab") + 1, names.index(".text") + 1
        if header[-3:-1] != [str(want_link), str(want_info)]:
            return "sh_link and sh_info of .srel.text: %s" % header
        block = shown.split("Relocation section '.srel.text'")[1].splitlines()[2:2 + len(SECONDARY_RELOCS)]
        want = [l.format(b=b, text=text_symbol) for l in SECONDARY_RELOCS]
        if [l.strip() for l in block] != want:
            return "relocations of .srel.text:\n%s" % "\n".join(block)
        return readelf_clean(copy)[1] or copy_again_identical(tmp, run_dir["bins"], copy)
    return check


CASES += [
    {
        "name": "copy: a secondary relocation section",
        "prog": "oxl-driver",
        "args": ["copy", SECONDARY, "{tmp}/out"],
        "stdout": "",
        "stderr": "",
        "check": secondary_check(4, 2),
    },
    {
        "name": "copy: a secondary relocation section renumbered without debug symbols",
        "prog": "oxl-driver",
        "args": ["copy", "--strip-debug", SECONDARY, "{tmp}/out"],
        "stdout": "",
        "stderr": "",
        "check": secondary_check(3, 1),
    },
    {
        "name": "copy: a secondary relocation's symbol stripped from the copy",
        "prog": "oxl-driver",
        "args": ["copy", "--strip-all", SECONDARY, "{tmp}/out"],
        "stderr": "oxl-driver: {tmp}/out: symbol `b' required but not present\n"
                  "oxl-driver: {tmp}/out(.srel.text): error: secondary reloc 0 references a missing symbol\n"
                  "oxl-driver: {tmp}/out: symbol `.text' required but not present\n"
                  "oxl-driver: {tmp}/out(.srel.text): error: secondary reloc 1 references a missing symbol\n"
                  "oxl-driver: {tmp}/out: bad value\n",
        "status": 1,
        "check": no_output(),
    },
    {
        "name": "copy: secondary relocations into another vector",
        "prog": "oxl-driver",
        "args": ["copy", "--output-target=elf32-big", SECONDARY, "{tmp}/out"],
        "stderr": "".join("oxl-driver: {tmp}/out: UNKNOWN unsupported\n"
                          "oxl-driver: {tmp}/out(.srel.text): error: secondary reloc %d references a deleted symbol\n"
                          % i for i in range(3)) + "oxl-driver: {tmp}/out: bad value\n",
        "status": 1,
        "check": no_output(),
    },
    {
        "name": "copy: a secondary relocation section and no symbol table",
        "prog": "oxl-driver",
        "args": ["copy", "{fixtures}/elf/secondary_relocs_nosyms.o", "{tmp}/out"],
        "stderr": "oxl-driver: {tmp}/out(.srel.text): link section cannot be set because the output file does not "
                  "have a symbol table\n"
                  "oxl-driver: {fixtures}/elf/secondary_relocs_nosyms.o: bad value\n",
        "status": 1,
        "check": no_output(),
    },
]

CASES += [
    {
        "name": "copy: a damaged object is refused and leaves no output",
        "prog": "oxl-driver",
        "args": ["copy", "{fixtures}/copy/damaged.o", "{tmp}/out.o"],
        "stderr_contains": ["oxl-driver: {fixtures}/copy/damaged.o: "],
        "status": 1,
        "check": no_output("out.o"),
    },
    {
        "name": "copy: a missing input",
        "prog": "oxl-driver",
        "args": ["copy", "{tmp}/none.o", "{tmp}/out.o"],
        "stderr": "oxl-driver: {tmp}/none.o: No such file or directory\n",
        "status": 1,
        "check": no_output("out.o"),
    },
    {
        "name": "copy: one operand is a usage error",
        "prog": "oxl-driver",
        "args": ["copy", "{fixtures}/copy/hello-arm.o"],
        "stderr": "oxl-driver: usage: oxl-driver copy [--output-target=NAME] [--strip-debug] [--strip-all] IN OUT\n",
        "status": 1,
    },
    {
        "name": "copy: an unknown option is a usage error",
        "prog": "oxl-driver",
        "args": ["copy", "--strip-everything", "{fixtures}/copy/hello-arm.o", "{tmp}/out.o"],
        "stderr": "oxl-driver: copy: unknown option '--strip-everything'\n"
                  "oxl-driver: usage: oxl-driver copy [--output-target=NAME] [--strip-debug] [--strip-all] IN OUT\n",
        "status": 1,
        "check": no_output("out.o"),
    },
    {
        "name": "copy: an unknown output target",
        "prog": "oxl-driver",
        "args": ["copy", "--output-target=elf99-nothing", "{fixtures}/copy/hello-arm.o", "{tmp}/out.o"],
        "stderr": "oxl-driver: {tmp}/out.o: invalid oxl target\n",
        "status": 1,
        "check": no_output("out.o"),
    },
]
