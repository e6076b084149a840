"""oxl-driver link of ARM objects: what the ARM back end adds to an output.
llvm-readelf reads every output without a word; the mapping symbols "$a",
"$t" and "$d" mark where ARM code, Thumb code and data begin; the exception
index is sorted, covers the code from its start and says nothing twice.
Inputs are in tests/fixtures/arm-link (make.sh)."""

import os
import re

from clitools import readelf

FIX = "{fixtures}/arm-link"


def symbols(text):
    """(value, type, section index, name) of every symbol of .symtab."""
    rows = []
    for line in text.splitlines():
        f = line.split()
        if len(f) == 8 and f[0].endswith(":") and f[0][:-1].isdigit():
            rows.append((int(f[1], 16), f[3], f[6], f[7]))
    return rows


def exidx_entries(text):
    """(function address, model) of every entry of the output's index."""
    entries, address = [], None
    for line in text.splitlines():
        line = line.strip()
        m = re.match(r"FunctionAddress: 0x([0-9a-f]+)", line)
        if m:
            address = int(m.group(1), 16)
        elif line.startswith("Model:") and address is not None:
            entries.append((address, line.split(":", 1)[1].strip()))
            address = None
        elif line.startswith("PersonalityIndex:") and address is not None:
            entries.append((address, "Compact"))
            address = None
    return entries


def check_static(out, err, ctx):
    path = os.path.join(ctx["tmp"], "prog")
    text, problem = readelf(path, "-a")
    if problem:
        return problem
    syms = symbols(text)
    value = {name: v for v, t, ndx, name in syms}
    maps = sorted((v, name[:2]) for v, t, ndx, name in syms if re.fullmatch(r"\$[atd](\..*)?", name))
    wanted = [(value["add_arm"], "$a"), (value["twice_thumb"] & ~1, "$t"), (value["greetings"], "$d")]
    for w in wanted:
        if w not in maps:
            return "mapping symbol %s at %#x missing from %r" % (w[1], w[0], maps)
    for v, kind in maps:
        if kind == "$d" and v in (value["add_arm"], value["twice_thumb"] & ~1):
            return "data mapping symbol at code address %#x" % v

    text, problem = readelf(path, "-u")
    if problem:
        return problem
    entries = exidx_entries(text)
    if not entries:
        return "no exception-index entries in:\n" + text
    addresses = [a for a, model in entries]
    if addresses != sorted(addresses):
        return "exception index not sorted: %r" % entries
    code_start = min(value["add_arm"], value["twice_thumb"] & ~1)
    if addresses[0] > code_start:
        return "exception index starts at %#x, after the code at %#x" % (addresses[0], code_start)
    if entries[-1][1] != "CantUnwind":
        return "exception index does not end with a cantunwind entry: %r" % entries
    for first, second in zip(entries, entries[1:]):
        if first[1] == second[1] == "CantUnwind":
            return "two cantunwind entries in a row: %r" % entries
    return None


def check_relocatable(out, err, ctx):
    path = os.path.join(ctx["tmp"], "part.o")
    text, problem = readelf(path, "-a")
    if problem:
        return problem
    names = [name for v, t, ndx, name in symbols(text)]
    if not any(n.startswith("$a") for n in names) or not any(n.startswith("$t") for n in names):
        return "relocatable output lost its mapping symbols: %r" % names
    return None


CASES = [
    {"name": "static ARM and Thumb program: mapping symbols and exception index",
     "prog": "oxl-driver",
     "args": ["link", "-static", "-e", "_start", "-o", "{tmp}/prog", FIX + "/main.o", FIX + "/thumb.o"],
     "check": check_static},
    {"name": "relocatable link keeps the mapping symbols and reads cleanly",
     "prog": "oxl-driver",
     "args": ["link", "-r", "-o", "{tmp}/part.o", FIX + "/main.o", FIX + "/thumb.o"],
     "check": check_relocatable},
]
