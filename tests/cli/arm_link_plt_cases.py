"""oxl-driver link of programs that call through PLT entries: a freestanding
ARM program calling into a shared library (short entries, and long ones with
--long-plt), the same program built as ARMv4T Thumb code, whose entries get
the Thumb prefix, each run under qemu-arm with the library beside it and
its "@plt" symbols listed by oxl-driver synthetic, and a shared library of
ARMv7-M code with its Thumb-2 PLT (from tests/fixtures/arm-variants); and a
static program that calls an indirect function through an IPLT entry, in the
plain layout and in the NaCl one, checked with llvm-readelf and
llvm-objdump.  Inputs are in tests/fixtures/arm-plt (make_fixtures.sh); the
links run in that directory."""

import os
import re

from clitools import ours, program_runs, run

DIR = "{fixtures}/arm-plt"


def plt_words(path, section=".plt"):
    """The instruction and data words of a section, in address order."""
    _, text, _ = run(["llvm-objdump", "-d", "-j", section, path])
    return re.findall(r"^\s*[0-9a-f]+:\s+((?:[0-9a-f]{2} ){2,4})\s*(\S.*)$", text, re.M)


def section_size(path, name):
    _, text, _ = run(["llvm-readelf", "-S", path])
    m = re.search(r"\s" + re.escape(name) + r"\s+\S+\s+[0-9a-f]+\s+[0-9a-f]+\s+([0-9a-f]+)", text)
    return int(m.group(1), 16) if m else None


def calls_library(entry_bytes, thumb_prefixes):
    """The program runs and prints what libtwice.so computed; .plt holds the
    20-byte PLT0, two entries of the given size and as many Thumb prefixes;
    .rel.plt holds one JUMP_SLOT per entry, and the library's synthetic
    symbols name each entry after its symbol, at the entry's start (its
    Thumb prefix included)."""
    def check(out, err, ctx):
        path = os.path.join(ctx["tmp"], "prog")
        fixtures = os.path.join(ctx["fixtures"], "arm-plt")
        problem = program_runs(path, 0, "twice 42\n", env={"LD_LIBRARY_PATH": fixtures})
        if problem:
            return problem
        size = section_size(path, ".plt")
        if size != 20 + 2 * entry_bytes + 4 * thumb_prefixes:
            return ".plt is %r bytes" % size
        words = [w[1] for w in plt_words(path)]
        prefixes = sum(1 for w in words if w.startswith("bx\tpc"))
        if prefixes != thumb_prefixes:
            return "%d Thumb prefixes in .plt: %r" % (prefixes, words)
        status, text, errors = run(["llvm-readelf", "-r", path])
        if status != 0 or errors or text.count("R_ARM_JUMP_SLOT") != 2:
            return "llvm-readelf -r: %s%s" % (text, errors)
        names = re.findall(r"R_ARM_JUMP_SLOT\s+[0-9a-f]+\s+(\S+)", text)
        stride = entry_bytes + (4 if thumb_prefixes else 0)
        want = "".join("%08x .plt %s@plt\n" % (20 + i * stride, n) for i, n in enumerate(names))
        status, text, errors = ours(ctx, "oxl-driver", ["synthetic", path])
        if (status, text, errors) != (0, want, ""):
            return "synthetic symbols: %r %r, expected %r" % (text, errors, want)
        return None
    return check


def static_ifunc(layout):
    """One R_ARM_IRELATIVE relocation of the IPLT entry's GOT slot, which
    holds the resolver's address; the entry's words reach that slot."""
    def check(out, err, ctx):
        path = os.path.join(ctx["tmp"], "prog")
        status, text, errors = run(["llvm-readelf", "-r", "-x", ".got", path])
        relocs = re.findall(r"^([0-9a-f]{8})\s+000000a0 R_ARM_IRELATIVE", text, re.M)
        words = {}
        for line in re.findall(r"^0x([0-9a-f]{8}) ((?:[0-9a-f]{8} ?){1,4})", text, re.M):
            for i, word in enumerate(line[1].split()):
                words[int(line[0], 16) + 4 * i] = bytes.fromhex(word)[::-1].hex()
        if status != 0 or errors or len(relocs) != 1 or int(relocs[0], 16) not in words:
            return "llvm-readelf: %s%s" % (text, errors)
        slot = int(relocs[0], 16)
        _, symbols, _ = run(["llvm-nm", path])
        resolver = re.search(r"^([0-9a-f]{8}) t resolve$", symbols, re.M)
        if resolver is None or words[slot] != resolver.group(1):
            return "the slot holds %s, the resolver is at %r" % (words[slot], resolver)
        return layout(path, slot)
    return check


def arm_entry(path, slot):
    """add ip, pc, #..; add ip, ip, #..; ldr pc, [ip, #..]! after PLT0."""
    words = plt_words(path)
    entry = [w[1] for w in words]
    if len(entry) != 3 or not entry[2].startswith("ldr\tpc, [r12"):
        return "IPLT entry: %r" % entry
    return None


def nacl_entry(path, slot):
    """The 64-byte NaCl PLT0, then movw/movt of the slot's distance, add pc,
    and a branch back to PLT0's tail at offset 44."""
    words = [w[1] for w in plt_words(path)]
    if len(words) != 20:
        return "NaCl .plt: %r" % words
    entry = words[16:]
    if not (entry[0].startswith("movw\tr12") and entry[1].startswith("movt\tr12")
            and entry[2].startswith("add\tr12, r12, pc") and entry[3].startswith("b\t")):
        return "NaCl IPLT entry: %r" % entry
    _, text, _ = run(["llvm-readelf", "-S", path])
    plt = re.search(r"\s\.plt\s+\S+\s+([0-9a-f]+)", text)
    target = re.search(r"b\t0x([0-9a-f]+)", entry[3])
    if plt is None or target is None or int(target.group(1), 16) != int(plt.group(1), 16) + 44:
        return "the entry branches to %r, not to PLT0's tail" % entry[3]
    return None


def thumb_only_library(out, err, ctx):
    """An output of Thumb code only: the 16-byte Thumb-2 PLT0 loads
    .got.plt's distance, the entry's slot holds PLT0's address with the
    Thumb bit, and the synthetic symbol sits after PLT0."""
    path = os.path.join(ctx["tmp"], "prog")
    status, text, errors = run(["llvm-readelf", "-S", "-r", "-x", ".plt", "-x", ".got", path])
    if status != 0 or errors:
        return "llvm-readelf: %s" % errors
    words = {}
    for line in re.findall(r"^0x([0-9a-f]{8}) ((?:[0-9a-f]{8} ?){1,4})", text, re.M):
        for i, word in enumerate(line[1].split()):
            words[int(line[0], 16) + 4 * i] = int.from_bytes(bytes.fromhex(word), "little")
    plt = int(re.search(r"\s\.plt\s+\S+\s+([0-9a-f]+)", text).group(1), 16)
    got = int(re.search(r"\s\.got\s+\S+\s+([0-9a-f]+)", text).group(1), 16)
    slot = int(re.search(r"^([0-9a-f]{8})\s+[0-9a-f]+ R_ARM_JUMP_SLOT", text, re.M).group(1), 16)
    plt0 = [words.get(plt + 4 * i) for i in range(4)]
    if plt0 != [0xf8dfb500, 0x44fee008, 0xff08f85e, got - plt - 12] or words.get(slot) != plt | 1:
        return "PLT0 %r, slot %r" % (plt0, words.get(slot))
    status, text, errors = ours(ctx, "oxl-driver", ["synthetic", path])
    if (status, text, errors) != (0, "00000010 .plt ext_fn@plt\n", ""):
        return "synthetic symbols: %r %r" % (text, errors)
    return None


def link(name, args, **extra):
    c = {"name": name, "prog": "oxl-driver", "cwd": DIR,
         "args": ["link", "-e", "_start", "-o", "{tmp}/prog"] + args}
    c.update(extra)
    return c


DYNAMIC = ["-dynamic-linker", "/lib/ld-linux-armhf.so.3"]

CASES = [
    link("ARM calls through short PLT entries", DYNAMIC + ["call_arm.o", "libtwice.so"],
         check=calls_library(12, 0)),
    link("--long-plt entries", ["--long-plt"] + DYNAMIC + ["call_arm.o", "libtwice.so"],
         check=calls_library(16, 0)),
    link("ARMv4T Thumb callers reach the entries through the Thumb prefix",
         DYNAMIC + ["call_v4t.o", "libtwice.so"], check=calls_library(12, 2)),
    link("indirect function of a static program", ["-static", "ifunc.o"],
         check=static_ifunc(arm_entry)),
    link("NaCl indirect function entry", ["-m", "armelf_nacl", "-static", "ifunc.o"],
         check=static_ifunc(nacl_entry)),
    link("a shared library of ARMv7-M code", ["-e", "caller", "-shared", "fdpic_thumb.o", "libext.so"],
         cwd="{fixtures}/arm-variants", check=thumb_only_library),
    {"name": "a relocatable object has no synthetic PLT symbols", "prog": "oxl-driver", "cwd": DIR,
     "args": ["synthetic", "call_arm.o"], "stdout": ""},
]
