"""oxl-driver link: the linker front end.  Command-line and input errors,
input scripts and library search, and links of clang ARM objects into the
simple formats, checked through the bytes at each symbol's place and with
our size and strings.  Inputs are in tests/fixtures/link (make_fixtures.sh);
the runs happen in that directory so that names print as given, and write
their output to the case's temporary directory."""

import hashlib
import os

from clitools import GCC, LIB, no_output, ours, readelf, run

LINK = "{fixtures}/link"
FORMATS = "{fixtures}/formats"


def case(name, args, **extra):
    c = {"name": name, "prog": "oxl-driver", "args": ["link"] + args, "cwd": LINK}
    c.update(extra)
    return c


def size_shows(expected, target=None):
    """Our size -A reads the linked output and lists these sections."""
    def check(out, err, ctx):
        args = (["--target=" + target] if target else []) + ["-A", os.path.join(ctx["tmp"], "out")]
        status, text, errors = ours(ctx, "size", args)
        if status != 0 or errors:
            return "size failed (%d): %s" % (status, errors)
        got = [line.split() for line in text.splitlines()[2:] if line and not line.startswith("Total")]
        if got != expected:
            return "size -A lists %r, expected %r" % (got, expected)
        return None
    return check


def parse_srec(text):
    """The bytes of S-records by address, and the symbols of the
    symbolsrec blocks."""
    image, symbols, in_block = {}, {}, False
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("$$"):
            in_block = not in_block
            continue
        if in_block:
            name, value = line.split()
            symbols[name] = int(value.lstrip("$"), 16)
            continue
        if line[:2] in ("S1", "S2", "S3"):
            width = {"S1": 2, "S2": 3, "S3": 4}[line[:2]]
            raw = bytes.fromhex(line[2:])
            address = int.from_bytes(raw[1:1 + width], "big")
            for i, b in enumerate(raw[1 + width:-1]):
                image[address + i] = b
    return image, symbols


def parse_ihex(text):
    image, base = {}, 0
    for line in text.splitlines():
        raw = bytes.fromhex(line.strip()[1:])
        count, offset, kind = raw[0], int.from_bytes(raw[1:3], "big"), raw[3]
        data = raw[4:4 + count]
        if kind == 0:
            for i, b in enumerate(data):
                image[base + offset + i] = b
        elif kind == 2:
            base = int.from_bytes(data, "big") << 4
        elif kind == 4:
            base = int.from_bytes(data, "big") << 16
    return image, {}


def parse_binary(data, base):
    return {base + i: b for i, b in enumerate(data)}, {}


def word(image, address):
    if any(address + i not in image for i in range(4)):
        return None
    return int.from_bytes(bytes(image[address + i] for i in range(4)), "little")


def c_string(image, address):
    out = bytearray()
    while address in image and image[address] != 0 and len(out) < 256:
        out.append(image[address])
        address += 1
    return out.decode("latin-1")


def branch_targets(image, start, end):
    """Targets of the ARM BL instructions in [start, end)."""
    targets = set()
    for place in range(start, end, 4):
        w = word(image, place)
        if w is not None and (w & 0x0f000000) == 0x0b000000:
            offset = w & 0xffffff
            if offset & 0x800000:
                offset -= 1 << 24
            targets.add((place + 8 + offset * 4) & 0xffffffff)
    return targets


def arm_program_facts(image, symbols):
    """What the relocations of the ARM program ask, read at each symbol's
    place: data words, calls across files, literal-pool words, strings."""
    problems = []
    s = symbols

    def expect(what, got, want):
        if got != want:
            problems.append("%s: got %r, expected %r" % (what, got, want))

    expect("counter", word(image, s["counter"]), 5)
    expect("counter_ptr", word(image, s["counter_ptr"]), s["counter"])
    for pointer, text in (("message", "hello, world"), ("other_message", "hello, world"),
                          ("farewell", "goodbye")):
        target = word(image, s[pointer])
        expect(pointer + " points to", None if target is None else c_string(image, target), text)
    calls = branch_targets(image, s["_start"], s["_start"] + 0x44)
    for callee in ("add", "greeting", "used_fn"):
        if s[callee] not in calls:
            problems.append("_start does not call %s (calls %s)" % (callee, sorted(map(hex, calls))))
    pool = {word(image, a) for a in range(s["_start"], s["_start"] + 0x60, 4)}
    for name in ("counter", "scratch"):
        if s[name] not in pool:
            problems.append("no literal for %s in _start" % name)
    expect("used_fn calls", branch_targets(image, s["used_fn"], s["used_fn"] + 16) & {s["chain_fn"]},
           {s["chain_fn"]})
    expect("chain_fn calls", branch_targets(image, s["chain_fn"], s["chain_fn"] + 16) & {s["back_fn"]},
           {s["back_fn"]})
    return problems


ARM_INPUTS = ["main.o", "util.o", "-L.", "-lab"]
ARM_ADDRESSES = ["-Ttext=0x8000", "-Tdata=0x20000"]


def arm_link_checks(parse, target=None):
    """The output read back by format, and the symbols from a second link
    of the same inputs into symbolsrec."""
    def check(out, err, ctx):
        path = os.path.join(ctx["tmp"], "out")
        status, _, errors = ours(ctx, "oxl-driver",
                                 ["link", "--oformat=symbolsrec"] + ARM_ADDRESSES +
                                 ["-o", path + ".sym"] + ARM_INPUTS,
                                 cwd=os.path.join(ctx["fixtures"], "link"))
        if status != 0:
            return "symbolsrec link failed: " + errors
        _, symbols = parse_srec(open(path + ".sym").read())
        with open(path, "rb") as f:
            data = f.read()
        image, _ = parse(data)
        problems = arm_program_facts(image, symbols)
        status, text, errors = ours(ctx, "strings", (["--target=" + target] if target else []) +
                                    ["-d", path])
        if status != 0 or "hello, world" not in text or "goodbye" not in text:
            problems.append("strings -d: %d %r %r" % (status, text, errors))
        return "\n".join(problems) or None
    return check


def failure(name, args, stderr, **extra):
    return case(name, args + ["-o", "{tmp}/out"], stderr=stderr, status=1, check=no_output("out"),
                **extra)


CASES = [
    # Command lines the front end refuses before it opens anything.
    failure("unknown option", ["--bogus", "main.o"],
            "oxl-driver: link: unrecognized option '--bogus'\n"),
    case("option without its value", ["main.o", "-o"], status=1,
         stderr="oxl-driver: link: option '-o' requires an argument\n"),
    failure("no inputs", [], "oxl-driver: link: no input files\n"),
    failure("bad -Ttext", ["-Ttext=0xzz", "main.o"],
            "oxl-driver: link: invalid hex number `0xzz'\n"),
    failure("bad --section-start", ["--section-start=.text", "main.o"],
            "oxl-driver: link: invalid argument to option \"--section-start\"\n"),
    failure("bad hash style", ["--hash-style=md5", "main.o"],
            "oxl-driver: link: invalid hash style `md5'\n"),
    failure("nested groups", ["--start-group", "--start-group", "main.o"],
            "oxl-driver: link: may not nest groups (--help for usage)\n"),
    failure("unended group", ["--start-group", "main.o"],
            "oxl-driver: link: no matching --end-group for --start-group\n"),
    failure("group ended early", ["main.o", "--end-group"],
            "oxl-driver: link: group ended before it began (--help for usage)\n"),
    failure("bad -z value", ["-z", "max-page-size=big", "main.o"],
            "oxl-driver: link: invalid value in -z max-page-size=big\n"),
    failure("unknown emulation", ["-m", "armelf_linux_gnu", "main.o"],
            "oxl-driver: link: unrecognised emulation mode: armelf_linux_gnu\n"),
    failure("unsupported build-id style", ["--build-id=md5", "main.o"],
            "oxl-driver: link: unsupported build-id style `md5'\n"),
    failure("build-id of an odd number of digits", ["--build-id=0x123", "main.o"],
            "oxl-driver: link: unsupported build-id style `0x123'\n"),

    # Inputs that cannot be read.
    failure("missing input", ["main.o", "nothere.o"],
            "oxl-driver: nothere.o: No such file or directory\n"),
    failure("library not found", ["main.o", "-L.", "-lnothere"],
            "oxl-driver: link: cannot find -lnothere\n"),
    failure("library found as a script naming a missing file", ["main.o", "-L.", "-lmissing"],
            "oxl-driver: missing-input.o: No such file or directory\n"),
    failure("broken input script", ["main.o", "-L.", "-lbroken"],
            "oxl-driver: ./libbroken.so: syntax error in input script\n"),
    failure("damaged object", ["main.o", "truncated.o"],
            "oxl-driver: truncated.o: file format not recognized\n"),
    # Sections whose claimed sizes run past the end of the file: the link
    # fails at once, without buffers sized from the claim.
    failure("relocations past the end of the file", ["-static", "-e", "main", "main.o", "bigrel.o"],
            "oxl-driver: warning: bigrel.o has a section extending past end of file\n"
            "oxl-driver: bigrel.o: file truncated\n"),
    failure("relocations past the end of the file, kept by -r", ["-r", "main.o", "bigrel.o"],
            "oxl-driver: warning: bigrel.o has a section extending past end of file\n"
            "oxl-driver: bigrel.o(.data): relocations extend past end of file\n"
            "oxl-driver: {tmp}/out: file truncated\n"),
    case("section past the end of the file",
         ["-static", "-e", "main", "main.o", "bigexidx.o", "liba.a", "libb.a", "-o", "{tmp}/out"],
         status=1, check=no_output(),
         stderr_contains=["oxl-driver: bigexidx.o(.ARM.exidx): section extends past end of file\n",
                          "oxl-driver: {tmp}/out: file truncated\n"]),
    failure("neither object nor script", ["main.o", "main.c"],
            "oxl-driver: main.c: file format not recognized\n"),
    failure("output format unknown", ["--oformat=nonesuch", "main.o"],
            "oxl-driver: nonesuch: invalid output format\n"),
    failure("version script missing", ["--version-script", "nothere.map", "main.o"],
            "oxl-driver: nothere.map: No such file or directory\n"),
    failure("version script without its semicolon", ["--version-script", "broken.map", "main.o"],
            "oxl-driver: broken.map: 4: syntax error in version script\n"),

    # Inputs without relocations, through the generic linker: the sections
    # follow each other from 0 unless an address is given for them.
    case("records to S-records, one section placed",
         ["-t", "--oformat=srec", "--section-start=.sec2=0x4000", "-o", "{tmp}/out",
          "../formats/prog.ihex"],
         stdout="../formats/prog.ihex\n",
         check=size_shows([[".sec1", "28", "0"], [".sec2", "23", "16384"]])),
    case("records to Intel hex, placed one after the other",
         ["--oformat=ihex", "-o", "{tmp}/out", "../formats/prog.srec"],
         check=size_shows([[".sec1", "51", "0"]])),
]

TRACE = "main.o\nutil.o\nliba.a(a1.o)\nlibb.a(b1.o)\nliba.a(a4.o)\n"

# ARM objects compiled by clang: calls across files and into archive
# members that need each other (a group named by an input script), data
# words with absolute relocations, string literals in mergeable sections
# and a common symbol.
ARM_CASES = [
    case("ARM program to S-records",
         ["-t", "--oformat=srec"] + ARM_ADDRESSES + ["-o", "{tmp}/out"] + ARM_INPUTS,
         stdout=TRACE, check=arm_link_checks(lambda d: parse_srec(d.decode()))),
    case("ARM program to Intel hex",
         ["--oformat=ihex"] + ARM_ADDRESSES + ["-o", "{tmp}/out"] + ARM_INPUTS,
         check=arm_link_checks(lambda d: parse_ihex(d.decode()))),
    case("ARM program to binary",
         ["--oformat=binary"] + ARM_ADDRESSES + ["-o", "{tmp}/out"] + ARM_INPUTS,
         check=arm_link_checks(lambda d: parse_binary(d, 0x8000), target="binary")),
    case("ARM program with the group written out and a version script",
         ["--trace", "--oformat=srec", "--version-script=exports.map", "-o", "{tmp}/out", "main.o",
          "util.o", "--start-group",
          "liba.a", "libb.a", "--end-group"],
         stdout=TRACE),
    failure("archive members that need a later archive's, without a group",
            ["--oformat=srec", "main.o", "util.o", "liba.a", "libb.a"],
            "oxl-driver: libb.a(b1.o): (.text+0x8): undefined reference to `back_fn'\n"),
    failure("undefined symbol", ["--oformat=binary", "undef.o"],
            "oxl-driver: undef.o: (.text+0x8): undefined reference to `missing'\n"),
    failure("multiple definition", ["--oformat=binary", "util.o", "dup.o"],
            "oxl-driver: dup.o: (.text+0x0): multiple definition of `add'; "
            "util.o: (.text+0x0): first defined here\n"),
    failure("relocation out of range", ["--oformat=binary", "-Tdata=0x20000", "far.o"],
            "oxl-driver: far.o: (.data+0x0): relocation truncated to fit: R_ARM_ABS16 against "
            "`far_target'\n"),
]

# Link lines as clang prints them for the armhf C library (the crt files,
# libgcc, libc.so with its input script, libc.a): the inputs and archive
# members -t names are those ld.lld --trace names on the same line (the
# order in which members are loaded may differ).
SEARCH = ["-L" + GCC, "-L" + LIB, "-L/lib", "-L/usr/lib"]
HEAD = ["-EL", "-X", "--hash-style=both", "--build-id", "--eh-frame-hdr", "-m", "armelf_linux_eabi"]
STATIC_LINE = HEAD + ["-static", LIB + "/crt1.o", LIB + "/crti.o", GCC + "/crtbeginT.o"] + SEARCH + \
    ["hello.o", "--start-group", "-lgcc", "-lgcc_eh", "-lc", "--end-group", GCC + "/crtend.o",
     LIB + "/crtn.o"]
PIE_LINE = ["-pie"] + HEAD + ["-dynamic-linker", "/lib/ld-linux-armhf.so.3", LIB + "/Scrt1.o",
                              LIB + "/crti.o", GCC + "/crtbeginS.o"] + SEARCH + \
    ["hello.o", "-lgcc", "--as-needed", "-lgcc_s", "--no-as-needed", "-lc", "-lgcc", "--as-needed",
     "-lgcc_s", "--no-as-needed", GCC + "/crtendS.o", LIB + "/crtn.o"]


def traces_as_lld(line):
    def check(out, err, ctx):
        status, text, errors = run(["ld.lld", "--trace", "-o", os.path.join(ctx["tmp"], "lld-out")] + line,
                                   cwd=os.path.join(ctx["fixtures"], "link"))
        if status != 0:
            return "ld.lld failed: " + errors
        traced, theirs = sorted(out.decode().splitlines()), sorted(text.splitlines())
        if traced != theirs:
            return "-t names, ld.lld --trace does not: %s\nld.lld --trace names, -t does not: %s" % (
                sorted(set(traced) - set(theirs)), sorted(set(theirs) - set(traced)))
        return None
    return check


# The link itself may not be finished by every output yet: only the trace
# is compared.
TRACE_CASES = [
    case("armhf static link traces the members ld.lld does", ["-t", "-o", "{tmp}/out"] + STATIC_LINE,
         status=(0, 1), stderr_any=True, check=traces_as_lld(STATIC_LINE)),
    case("armhf PIE link traces the inputs ld.lld does", ["--trace", "-o", "{tmp}/out"] + PIE_LINE,
         status=(0, 1), stderr_any=True, check=traces_as_lld(PIE_LINE)),
]



def build_id_note(expected_hex=None):
    """The program carries one build-id note in a PT_NOTE segment that
    llvm-readelf reads without a warning: the given bytes, or else the
    SHA-1 of the file as written with the descriptor still zero; the
    program runs."""
    def check(out, err, ctx):
        path = os.path.join(ctx["tmp"], "out")
        text, problem = readelf(path, "-n", "-l")
        if problem or "  NOTE  " not in text:
            return problem or "no NOTE segment:\n%s" % text
        ids = [line.split()[-1] for line in text.splitlines() if "Build ID:" in line]
        data = bytearray(open(path, "rb").read())
        if expected_hex is None:
            if len(ids) != 1 or len(ids[0]) != 40:
                return "build ids %r" % ids
            at = data.find(bytes.fromhex(ids[0]))
            data[at:at + 20] = bytes(20)
            expected = hashlib.sha1(data).hexdigest()
        else:
            expected = expected_hex
        if ids != [expected]:
            return "build ids %r, expected [%r]" % (ids, expected)
        status, printed, _ = run(["qemu-arm", path])
        if status != 42 or not printed.startswith("two\n"):
            return "the program ran with %d: %r" % (status, printed)
        return None
    return check


def relinked_build_id(out, err, ctx):
    """A relocatable output carries no build-id note of its own (a later
    link names the build, and would otherwise carry two notes); the program
    linked from it with --build-id carries one, of its own bytes."""
    part = os.path.join(ctx["tmp"], "part.o")
    text, problem = readelf(part, "-S", "-n")
    if problem or ".note.gnu.build-id" in text or "Build ID" in text:
        return problem or "the relocatable output has a build-id note:\n%s" % text
    status, _, errors = ours(ctx, "oxl-driver", ["link", "--build-id", "-static", "-e", "_start", "-o",
                                                 os.path.join(ctx["tmp"], "out"), part])
    if status != 0 or errors:
        return "the link of part.o failed (%d): %s" % (status, errors)
    return build_id_note()(out, err, ctx)


# The words of clang's link line on a freestanding program: the emulation
# picks the output's target, an unknown -z keyword is reported and passed
# over, --build-id writes its note.
BUILD_ID_CASES = [
    case("build-id as the SHA-1 of the output",
         ["-EL", "-X", "-m", "armelf_linux_eabi", "--build-id", "-static", "-e", "_start",
          "-o", "{tmp}/out", "../arm-static/single_arm.o"],
         check=build_id_note()),
    case("build-id given in hexadecimal, an unknown -z keyword",
         ["-z", "nosuchword", "--build-id=0x0123456789abcdef", "-static", "-e", "_start",
          "-o", "{tmp}/out", "../arm-static/single_arm.o"],
         stderr="oxl-driver: link: warning: -z nosuchword ignored\n",
         check=build_id_note("0123456789abcdef")),
    case("build-id in a relocatable link: none, until the program is linked",
         ["-r", "--build-id", "-o", "{tmp}/part.o", "../arm-static/single_arm.o"],
         check=relinked_build_id),
]

CASES += ARM_CASES + TRACE_CASES + BUILD_ID_CASES
