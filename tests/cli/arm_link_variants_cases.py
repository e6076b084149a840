"""oxl-driver link of the FDPIC and VxWorks variants, whose outputs nothing
here can run: the words of their PLT entries, GOT slots, function
descriptors, .rofixup lists, unloaded PLT relocations and dynamic tags are
read back with llvm-readelf and compared with the layouts those systems'
loaders expect.  Inputs are in tests/fixtures/arm-variants
(make_fixtures.py); the links run in that directory.

fdpic.o: caller (at .text+0) calls ext_fn through the PLT; its literals at
+0x20, +0x24 and +0x28 are R_ARM_GOTFUNCDESC ext_fn, R_ARM_GOTOFFFUNCDESC
local_fn and R_ARM_GOT32 ext_data; .data holds R_ARM_FUNCDESC ext_fn and
local_fn.  fdpic_static.o: _start's literals at +0x10 and +0x14 are
R_ARM_GOTFUNCDESC gfn and R_ARM_GOT32 gdata, .data holds 7 and
R_ARM_FUNCDESC gfn, all defined there.  fdpic_preemptible.o:
R_ARM_GOTOFFFUNCDESC against gfn, which a shared library would export.
fdpic_thumb.o calls ext_fn from ARMv7-M Thumb code.  vxworks.o: caller calls
ext_fn, ext_other, ext_fn; .data holds the addresses of ext_data,
__GOTT_BASE__ and __GOTT_INDEX__; it has a .tls_data and a .tls_vars
section.  vxworks_ifunc.o: _start calls pick, an indirect function whose
resolver is resolve.  libext.so defines the ext_ symbols."""

import os
import re

from clitools import no_output, run

DIR = "{fixtures}/arm-variants"

DT_PLTRELSZ, DT_PLTGOT, DT_PLTREL, DT_TEXTREL, DT_JMPREL = 2, 3, 20, 22, 23

R_ARM_ABS32 = 2
R_ARM_COPY = 20
R_ARM_GLOB_DAT = 21
R_ARM_JUMP_SLOT = 22
R_ARM_RELATIVE = 23
R_ARM_FUNCDESC = 163
R_ARM_FUNCDESC_VALUE = 164


class Image:
    """What llvm-readelf shows of a linked output: section headers,
    relocations, dynamic tags, symbols and the words of the loaded
    sections."""

    def __init__(self, path):
        status, text, errors = run(["llvm-readelf", "-h", "-S", "-r", "-d", "-s", "--dyn-syms", path])
        self.problem = None if status == 0 and not errors else "llvm-readelf: %s" % errors
        self.osabi = int(re.search(r"Magic:\s+(?:[0-9a-f]{2} ){7}([0-9a-f]{2})", text).group(1), 16)
        self.sections = {}
        for m in re.finditer(r"^\s*\[\s*(\d+)\] (\S+)\s+(\S+)\s+([0-9a-f]{8}) [0-9a-f]{6} ([0-9a-f]{6}) "
                             r"[0-9a-f]{2} (.*)$", text, re.M):
            rest = m.group(6).split()
            flags = rest.pop(0) if len(rest) == 4 else ""
            self.sections[m.group(2)] = {
                "index": int(m.group(1)), "type": m.group(3), "addr": int(m.group(4), 16),
                "size": int(m.group(5), 16), "flags": flags, "link": int(rest[0]), "info": int(rest[1])}
        # {section name: [(offset, type, symbol name, addend or None)]}
        self.relocs = {}
        for block in re.split(r"^Relocation section ", text, flags=re.M)[1:]:
            name = re.match(r"'([^']+)'", block).group(1)
            rows = []
            for m in re.finditer(r"^([0-9a-f]{8}) +([0-9a-f]{8}) \S+ *(?:[0-9a-f]{8} +)?(.*)$",
                                 block.split("\n\n")[0], re.M):
                symbol, addend = m.group(3).strip(), None
                if self.sections[name]["type"] == "RELA":
                    # "symbol + addend", "symbol - addend", or the addend alone
                    parts = re.match(r"^(?:(.*?) ([+-]) )?([0-9a-f]+)$", symbol)
                    symbol = parts.group(1) or ""
                    addend = int(parts.group(3), 16) * (-1 if parts.group(2) == "-" else 1)
                rows.append((int(m.group(1), 16), int(m.group(2), 16) & 0xff, symbol, addend))
            self.relocs[name] = rows
        # {tag number: value}: numbers, or the word llvm-readelf shows (PLTREL)
        self.tags = {}
        for m in re.finditer(r"^\s*0x([0-9a-f]{8}) \([^)]*\)\s+(\S+)", text, re.M):
            value = m.group(2)
            self.tags[int(m.group(1), 16)] = (int(value, 16) if value.startswith("0x")
                                               else int(value) if value.isdigit() else value)
        # {table: [(value, type, bind, ndx, name)]}
        self.symbols = {}
        for block in re.split(r"^Symbol table ", text, flags=re.M)[1:]:
            name = re.match(r"'([^']+)'", block).group(1)
            self.symbols[name] = [
                (int(m.group(1), 16), m.group(2), m.group(3), m.group(4), m.group(5))
                for m in re.finditer(r"^\s*\d+: ([0-9a-f]{8})\s+\d+ (\w+)\s+(\w+)\s+\w+\s+(\w+) ?(.*)$",
                                     block, re.M)]
        self.words = {}
        loaded = [n for n, s in self.sections.items() if "A" in s["flags"] and s["type"] != "NOBITS"]
        status, text, errors = run(["llvm-readelf"] + ["-x" + n for n in loaded] + [path])
        if status != 0 or errors:
            self.problem = "llvm-readelf -x: %s" % errors
        for m in re.finditer(r"^0x([0-9a-f]{8}) ((?:[0-9a-f]{2,8} ?){1,4})", text, re.M):
            at = int(m.group(1), 16)
            for word in m.group(2).split():
                if len(word) == 8:
                    self.words[at] = int.from_bytes(bytes.fromhex(word), "little")
                at += len(word) // 2

    def addr(self, section):
        return self.sections[section]["addr"]

    def symbol(self, name, table=".symtab"):
        return next(s[0] for s in self.symbols[table] if s[4] == name)

    def run_of(self, at, count):
        return [self.words.get(at + 4 * i) for i in range(count)]

    def branch_target(self, at):
        """Where the BL at AT goes."""
        imm = self.words[at] & 0xffffff
        return at + 8 + ((imm - (1 << 24) if imm & 0x800000 else imm) << 2)

    def thumb_branch_target(self, at):
        """Where the Thumb-2 BL at AT (word-aligned here) goes."""
        first, second = self.words[at] & 0xffff, self.words[at] >> 16
        s = first >> 10 & 1
        i1, i2 = 1 ^ (second >> 13 & 1) ^ s, 1 ^ (second >> 11 & 1) ^ s
        offset = s << 24 | i1 << 23 | i2 << 22 | (first & 0x3ff) << 12 | (second & 0x7ff) << 1
        return at + 4 + (offset - (1 << 25) if s else offset)


def expect(what, got, want):
    if got != want:
        raise AssertionError("%s: %s, expected %s" % (what, fmt(got), fmt(want)))


def fmt(v):
    if isinstance(v, int):
        return hex(v)
    if isinstance(v, (list, tuple)):
        return "[" + ", ".join(fmt(x) for x in v) + "]"
    return repr(v)


def checked(body):
    def check(out, err, ctx):
        image = Image(os.path.join(ctx["tmp"], "out"))
        if image.problem:
            return image.problem
        try:
            body(image)
        except (AssertionError, KeyError, StopIteration) as e:
            return "%s: %r" % (type(e).__name__, e.args)
        return None
    return check


def fdpic_common(o, got, plt, desc):
    """What every FDPIC output here shares: the OS/ABI, the .got.plt
    header, the lazy 40-byte PLT entry of ext_fn with its descriptor slot
    after the 12-byte header, the GOT-relative literals of caller."""
    expect("EI_OSABI", o.osabi, 65)
    expect(".got is .got.plt first, where _GLOBAL_OFFSET_TABLE_ lies", o.symbol("_GLOBAL_OFFSET_TABLE_"), got)
    expect(".got.plt header", o.run_of(got, 3), [o.addr(".dynamic"), 0, 0])
    expect(".plt size (no PLT0, one lazy entry)", o.sections[".plt"]["size"], 40)
    expect("PLT entry", o.run_of(plt, 10),
           [0xe59fc008, 0xe08cc009, 0xe59c9004, 0xe59cf000, 12, 0,
            0xe51fc00c, 0xe92d1000, 0xe599c004, 0xe599f000])
    expect(".rel.plt", o.relocs[".rel.plt"], [(got + 12, R_ARM_FUNCDESC_VALUE, "ext_fn", None)])
    expect("ext_fn's lazy descriptor", o.run_of(got + 12, 2), [plt + 24, 0xffffffff])
    caller = o.symbol("caller")
    expect("bl ext_fn", o.branch_target(caller), plt)
    expect("R_ARM_GOTOFFFUNCDESC local_fn", o.words[caller + 0x24], desc - got)
    dyn = o.relocs[".rel.dyn"]
    slot = next(r[0] for r in dyn if r[1] == R_ARM_FUNCDESC and r[0] < o.addr(".data"))
    expect("R_ARM_GOTFUNCDESC ext_fn", (o.words[caller + 0x20], o.words[slot]), (slot - got, 0))
    data_slot = next(r[0] for r in dyn if r[1] == R_ARM_GLOB_DAT and r[2] == "ext_data")
    expect("R_ARM_GOT32 ext_data", (o.words[caller + 0x28], o.words[data_slot]), (data_slot - got, 0))
    data = o.addr(".data")
    expect(".data", o.run_of(data, 2), [0, desc])
    expect("R_ARM_FUNCDESC ext_fn in .data", (data, R_ARM_FUNCDESC, "ext_fn", None) in dyn, True)
    expect("dynamic tags", [o.tags.get(t) for t in (DT_PLTGOT, DT_JMPREL, DT_PLTRELSZ, DT_PLTREL, DT_TEXTREL)],
           [got, o.addr(".rel.plt"), 8, "REL", None])


def fdpic_shared(o):
    """In a shared library, local_fn's descriptor is relocated through
    R_ARM_FUNCDESC_VALUE against the .text section symbol, with .text's
    offset of local_fn and -1 in it; the .data reference to it is
    R_ARM_RELATIVE; .rofixup holds only the GOT's address; .dynsym keeps
    the symbols of the PROGBITS sections, with no empty entries."""
    got, plt = o.addr(".got"), o.addr(".plt")
    dyn = o.relocs[".rel.dyn"]
    desc = next(r[0] for r in dyn if r[1] == R_ARM_FUNCDESC_VALUE)
    fdpic_common(o, got, plt, desc)
    expect("local_fn's descriptor", o.run_of(desc, 2),
           [o.symbol("local_fn") - o.addr(".text"), 0xffffffff])
    expect("its relocation", (desc, R_ARM_FUNCDESC_VALUE, ".text", None) in dyn, True)
    expect(".data+4", (o.addr(".data") + 4, R_ARM_RELATIVE, "", None) in dyn, True)
    expect(".rel.dyn", sorted(r[1] for r in dyn),
           sorted([R_ARM_RELATIVE, R_ARM_FUNCDESC_VALUE, R_ARM_GLOB_DAT, R_ARM_FUNCDESC, R_ARM_FUNCDESC]))
    expect(".rofixup", o.run_of(o.addr(".rofixup"), o.sections[".rofixup"]["size"] // 4), [got])
    sections = [s for s in o.symbols[".dynsym"][1:] if s[1] == "SECTION"]
    expect(".dynsym section symbols", [s[4] for s in sections], [".plt", ".text", ".rofixup", ".got", ".data"])
    expect("unnamed .dynsym entries", [s for s in o.symbols[".dynsym"][1:] if not s[4]], [])


def fdpic_executable(o):
    """In an executable, local_fn's descriptor holds its address and the
    GOT's, and the loader finds both words, the .data reference and the
    GOT pointer through .rofixup, in that order."""
    got, plt = o.addr(".got"), o.addr(".plt")
    desc = o.words[o.addr(".data") + 4]
    fdpic_common(o, got, plt, desc)
    expect("local_fn's descriptor", o.run_of(desc, 2), [o.symbol("local_fn"), got])
    expect(".rel.dyn", sorted(r[1] for r in o.relocs[".rel.dyn"]),
           [R_ARM_GLOB_DAT, R_ARM_FUNCDESC, R_ARM_FUNCDESC])
    expect(".rofixup", o.run_of(o.addr(".rofixup"), o.sections[".rofixup"]["size"] // 4),
           [desc, desc + 4, o.addr(".data") + 4, got])


def fdpic_static(o):
    """A static executable: no dynamic sections, so every address the
    loader must move is in .rofixup: gfn's descriptor (its address and the
    GOT's), the GOT word pointing at it, gdata's GOT slot, the .data word
    holding the descriptor's address, then the GOT's own address."""
    got, data, start = o.addr(".got"), o.addr(".data"), o.symbol("_start")
    expect("relocations", o.relocs, {})
    pointer = got + o.words[start + 0x10]
    slot = got + o.words[start + 0x14]
    desc = o.words[pointer]
    expect("gfn's descriptor", o.run_of(desc, 2), [o.symbol("gfn"), got])
    expect("gdata's slot", o.words[slot], o.symbol("gdata"))
    expect(".data", o.run_of(data, 2), [7, desc])
    expect(".rofixup", o.run_of(o.addr(".rofixup"), o.sections[".rofixup"]["size"] // 4),
           [desc, desc + 4, pointer, slot, data + 4, got])


def fdpic_bind_now(o):
    """With -z now the entry has no lazy half (20 bytes), and its
    descriptor, left 0, is relocated with the other GOT slots."""
    got, plt = o.addr(".got"), o.addr(".plt")
    expect(".plt size", o.sections[".plt"]["size"], 20)
    expect("PLT entry", o.run_of(plt, 5), [0xe59fc008, 0xe08cc009, 0xe59c9004, 0xe59cf000, 12])
    expect("ext_fn's descriptor", o.run_of(got + 12, 2), [0, 0])
    expect("its relocation", (got + 12, R_ARM_FUNCDESC_VALUE, "ext_fn", None) in o.relocs[".rel.dyn"], True)
    expect(".rel.plt", ".rel.plt" in o.sections, False)
    expect("DT_JMPREL", o.tags.get(DT_JMPREL), None)


def fdpic_thumb_only(o):
    """An output of Thumb code only gets the Thumb form of the lazy entry,
    reached by a Thumb BL, marked $t, $d, $t; its descriptor leads to the
    lazy half in Thumb state."""
    got, plt = o.addr(".got"), o.addr(".plt")
    expect("PLT entry", o.run_of(plt, 10),
           [0xc00cf8df, 0x0c09eb0c, 0x9004f8dc, 0xf000f8dc, 12, 0,
            0xc008f85f, 0xcd04f84d, 0xc004f8d9, 0xf000f8d9])
    expect("ext_fn's lazy descriptor", o.run_of(got + 12, 2), [plt + 24 + 1, 0xffffffff])
    expect(".rel.plt", o.relocs[".rel.plt"], [(got + 12, R_ARM_FUNCDESC_VALUE, "ext_fn", None)])
    expect("bl ext_fn", o.thumb_branch_target(o.symbol("caller") & ~1), plt)
    marks = [(s[0] - plt, s[4]) for s in o.symbols[".symtab"] if s[4] in ("$a", "$t", "$d") and plt <= s[0] < plt + 40]
    expect(".plt mapping symbols", sorted(marks), [(0, "$t"), (16, "$d"), (24, "$t")])


def vxworks_common(o, got, plt, gott_binding):
    """Two JUMP_SLOT relocations in PLT order, each slot starting at the
    PLT's address; _GLOBAL_OFFSET_TABLE_ exported at the GOT (not absolute);
    the TLS tags give where .tls_data and .tls_vars are; __GOTT_BASE__ and
    __GOTT_INDEX__ bound as given."""
    expect(".got.plt header", o.run_of(got, 3), [o.addr(".dynamic"), 0, 0])
    expect(".rela.plt", o.relocs[".rela.plt"],
           [(got + 12, R_ARM_JUMP_SLOT, "ext_fn", 0), (got + 16, R_ARM_JUMP_SLOT, "ext_other", 0)])
    expect("PLT slots", o.run_of(got + 12, 2), [plt, plt])
    expect("dynamic tags", [o.tags.get(t) for t in (DT_PLTGOT, DT_JMPREL, DT_PLTRELSZ, DT_PLTREL)],
           [got, o.addr(".rela.plt"), 24, "RELA"])
    tls_data, tls_vars = o.sections[".tls_data"], o.sections[".tls_vars"]
    expect("TLS tags", [o.tags.get(t) for t in (0x60000010, 0x60000011, 0x60000015, 0x60000012, 0x60000013)],
           [tls_data["addr"], tls_data["size"], 4, tls_vars["addr"], tls_vars["size"]])
    gott = [s for s in o.symbols[".dynsym"] if s[4] == "_GLOBAL_OFFSET_TABLE_"]
    expect("_GLOBAL_OFFSET_TABLE_ in .dynsym", [(s[0], s[3]) for s in gott],
           [(got, str(o.sections[".got"]["index"]))])
    expect("__GOTT_ symbols", sorted((s[4], s[2]) for s in o.symbols[".dynsym"] if s[4].startswith("__GOTT_")),
           [("__GOTT_BASE__", gott_binding), ("__GOTT_INDEX__", gott_binding)])


def vxworks_executable(o):
    """PLT0 loads the GOT's address; each 24-byte entry jumps through its
    slot or branches back to PLT0 with its relocation's offset; the
    unloaded copy of the PLT relocations points PLT0's and each entry's
    address words at the GOT and each slot at the PLT."""
    got, plt = o.addr(".got"), o.addr(".plt")
    expect(".plt size", o.sections[".plt"]["size"], 16 + 2 * 24)
    expect("PLT0", o.run_of(plt, 4), [0xe52dc008, 0xe59fc000, 0xe59cf008, got])
    for k in range(2):
        entry = 16 + 24 * k
        expect("PLT entry %d" % k, o.run_of(plt + entry, 6),
               [0xe59fc000, 0xe59cf000, got + 12 + 4 * k, 0xe59fc000,
                0xea000000 | (-((entry + 24) >> 2) & 0xffffff), 12 * k])
    caller = o.symbol("caller")
    expect("calls", [o.branch_target(caller + 4 * i) for i in range(3)], [plt + 16, plt + 40, plt + 16])
    # The executable reads them from a shared object, which makes its
    # definitions weak.
    vxworks_common(o, got, plt, "WEAK")
    unloaded = o.sections[".rela.plt.unloaded"]
    expect(".rela.plt.unloaded header", (unloaded["type"], unloaded["flags"], unloaded["link"], unloaded["info"]),
           ("RELA", "", o.sections[".symtab"]["index"], o.sections[".plt"]["index"]))
    G, P = "_GLOBAL_OFFSET_TABLE_", "_PROCEDURE_LINKAGE_TABLE_"
    expect(".rela.plt.unloaded", o.relocs[".rela.plt.unloaded"],
           [(plt + 12, R_ARM_ABS32, G, 0),
            (plt + 24, R_ARM_ABS32, G, 12), (got + 12, R_ARM_ABS32, P, 0),
            (plt + 48, R_ARM_ABS32, G, 16), (got + 16, R_ARM_ABS32, P, 0)])
    expect(P, [(s[0], s[1]) for s in o.symbols[".symtab"] if s[4] == P], [(plt, "FUNC")])
    data = o.addr(".data")
    copies = {r[2]: r[0] for r in o.relocs[".rela.dyn"] if r[1] == R_ARM_COPY}
    expect(".data", o.run_of(data, 3), [copies.get(n) for n in ("ext_data", "__GOTT_BASE__", "__GOTT_INDEX__")])


def vxworks_emitted_relocs(o):
    """--emit-relocs: relocations against symbols that shared objects
    define are kept against the section symbol of where the output puts
    them (the PLT entry, the copy in .bss), the symbol's offset added to
    the addend."""
    plt, bss, caller = o.addr(".plt"), o.addr(".bss"), o.symbol("caller")
    R_ARM_CALL = 28
    expect(".rela.text", o.relocs[".rela.text"],
           [(caller, R_ARM_CALL, ".plt", 16 - 8), (caller + 4, R_ARM_CALL, ".plt", 40 - 8),
            (caller + 8, R_ARM_CALL, ".plt", 16 - 8)])
    copies = {r[2]: r[0] for r in o.relocs[".rela.dyn"] if r[1] == R_ARM_COPY}
    data = o.addr(".data")
    expect(".rela.data", o.relocs[".rela.data"],
           [(data + 4 * i, R_ARM_ABS32, ".bss", copies[n] - bss)
            for i, n in enumerate(("ext_data", "__GOTT_BASE__", "__GOTT_INDEX__"))])


def vxworks_shared(o):
    """No PLT0: each entry loads its slot's offset and jumps through r9,
    or pushes its relocation's offset to the resolver at r9+8; no unloaded
    relocations."""
    got, plt = o.addr(".got"), o.addr(".plt")
    expect(".plt size", o.sections[".plt"]["size"], 2 * 24)
    for k in range(2):
        expect("PLT entry %d" % k, o.run_of(plt + 24 * k, 6),
               [0xe59fc000, 0xe79cf009, 12 + 4 * k, 0xe59fc000, 0xe599f008, 12 * k])
    caller = o.symbol("caller")
    expect("calls", [o.branch_target(caller + 4 * i) for i in range(3)], [plt, plt + 24, plt])
    # A position-independent output makes the references weak.
    vxworks_common(o, got, plt, "WEAK")
    expect("sections", ".rela.plt.unloaded" in o.sections, False)
    data = o.addr(".data")
    expect(".rela.dyn", sorted(o.relocs[".rela.dyn"]),
           [(data, R_ARM_ABS32, "ext_data", 0), (data + 4, R_ARM_ABS32, "__GOTT_BASE__", 0),
            (data + 8, R_ARM_ABS32, "__GOTT_INDEX__", 0)])
    expect("__GOTT_ symbols undefined", [s[3] for s in o.symbols[".dynsym"] if s[4].startswith("__GOTT_")],
           ["UND", "UND"])


def vxworks_static_ifunc(o):
    """An IFUNC entry of a static VxWorks program jumps through its slot as
    an ARM entry does (add ip, pc; add ip, ip; ldr pc, [ip, #]!): the slot
    holds the resolver and gets the one R_ARM_IRELATIVE; no unloaded
    relocations, and no data mapping symbol inside the entry."""
    plt = o.addr(".plt")
    words = o.run_of(plt, 3)
    expect("IPLT entry", [w & 0xffffff00 for w in words[:2]] + [words[2] & 0xfffff000],
           [0xe28fc600, 0xe28cca00, 0xe5bcf000])
    slot = plt + 8 + ((words[0] & 0xff) << 20) + ((words[1] & 0xff) << 12) + (words[2] & 0xfff)
    irelative = [r for rows in o.relocs.values() for r in rows]
    expect("relocations", irelative, [(slot, 160, "", 0)])
    expect("the slot", o.words[slot], o.symbol("resolve"))
    expect("the call", o.branch_target(o.symbol("_start")), plt)
    marks = [(s[0] - plt, s[4]) for s in o.symbols[".symtab"] if s[4] in ("$a", "$d") and plt <= s[0] < plt + 12]
    expect(".plt mapping symbols", marks, [(0, "$a")])


def link(name, args, check):
    return {"name": name, "prog": "oxl-driver", "cwd": DIR,
            "args": ["link", "-o", "{tmp}/out"] + args, "check": checked(check)}


FDPIC = ["-m", "armelf_linux_fdpiceabi"]
VXWORKS = ["-m", "armelf_vxworks"]

CASES = [
    link("FDPIC shared library", FDPIC + ["-shared", "fdpic.o", "libext.so"], fdpic_shared),
    link("FDPIC executable", FDPIC + ["-e", "caller", "fdpic.o", "libext.so"], fdpic_executable),
    link("FDPIC static executable", FDPIC + ["-static", "-e", "_start", "fdpic_static.o"], fdpic_static),
    {"name": "FDPIC: a GOT-relative descriptor of a function a shared library exports is refused",
     "prog": "oxl-driver", "cwd": DIR, "status": 1,
     "args": ["link", "-o", "{tmp}/out"] + FDPIC + ["-shared", "fdpic_preemptible.o"],
     "stderr_contains": ["gfn: a function descriptor reached through a GOT offset cannot be preempted"],
     "check": no_output()},
    link("FDPIC shared library bound at start-up", FDPIC + ["-shared", "-z", "now", "fdpic.o", "libext.so"],
         fdpic_bind_now),
    link("FDPIC shared library of Thumb code only", FDPIC + ["-shared", "fdpic_thumb.o", "libext.so"],
         fdpic_thumb_only),
    link("VxWorks executable", VXWORKS + ["-e", "caller", "vxworks.o", "libext.so"], vxworks_executable),
    link("VxWorks executable with --emit-relocs", VXWORKS + ["-q", "-e", "caller", "vxworks.o", "libext.so"],
         vxworks_emitted_relocs),
    link("VxWorks shared library", VXWORKS + ["-shared", "vxworks.o", "libext.so"], vxworks_shared),
    link("VxWorks static program with an indirect function",
         VXWORKS + ["-static", "-e", "_start", "vxworks_ifunc.o"], vxworks_static_ifunc),
]
