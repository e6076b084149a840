"""Object files cut short at many lengths: `size -A`, `strings -d` and
`srcfind` must end every cut with a message of their own and a normal exit
status, never a signal or a sanitizer report.

Every ELF fixture is cut at every length when it is small, otherwise at
CUTS evenly spread lengths. A representative set (SAMPLES) is checked
closely: which cuts are still objects, and the exact messages. The other
fixtures, many of them damaged on purpose, are checked for what holds of
any file: a normal exit status and only the program's own messages.

TRUNCATION_SET=samples keeps to the representative set and
TRUNCATION_CUTS changes CUTS: the sanitizer build, where every process
start is costly, runs a smaller sweep that way. Whether a cut is still an object follows from the
ELF layout: the file header, the program header table and the section
header table must all be there in full (a cut file whose tables end past
its end is not an object of that format). `size` and `strings` take all the
cuts of one fixture in one run, longest first; `srcfind` takes one file per
run.
"""
import os
import re
import struct

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")
CUTS = int(os.environ.get("TRUNCATION_CUTS", "200"))
SRCFIND_CUTS = 12

# A representative set: notes and property notes, ARM attributes and
# relocations, versioned dynamic symbols with and without section headers,
# an executable with DWARF, compressed debug sections, a core file, a
# big-endian object.
SAMPLES = [
    "elf/notes.o",
    "arm/armv7a-none-eabi.o",
    "elf/liba_gnu.so",
    "elf/liba_gnu_nosec.so",
    "srcfind/arm.elf",
    "elf/i386_zlib.o",
    "corefile/linux-arm.core",
    "size/sz_be.o",
]


def cut_lengths(size):
    if size <= CUTS:
        return list(range(1, size))
    return sorted({1 + (size - 2) * k // (CUTS - 1) for k in range(CUTS)})


def elf_layout(data):
    """(object kind, bytes the header tables need): kind is "object" or
    "core". A core file's notes are read in full when it is recognised, so
    its note segments count as tables too."""
    big = data[5] == 2
    wide = data[4] == 2
    end = ">" if big else "<"
    if wide:
        e_type, = struct.unpack_from(end + "H", data, 16)
        phoff, shoff = struct.unpack_from(end + "QQ", data, 32)
        phentsize, phnum, shentsize, shnum = struct.unpack_from(end + "HHHH", data, 54)
        header = 64
    else:
        e_type, = struct.unpack_from(end + "H", data, 16)
        phoff, shoff = struct.unpack_from(end + "II", data, 28)
        phentsize, phnum, shentsize, shnum = struct.unpack_from(end + "HHHH", data, 42)
        header = 52
    need = header
    if phnum:
        need = max(need, phoff + phnum * phentsize)
    if shnum:
        need = max(need, shoff + shnum * shentsize)
    if e_type == 4:
        for i in range(phnum):
            at = phoff + i * phentsize
            if wide:
                p_type, _, p_offset, _, _, p_filesz = struct.unpack_from(end + "IIQQQQ", data, at)
            else:
                p_type, p_offset, _, _, p_filesz = struct.unpack_from(end + "IIIII", data, at)
            if p_type == 4:
                need = max(need, p_offset + p_filesz)
    return ("core" if e_type == 4 else "object"), need


def writer(data, lengths, name_of):
    def setup(tmp):
        for n in lengths:
            with open(os.path.join(tmp, name_of(n)), "wb") as f:
                f.write(data[:n])
    return setup


def cut_name(n):
    return "cut-%06d" % n


CUT_RE = re.compile(r"cut-(\d{6})")


def size_check(lengths, need):
    """Every cut either has its table (when it is whole enough) or the
    not-recognized message; no other message appears."""
    allowed = [re.compile(r"^size: \S*cut-\d{6}: file format not recognized$"),
               re.compile(r"^size: warning: \S*cut-\d{6} has a segment extending past end of file$")]

    def check(out, err):
        refused = set()
        for line in err.decode("utf-8", "replace").splitlines():
            if not any(a.match(line) for a in allowed):
                return "unexpected message %r" % line
            if line.endswith("not recognized"):
                refused.add(int(CUT_RE.search(line).group(1)))
        tables = {int(m.group(1)) for m in re.finditer(rb"cut-(\d{6})  :\n", out)}
        for n in lengths:
            whole = n >= need
            if whole and n not in tables:
                return "cut at %d: no table" % n
            if not whole and n not in refused:
                return "cut at %d: not refused" % n
            if n in tables and n in refused:
                return "cut at %d: both a table and a refusal" % n
        return None
    return check


def strings_check(lengths):
    allowed = re.compile(r"^strings: \S*cut-\d{6}: Reading section \S+ failed: .+$")

    def check(out, err):
        for line in err.decode("utf-8", "replace").splitlines():
            if not allowed.match(line):
                return "unexpected message %r" % line
        for line in out.splitlines():
            if not CUT_RE.search(line.split(b":", 1)[0].decode("utf-8", "replace")):
                return "output line without its file name: %r" % line[:200]
        return None
    return check


def srcfind_check(out, err):
    for line in err.decode("utf-8", "replace").splitlines():
        if not re.match(r"^srcfind: (warning: )?\S*cut-\d{6}[: ]", line):
            return "unexpected message %r" % line
    return None


def cases_for(rel):
    with open(os.path.join(FIXTURES, rel), "rb") as f:
        data = f.read()
    kind, need = elf_layout(data)
    lengths = cut_lengths(len(data))
    longest_first = sorted(lengths, reverse=True)
    paths = ["{tmp}/" + cut_name(n) for n in longest_first]
    out = [
        # The last operand, one byte long, is refused, and a refusal is
        # status 3.
        {"name": "size -A, cuts of " + rel, "prog": "size", "args": ["-A"] + paths,
         "setup": writer(data, lengths, cut_name), "status": 3, "stderr_any": True,
         "check": size_check(lengths, need), "timeout": 300},
        {"name": "strings -d, cuts of " + rel, "prog": "strings", "args": ["-d", "-f"] + paths,
         "setup": writer(data, lengths, cut_name), "status": 0, "stderr_any": True,
         "check": strings_check(lengths), "timeout": 300},
    ]
    for n in lengths:
        recognised = kind == "object" and n >= need
        case = {"name": "srcfind, %s cut at %d" % (rel, n), "prog": "srcfind",
                "args": ["-e", "{tmp}/" + cut_name(n), "0x0"],
                "setup": writer(data, [n], cut_name), "status": 0 if recognised else 1}
        if recognised:
            case["stdout"] = "??:0\n"
            case["stderr_any"] = True
            case["check"] = srcfind_check
        else:
            case["stdout"] = ""
            case["stderr"] = "srcfind: {tmp}/%s: file format not recognized\n" % cut_name(n)
        out.append(case)
    return out


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def other_fixtures():
    found = []
    for root, _, files in os.walk(FIXTURES):
        for name in files:
            path = os.path.join(root, name)
            rel = os.path.relpath(path, FIXTURES)
            if rel not in SAMPLES and os.path.getsize(path) > 1 and is_elf(path):
                found.append(rel)
    return sorted(found)


def own_messages(prog):
    """Any cut: every message is the program's own."""
    def check(out, err):
        for line in err.decode("utf-8", "replace").splitlines():
            if not line.startswith(prog + ": ") and line:
                return "unexpected message %r" % line
        return None
    return check


def loose_cases_for(rel):
    with open(os.path.join(FIXTURES, rel), "rb") as f:
        data = f.read()
    lengths = cut_lengths(len(data))
    paths = ["{tmp}/" + cut_name(n) for n in sorted(lengths, reverse=True)]
    # Statuses: 0 to 3 for size and strings, 0 or 1 for srcfind; a signal
    # is negative and never among them.
    out = [
        {"name": "size -A, cuts of " + rel, "prog": "size", "args": ["-A"] + paths,
         "setup": writer(data, lengths, cut_name), "status": (0, 1, 2, 3), "stderr_any": True,
         "check": own_messages("size"), "timeout": 300},
        {"name": "strings -d, cuts of " + rel, "prog": "strings", "args": ["-d", "-f"] + paths,
         "setup": writer(data, lengths, cut_name), "status": (0, 1), "stderr_any": True,
         "check": own_messages("strings"), "timeout": 300},
    ]
    # srcfind reads one file a run: a few cuts of each of these fixtures
    # (the samples above have them all).
    for n in sorted(set(lengths[:: max(1, len(lengths) // SRCFIND_CUTS)])):
        out.append({"name": "srcfind, %s cut at %d" % (rel, n), "prog": "srcfind",
                    "args": ["-e", "{tmp}/" + cut_name(n), "0x0"],
                    "setup": writer(data, [n], cut_name), "status": (0, 1), "stderr_any": True,
                    "check": own_messages("srcfind")})
    return out


CASES = [
    # An empty file is no object and not worth a message.
    {"name": "size, empty file", "prog": "size", "args": ["-A", "{tmp}/empty"],
     "setup": writer(b"", [0], lambda n: "empty"), "status": 1, "stdout": "", "stderr": ""},
    {"name": "strings -d, empty file", "prog": "strings", "args": ["-d", "{tmp}/empty"],
     "setup": writer(b"", [0], lambda n: "empty"), "status": 0, "stdout": "", "stderr": ""},
    {"name": "srcfind, empty file", "prog": "srcfind", "args": ["-e", "{tmp}/empty", "0x0"],
     "setup": writer(b"", [0], lambda n: "empty"), "status": 1, "stdout": "", "stderr": ""},
]
for sample in SAMPLES:
    CASES += cases_for(sample)
if os.environ.get("TRUNCATION_SET") != "samples":
    for other in other_fixtures():
        CASES += loose_cases_for(other)
