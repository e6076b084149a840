"""oxl-driver link of ARMv8-M secure code (tests/fixtures/arm-cmse,
make_fixtures.sh): with --cmse-implib every secure entry function gets a
secure-gateway veneer in .gnu.sgstubs, an SG instruction and a branch to
the function's __acle_se_ body, and the entry function's own name moves
to its veneer, which is where non-secure code enters."""

import os
import re
import shutil

from clitools import ours, readelf, readelf_clean, run

DIR = "{fixtures}/arm-cmse"


def veneers(out, err, ctx):
    path = os.path.join(ctx["tmp"], "secure")
    text, problem = readelf_clean(path)
    if problem:
        return problem
    section = re.search(r"\]\s+\.gnu\.sgstubs\s+PROGBITS\s+([0-9a-f]+)\s+\S+\s+([0-9a-f]+)", text)
    if section is None:
        return "no .gnu.sgstubs:\n%s" % text
    start, size = int(section.group(1), 16), int(section.group(2), 16)
    if start % 32 or size % 32:
        return ".gnu.sgstubs at %#x, size %#x: not in 32-byte units" % (start, size)
    _, listing, _ = run(["llvm-objdump", "-d", path])
    for name in ("add_one", "twice"):
        m = re.search(r"^([0-9a-f]+) <%s>:\n +[0-9a-f]+:\s+7f e9 7f e9\s+sg\n +[0-9a-f]+:.*\tb\.w\t0x([0-9a-f]+) "
                      r"<__acle_se_%s>" % (name, name), listing, re.M)
        if m is None:
            return "no veneer for %s:\n%s" % (name, listing)
        if not start <= int(m.group(1), 16) < start + size:
            return "%s's veneer at %s lies outside .gnu.sgstubs" % (name, m.group(1))
    if re.search(r"<helper>:\n +[0-9a-f]+:\s+7f e9 7f e9", listing):
        return "a function that is no entry function got a veneer"
    return None


def symbol_table(path):
    """The header and symbols of PATH: (llvm-readelf's text, the symbols by
    name as (value, size, type, bind, section), None), or (None, None, the
    problem)."""
    text, problem = readelf(path, "-h", "-s", "-W")
    if problem:
        return None, None, problem
    symbols = {}
    for m in re.finditer(r"^\s+\d+: ([0-9a-f]+)\s+(\d+) (\w+)\s+(\w+)\s+\w+\s+(\w+) (\S+)$", text, re.M):
        symbols[m.group(6)] = (int(m.group(1), 16), int(m.group(2)), m.group(3), m.group(4), m.group(5))
    return text, symbols, None


def veneer_addresses(path):
    """Entry function name -> address of its veneer (SG, then B.W to the
    function's __acle_se_ body) in the linked program PATH."""
    _, listing, _ = run(["llvm-objdump", "-d", path])
    return {m.group(2): int(m.group(1), 16)
            for m in re.finditer(r"^([0-9a-f]+) <(\w+)>:\n +[0-9a-f]+:\s+7f e9 7f e9\s+sg\n"
                                 r" +[0-9a-f]+:.*\tb\.w\t0x[0-9a-f]+ <__acle_se_\2>", listing, re.M)}


def import_library_matches(implib, program, names):
    """The import library IMPLIB is a relocatable ARM object with PROGRAM's
    flags whose only symbols are NAMES, absolute Thumb functions of 8 bytes
    at their veneers in PROGRAM."""
    text, symbols, errors = symbol_table(implib)
    if errors:
        return errors
    if not re.search(r"Type:\s+REL ", text) or not re.search(r"Machine:\s+ARM", text) or \
            not re.search(r"Entry point address:\s+0x0\n", text):
        return "%s is not an ARM relocatable object without entry point:\n%s" % (implib, text)
    _, header, _ = run(["llvm-readelf", "-h", program])
    flags = re.search(r"Flags:\s+(\S+)", header)
    if flags is None or not re.search(r"Flags:\s+%s\n" % re.escape(flags.group(1)), text):
        return "%s lacks %s's flags:\n%s" % (implib, program, text)
    veneers = veneer_addresses(program)
    named = {n: v for n, v in symbols.items() if v[2] != "NOTYPE" or v[0] != 0}
    if sorted(named) != sorted(names):
        return "%s holds %s, wanted %s" % (implib, sorted(named), sorted(names))
    for name in names:
        value, size, kind, bind, section = named[name]
        if (kind, bind, section, size) != ("FUNC", "GLOBAL", "ABS", 8):
            return "%s in %s: %s %s %s size %d" % (name, implib, kind, bind, section, size)
        if name not in veneers or value != veneers[name] | 1:
            return "%s in %s at %#x, its veneer in %s at %s" % (name, implib, value, program,
                                                               hex(veneers[name]) if name in veneers else "none")
    return None


def writes_import_library(out, err, ctx):
    """The import library lists the veneers, and non-secure code linked
    with it calls add_one at its veneer."""
    tmp = ctx["tmp"]
    problem = import_library_matches(os.path.join(tmp, "secure.lib"), os.path.join(tmp, "secure"),
                                     ["add_one", "twice"])
    if problem:
        return problem
    caller = os.path.join(tmp, "nonsecure")
    status, _, errors = ours(ctx, "oxl-driver", ["link", "-static", "-e", "start", "-o", caller,
                                                 os.path.join(ctx["fixtures"], "arm-cmse", "nonsecure.o"),
                                                 os.path.join(tmp, "secure.lib")])
    if status != 0 or errors:
        return "non-secure link: status %d: %s" % (status, errors)
    _, listing, _ = run(["llvm-objdump", "-d", caller])
    veneer = veneer_addresses(os.path.join(tmp, "secure"))["add_one"]
    if not re.search(r"\tbl\t0x%x\b" % veneer, listing):
        return "the non-secure call does not reach add_one's veneer at %#x:\n%s" % (veneer, listing)
    return None


def keeps_veneers(out, err, ctx):
    """A later release linked against the first link's import library:
    add_one's veneer stays, twice's slot stays empty, thrice's veneer comes
    after both; without an output import library the new function is
    named."""
    tmp = ctx["tmp"]

    def link_later(output, implib_args):
        return ours(ctx, "oxl-driver", SECURE_LINK + ["--in-implib=" + os.path.join(tmp, "secure.lib")] +
                    implib_args + ["-o", os.path.join(tmp, output),
                                   os.path.join(ctx["fixtures"], "arm-cmse", "later.o")])

    first = veneer_addresses(os.path.join(tmp, "secure"))
    status, _, errors = link_later("later", ["--out-implib=" + os.path.join(tmp, "later.lib")])
    if status != 0 or "entry function `twice' disappeared from secure code" not in errors:
        return "second link: status %d: %s" % (status, errors)
    later = os.path.join(tmp, "later")
    second = veneer_addresses(later)
    if second.get("add_one") != first["add_one"]:
        return "add_one's veneer moved from %#x to %s" % (first["add_one"], second.get("add_one"))
    if second.get("thrice") != first["twice"] + 8:
        return "thrice's veneer at %s, not after twice's slot at %#x" % (second.get("thrice"), first["twice"])
    _, dump, _ = run(["llvm-objdump", "-s", "-j", ".gnu.sgstubs", later])
    contents = {}
    for m in re.finditer(r"^ ([0-9a-f]+) ((?:[0-9a-f]{2,8} ?)+) ", dump, re.M):
        for i, byte in enumerate(bytes.fromhex(m.group(2).replace(" ", ""))):
            contents[int(m.group(1), 16) + i] = byte
    slot = [contents.get(first["twice"] + i) for i in range(8)]
    if slot != [0] * 8:
        return "twice's slot is not zero-filled:\n%s" % dump
    problem = import_library_matches(os.path.join(tmp, "later.lib"), later, ["add_one", "thrice"])
    if problem:
        return problem
    status, _, errors = link_later("unlisted", [])
    if status != 0 or "new entry function(s) introduced but no output import library specified:\n" \
            "oxl-driver:   thrice\n" not in errors:
        return "link without --out-implib: status %d: %s" % (status, errors)
    return None


def leaves_nothing(out, err, ctx):
    left = sorted(os.listdir(ctx["tmp"]))
    return "a failed link left %s" % left if left else None


PUBLISHED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "arm-cmse", "published.o")


def copy_published(tmp):
    shutil.copyfile(PUBLISHED, os.path.join(tmp, "secure.lib"))


def replaces_import_library(out, err, ctx):
    return import_library_matches(os.path.join(ctx["tmp"], "secure.lib"), os.path.join(ctx["tmp"], "later"),
                                  ["add_one", "thrice"])


def puts_back_import_library(out, err, ctx):
    left = sorted(os.listdir(ctx["tmp"]))
    if left != ["secure.lib"]:
        return "the failed link left %s" % left
    with open(os.path.join(ctx["tmp"], "secure.lib"), "rb") as now, open(PUBLISHED, "rb") as before:
        if now.read() != before.read():
            return "secure.lib is not the import library the link read"
    return None


SECURE_LINK = ["link", "-static", "-e", "add_one", "--cmse-implib", "--section-start=.gnu.sgstubs=0x20000"]

CASES = [
    {"name": "--cmse-implib gives each secure entry function its veneer", "prog": "oxl-driver", "cwd": DIR,
     "args": ["link", "-static", "-e", "add_one", "--cmse-implib", "-o", "{tmp}/secure", "secure.o"],
     "check": veneers},
    {"name": "--out-implib lists each veneer as an absolute symbol", "prog": "oxl-driver", "cwd": DIR,
     "args": SECURE_LINK + ["--out-implib={tmp}/secure.lib", "-o", "{tmp}/secure", "secure.o"],
     "check": writes_import_library},
    {"name": "--in-implib keeps the published veneers where they were", "prog": "oxl-driver", "cwd": DIR,
     "args": SECURE_LINK + ["--out-implib={tmp}/secure.lib", "-o", "{tmp}/secure", "secure.o"],
     "check": keeps_veneers},
    {"name": "a link that fails before its import library is written leaves no file", "prog": "oxl-driver",
     "cwd": DIR, "args": SECURE_LINK + ["--out-implib={tmp}/secure.lib", "-o", "{tmp}/secure", "secure.o", "bad.o"],
     "status": 1, "stderr_contains": ["absent standard symbol `missing'"], "check": leaves_nothing},
    {"name": "an import library with no entry function fails the link and leaves no file", "prog": "oxl-driver",
     "cwd": DIR, "args": SECURE_LINK + ["--out-implib={tmp}/secure.lib", "-o", "{tmp}/secure", "implib.o"],
     "status": 1, "stderr_contains": ["secure.lib: no symbol found for import library\n",
                                      "secure.lib: failed to generate import library\n"],
     "check": leaves_nothing},
    {"name": "--in-implib whose veneers lie below .gnu.sgstubs fails the link", "prog": "oxl-driver", "cwd": DIR,
     "args": SECURE_LINK + ["--in-implib=implib.o", "--out-implib={tmp}/secure.lib", "-o", "{tmp}/secure",
                            "secure.o"],
     "status": 1, "stderr_contains": ["start address of `.gnu.sgstubs' is different from previous link"],
     "check": leaves_nothing},
    # The link holds more files open than the file cache keeps (plain.o many
    # times under a low open-file limit), so the import library it reads is
    # no longer open when its planning reads it.
    {"name": "--in-implib and --out-implib may name one file", "prog": "oxl-driver", "cwd": DIR,
     "setup": copy_published, "rlimit_nofile": 64,
     "args": SECURE_LINK + ["--in-implib={tmp}/secure.lib", "--out-implib={tmp}/secure.lib", "-o", "{tmp}/later",
                            "later.o"] + ["plain.o"] * 12,
     "stderr_contains": ["entry function `twice' disappeared from secure code"], "check": replaces_import_library},
    {"name": "a failed link puts back the import library it read and replaces", "prog": "oxl-driver", "cwd": DIR,
     "setup": copy_published,
     "args": SECURE_LINK + ["--in-implib={tmp}/secure.lib", "--out-implib={tmp}/secure.lib", "-o", "{tmp}/later",
                            "later.o", "bad.o"],
     "status": 1, "stderr_contains": ["absent standard symbol `missing'"], "check": puts_back_import_library},
    {"name": "each fault of an --in-implib is reported and fails the link", "prog": "oxl-driver", "cwd": DIR,
     "args": SECURE_LINK + ["--in-implib=stale.o", "--out-implib={tmp}/secure.lib", "-o", "{tmp}/secure",
                            "secure.o"],
     "status": 1,
     "stderr_contains": ["stale.o: incorrect size for symbol `add_one'\n",
                         "offset of veneer for entry function `twice' not a multiple of its size\n",
                         "stale.o: invalid import library entry: `table'; symbol should be absolute, global and "
                         "refer to Thumb functions\n",
                         "`helper' refers to a non entry function\n",
                         "start address of `.gnu.sgstubs' is different from previous link\n"],
     "check": leaves_nothing},
]
