"""size and strings -d on the simple formats: Intel hex, S-records,
symbolsrec and Tektronix hex found by format detection, raw binary only when
named, and the readers' messages for damaged records. Inputs are in
tests/fixtures/formats (make_fixtures.sh, make_text_fixtures.py); each case
runs in that directory so that names print as given."""

import itertools
import os
import sys

FMT = "{fixtures}/formats"

BERKELEY_HEAD = "   text\t   data\t    bss\t    dec\t    hex\tfilename\n"

# The same two runs of data in every text format: 28 bytes at 0x100 and 23
# at 0x10200.
RUNS_SYSV_HEX = ("section   size      addr\n"
                 ".sec1   0x1c     0x100\n"
                 ".sec2   0x17   0x10200\n"
                 "Total   0x33\n\n\n")
STRINGS = "hello from the text formats\nsecond string here\n"


def case(name, prog, args, **extra):
    c = {"name": name, "prog": prog, "args": args, "cwd": FMT}
    c.update(extra)
    return c


def not_recognized(name, fixture, message):
    """A damaged file: the reader's message, then size's verdict; strings
    reports the message and scans the whole file instead."""
    prefix = fixture + ":" if message else ""
    size_err = ("size: " + prefix + message + "\n" if message else "") + \
        "size: " + fixture + ": file format not recognized\n"
    strings_err = "strings: " + prefix + message + "\n" if message else ""
    return [
        case("size " + name, "size", [fixture], stdout="", stderr=size_err, status=3),
        case("strings -d " + name, "strings", ["-d", fixture], stderr=strings_err,
             stdout_contains=[":" if fixture.endswith("ihex") else ("S1" if fixture.endswith("srec") else "%")]),
    ]


CASES = []
for fixture in ["prog.ihex", "prog.srec", "prog.symsrec"]:
    CASES += [
        case("size " + fixture, "size", [fixture],
             stdout=BERKELEY_HEAD + "      0\t     51\t      0\t     51\t     33\t" + fixture + "\n"),
        case("size -A -x " + fixture, "size", ["-A", "-x", fixture],
             stdout=fixture + "  :\n" + RUNS_SYSV_HEX),
        case("strings -d " + fixture, "strings", ["-d", fixture], stdout=STRINGS),
    ]

CASES += [
    # Tektronix hex keeps section names; the code symbol marks .text as code.
    case("size prog.tekhex", "size", ["prog.tekhex"],
         stdout=BERKELEY_HEAD + "     28\t     23\t      0\t     51\t     33\tprog.tekhex\n"),
    case("size -A -x prog.tekhex", "size", ["-A", "-x", "prog.tekhex"],
         stdout="prog.tekhex  :\n"
                "section   size      addr\n"
                ".text   0x1c     0x100\n"
                ".data   0x17   0x10200\n"
                "Total   0x33\n\n\n"),
    case("strings -d prog.tekhex", "strings", ["-d", "prog.tekhex"], stdout=STRINGS),

    # An S6 record between contiguous data records: one section, readable.
    case("size -A S6 inside a run", "size", ["-A", "s6_inside.srec"],
         stdout="s6_inside.srec  :\n"
                "section   size   addr\n"
                ".sec1     28    256\n"
                "Total     28\n\n\n"),
    case("strings -d S6 inside a run", "strings", ["-d", "s6_inside.srec"],
         stdout="hello from the text formats\n"),

    # llvm-objcopy's Intel hex of an ARM executable: .text and .rodata run
    # together, .data at its load address.
    case("size -A objcopy ihex", "size", ["-A", "-x", "arm_prog.ihex"],
         stdout="arm_prog.ihex  :\n"
                "section   size     addr\n"
                ".sec1   0x77   0x8000\n"
                ".sec2   0x14   0x9000\n"
                "Total   0x8b\n\n\n"),
    case("strings -d objcopy ihex", "strings", ["-d", "arm_prog.ihex"],
         stdout="hello from the formats fixture\n"),

    # Raw binary: only when named, as one .data section of the whole file.
    case("size --target=binary", "size", ["--target=binary", "raw.bin"],
         stdout=BERKELEY_HEAD + "      0\t     21\t      0\t     21\t     15\traw.bin\n"),
    case("size -A --target=binary", "size", ["-A", "--target=binary", "raw.bin"],
         stdout="raw.bin  :\n"
                "section   size   addr\n"
                ".data     21      0\n"
                "Total     21\n\n\n"),
    case("strings -d -T binary", "strings", ["-d", "-T", "binary", "raw.bin"],
         stdout="raw binary bytes\n"),
    case("size detection never picks binary", "size", ["raw.bin"], stdout="",
         stderr="size: raw.bin: file format not recognized\n", status=3),
    # Named target on a text file: read as its 205 raw bytes, not as records.
    case("size --target=binary on Intel hex", "size", ["--target=binary", "prog.ihex"],
         stdout=BERKELEY_HEAD + "      0\t    205\t      0\t    205\t     cd\tprog.ihex\n"),
]

CASES += not_recognized("ihex bad checksum", "bad_checksum.ihex",
                        "2: bad checksum in Intel Hex file (expected 94, found 255)")
CASES += not_recognized("ihex bad character", "bad_char.ihex",
                        "2: unexpected character `\\007' in Intel Hex file")
CASES += not_recognized("ihex bad type", "bad_type.ihex",
                        "2: unrecognized ihex type 6 in Intel Hex file")
CASES += not_recognized("ihex truncated", "truncated.ihex", "")
CASES += not_recognized("srec bad checksum", "bad_checksum.srec", "2: bad checksum in S-record file")
CASES += not_recognized("srec byte count", "bad_count.srec", "2: byte count 2 too small")
CASES += not_recognized("srec bad character", "bad_char.srec",
                        "2: unexpected character `X' in S-record file")
CASES += not_recognized("srec truncated", "truncated.srec", "")
CASES += not_recognized("tekhex bad length", "bad_length.tekhex", "")


# Tektronix hex files of many small records: the reader's memory grows with
# the file, not with a whole 8 KiB chunk (or more) per record. The limits
# are about 60 times the inputs; AddressSanitizer cannot start under an
# address-space limit, so its builds leave these cases out.
def size_binary():
    for i, a in enumerate(sys.argv):
        if a == "--bin" and i + 1 < len(sys.argv) and sys.argv[i + 1].startswith("size="):
            return sys.argv[i + 1].split("=", 1)[1]
    return None


def sanitized(path):
    try:
        with open(path, "rb") as f:
            return b"__asan_init" in f.read()
    except OSError:
        return False


def tek_record(rtype, payload):
    return "%%%02X%s00%s" % (len(payload) + 5, rtype, payload)


def write_tekhex(name, records):
    def setup(tmp):
        with open(os.path.join(tmp, name), "w") as f:
            f.write("".join(records()) + "%0781010\n")
    return setup


def scattered_bytes():
    # One byte in each of 120000 chunks, 17 characters a record.
    return (tek_record("6", "8%08X11" % (i << 16)) for i in range(120000))


def many_sections():
    # 100000 sections with names of up to three characters.
    alpha = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
    names = itertools.chain.from_iterable(
        ("".join(t) for t in itertools.product(alpha, repeat=n)) for n in (1, 2, 3))
    return (tek_record("3", "%X%s1%X%X%X%X" % (len(name), name, 1, i & 0xF, 1, i & 0xF))
            for i, name in zip(range(100000), names))


def many_symbols():
    # 300000 symbols of one section, 48 to a record.
    items = "01a10" * 48
    return (tek_record("3", "1s" + items) for _ in range(6250))


ZERO_SIZE = "      0\t      0\t      0\t      0\t      0\t"
_size = size_binary()
if _size is None or not sanitized(_size):
    CASES += [
        case("size tekhex scattered bytes in bounded memory", "size", ["scattered.hex"],
             cwd="{tmp}", setup=write_tekhex("scattered.hex", scattered_bytes),
             rlimit_as=128 << 20, stdout=BERKELEY_HEAD + ZERO_SIZE + "scattered.hex\n"),
        case("size tekhex many sections in bounded memory", "size", ["sections.hex"],
             cwd="{tmp}", setup=write_tekhex("sections.hex", many_sections),
             rlimit_as=128 << 20, stdout=BERKELEY_HEAD + ZERO_SIZE + "sections.hex\n"),
        case("size tekhex many symbols in bounded memory", "size", ["symbols.hex"],
             cwd="{tmp}", setup=write_tekhex("symbols.hex", many_symbols),
             rlimit_as=128 << 20, stdout=BERKELEY_HEAD + ZERO_SIZE + "symbols.hex\n"),
    ]
