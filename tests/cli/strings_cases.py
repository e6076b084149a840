"""Runs of the strings program: options, encodings, display modes, messages
and exit statuses. Inputs are in tests/fixtures/strings (make_fixtures.py
there says what each holds)."""
import os
import re
import sys

F = "{fixtures}/strings/"

USAGE_HEAD = ("Usage: strings [option(s)] [file(s)]\n"
              " Display printable strings in [file(s)] (stdin by default)\n"
              " The options are:\n"
              "  -a - --all                Scan the entire file, not just the data section [default]\n")
USAGE_TAIL = ("  -v -V --version           Print the program's version number\n"
              "strings: supported targets:")


def no_bug_line(out, err):
    if b"Report bugs" in err:
        return "the help text of a usage error carries the bug-report line"
    return None


def usage_error(name, args, **extra):
    case = {"name": name, "prog": "strings", "args": args, "stdout": "",
            "stderr_contains": [USAGE_HEAD, USAGE_TAIL], "status": 1, "check": no_bug_line}
    case.update(extra)
    return case


def write_files(files):
    def setup(tmp):
        for name, data in files.items():
            with open(os.path.join(tmp, name), "wb") as f:
                f.write(data)
    return setup


def sanitized(path):
    """True when the program was built with AddressSanitizer, which cannot
    start under an address-space limit."""
    try:
        with open(path, "rb") as f:
            return b"__asan_init" in f.read()
    except OSError:
        return False


def fixtures_dir():
    for i, a in enumerate(sys.argv):
        if a == "--fixtures" and i + 1 < len(sys.argv):
            return os.path.abspath(sys.argv[i + 1])
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")


def whole_file_runs(name):
    """The default whole-file scan of a fixture, with hexadecimal offsets:
    every run of at least 4 bytes that are TAB or 0x20-0x7e."""
    with open(os.path.join(fixtures_dir(), "strings", name), "rb") as f:
        data = f.read()
    return b"".join(b"%7x %s\n" % (m.start(), m.group())
                    for m in re.finditer(rb"[\t\x20-\x7e]{4,}", data))


def strings_binary():
    for i, a in enumerate(sys.argv):
        if a == "--bin" and i + 1 < len(sys.argv) and sys.argv[i + 1].startswith("strings="):
            return sys.argv[i + 1].split("=", 1)[1]
    return None


DATA_RUNS = "     34 read-only text in rodata\n     4d writable text in data\n"
MIXED = "abcd\nhello world\ntab\there\n lead and trail \n12345678\n"
UTF8_ESCAPE = ("      0 caf\\u00e9!\n      7 \\u20ac uro\n     15 x\\u01f600yz\n"
               "     24 ABCD\n     29 abc\\u00e9defg\n")

CASES = [
    # Whole files, default settings.
    {"name": "default", "prog": "strings", "args": [F + "mixed.bin"], "stdout": MIXED},
    {"name": "nothing long enough", "prog": "strings", "args": [F + "short_runs.bin"], "stdout": ""},
    {"name": "empty file", "prog": "strings", "args": ["{tmp}/empty"],
     "setup": write_files({"empty": b""}), "stdout": ""},
    {"name": "standard input", "prog": "strings", "args": ["-f"], "stdin": "xyzzy\0plugh",
     "stdout": "{standard input}: xyzzy\n{standard input}: plugh\n"},
    {"name": "file names", "prog": "strings", "args": ["--print-file-name", F + "short_runs.bin", F + "at4096.bin"],
     "stdout": "{fixtures}/strings/at4096.bin: found it\n"},
    {"name": "eight-bit", "prog": "strings", "args": ["-e", "S", F + "mixed.bin"],
     "stdout": b"abcd\nhello world\n\x80tab\there\n\xe9t\xe9\xe9t\xe9\n lead and trail \n12345678\n"},
    {"name": "all white space", "prog": "strings", "args": ["-w", F + "mixed.bin"],
     "stdout": "abcd\nhello world\ntab\there\n lead and trail \nx\n\ny z\r\n12345678\n"},
    {"name": "long white-space option", "prog": "strings", "args": ["--include-all-whitespace", "-n", "9", F + "mixed.bin"],
     "stdout": "hello world\n lead and trail \nx\n\ny z\r\n12345678\n"},

    # The minimum length and its limits.
    {"name": "-n 6", "prog": "strings", "args": ["-n", "6", F + "mixed.bin"],
     "stdout": "hello world\ntab\there\n lead and trail \n12345678\n"},
    {"name": "--bytes hexadecimal", "prog": "strings", "args": ["--bytes=0x10", F + "mixed.bin"],
     "stdout": " lead and trail \n"},
    {"name": "-n 0", "prog": "strings", "args": ["-n", "0", F + "mixed.bin"], "status": 1,
     "stdout": "", "stderr": "strings: minimum string length is too small: 0\n"},
    {"name": "-n 4294967295", "prog": "strings", "args": ["-n", "4294967295", F + "mixed.bin"], "status": 1,
     "stdout": "", "stderr": "strings: minimum string length 4294967295 is too big\n"},
    {"name": "-n 4294967296", "prog": "strings", "args": ["-n", "4294967296", F + "mixed.bin"], "status": 1,
     "stdout": "", "stderr": "strings: minimum string length is too big: 4294967296\n"},
    {"name": "-n 12x", "prog": "strings", "args": ["-n", "12x", F + "mixed.bin"], "status": 1,
     "stdout": "", "stderr": "strings: invalid integer argument 12x\n"},
    # The run buffer of 4 GB is only reserved, never touched; under
    # AddressSanitizer reserving it still costs seconds, hence the timeout.
    {"name": "-n 4294967294 prints nothing", "prog": "strings", "args": ["-n", "4294967294", F + "mixed.bin"],
     "stdout": "", "timeout": 300},
    {"name": "digits option", "prog": "strings", "args": ["-8", F + "mixed.bin"],
     "stdout": "hello world\ntab\there\n lead and trail \n12345678\n"},
    {"name": "two-digit option", "prog": "strings", "args": ["-11", F + "mixed.bin"],
     "stdout": "hello world\n lead and trail \n"},
    {"name": "-5 then -n 10", "prog": "strings", "args": ["-5", "-n", "10", F + "mixed.bin"],
     "stdout": "hello world\ntab\there\n lead and trail \n12345678\n"},
    {"name": "-n 10 then -5", "prog": "strings", "args": ["-n", "10", "-5", F + "mixed.bin"],
     "stdout": "hello world\ntab\there\n lead and trail \n12345678\n"},
    {"name": "digits after an operand", "prog": "strings", "args": [F + "mixed.bin", "-16"],
     "stdout": " lead and trail \n"},
    # The element holding the last digit is the number, letters and all.
    {"name": "-20f", "prog": "strings", "args": ["-20f", F + "mixed.bin"], "status": 1,
     "stdout": "", "stderr": "strings: invalid integer argument 20f\n"},
    {"name": "-f9", "prog": "strings", "args": ["-f9", F + "mixed.bin"], "status": 1,
     "stdout": "", "stderr": "strings: invalid integer argument f9\n"},
    {"name": "-5 then -0", "prog": "strings", "args": ["-5", "-0", F + "mixed.bin"], "status": 1,
     "stdout": "", "stderr": "strings: minimum string length is too small: 0\n"},

    # Radix.
    {"name": "-t x at 4096", "prog": "strings", "args": ["-t", "x", F + "at4096.bin"],
     "stdout": "   1000 found it\n"},
    {"name": "-t d", "prog": "strings", "args": ["--radix=d", F + "at4096.bin"], "stdout": "   4096 found it\n"},
    {"name": "-o", "prog": "strings", "args": ["-o", F + "at4096.bin"], "stdout": "  10000 found it\n"},
    {"name": "-f with -t x", "prog": "strings", "args": ["-f", "-tx", F + "mixed.bin"],
     "stdout": "".join("{fixtures}/strings/mixed.bin: %7x %s\n" % (o, s) for o, s in
                       ((4, "abcd"), (10, "hello world"), (23, "tab\there"), (40, " lead and trail "),
                        (65, "12345678")))},

    # Usage errors.
    usage_error("-e x", ["-e", "x", F + "mixed.bin"]),
    usage_error("-e ss", ["-e", "ss", F + "mixed.bin"]),
    usage_error("-t q", ["-t", "q", F + "mixed.bin"]),
    usage_error("-t dd", ["-t", "dd", F + "mixed.bin"]),
    usage_error("unknown option", ["-q", F + "mixed.bin"],
                stderr_contains=["strings: invalid option -- q\n" + USAGE_HEAD, USAGE_TAIL]),
    usage_error("lone dash", ["-"]),
    usage_error("dashes only", ["-d", "-", "-"]),
    {"name": "help", "prog": "strings", "args": ["--help"], "stderr": "",
     "stdout_contains": [USAGE_HEAD, USAGE_TAIL, "\nReport bugs to "]},
    {"name": "-H", "prog": "strings", "args": ["-H", "no-such-file"], "stdout_contains": [USAGE_HEAD]},
    {"name": "version", "prog": "strings", "args": ["-V"],
     "stdout_contains": ["Kov strings (Kov Marlwood) 2.44\n"]},
    {"name": "--version", "prog": "strings", "args": ["--version", "no-such-file"],
     "stdout_contains": ["Kov strings (Kov Marlwood) 2.44\n"]},
    {"name": "bad -U", "prog": "strings", "args": ["-U", "hx", F + "utf8.bin"], "status": 1,
     "stdout": "", "stderr": "strings: invalid argument to -U/--unicode: hx\n"},

    # Wider encodings.
    {"name": "-e l at an odd offset", "prog": "strings", "args": ["-e", "l", "-t", "d", F + "wide.bin"],
     "stdout": "      1 ABCD\n"},
    {"name": "-e b", "prog": "strings", "args": ["--encoding=b", "-t", "d", F + "wide.bin"],
     "stdout": "     11 Big!\n"},
    {"name": "-e L", "prog": "strings", "args": ["-eL", "-t", "d", F + "wide.bin"], "stdout": "     20 wide\n"},
    {"name": "-e B", "prog": "strings", "args": ["-e", "B", "-t", "d", F + "wide.bin"],
     "stdout": "     37 WIDE\n"},

    # UTF-8.
    {"name": "-U escape", "prog": "strings", "args": ["-U", "escape", "-t", "d", F + "utf8.bin"],
     "stdout": UTF8_ESCAPE},
    {"name": "-U escape forces 8-bit over -e l", "prog": "strings",
     "args": ["-e", "l", "--unicode=e", "-t", "d", F + "utf8.bin"], "stdout": UTF8_ESCAPE},
    {"name": "-U hex", "prog": "strings", "args": ["-U", "x", F + "utf8.bin"],
     "stdout": "caf<0xc3a9>!\n<0xe282ac> uro\nx<0xf09f9880>yz\nABCD\nabc<0xc3a9>defg\n"},
    {"name": "-U locale", "prog": "strings", "args": ["-U", "locale", F + "utf8.bin"],
     "stdout": "caf\u00e9!\n\u20ac uro\nx\U0001f600yz\nABCD\nabc\u00e9defg\n"},
    {"name": "-U highlight on a pipe", "prog": "strings", "args": ["-U", "highlight", "-t", "d", F + "utf8.bin"],
     "stdout": UTF8_ESCAPE},
    {"name": "-U invalid", "prog": "strings", "args": ["-U", "i", "-t", "d", F + "utf8.bin"],
     "stdout": "     10  uro\n     24 ABCD\n     34 defg\n"},
    {"name": "-U default", "prog": "strings", "args": ["-U", "default", "-e", "l", "-t", "d", F + "wide.bin"],
     "stdout": "      1 ABCD\n"},
    {"name": "broken lead from a stream", "prog": "strings", "args": ["-U", "escape", "-t", "d"],
     "stdin": b"abcd\xc3efgh", "stdout": "      0 abcd\n      5 efgh\n"},

    # Separator.
    {"name": "-s comma", "prog": "strings", "args": ["-s", ",", F + "mixed.bin"],
     "stdout": "abcd,hello world,tab\there, lead and trail ,12345678,"},
    {"name": "empty separator", "prog": "strings", "args": ["--output-separator=", "-n", "8", F + "mixed.bin"],
     "stdout": "hello worldtab\there lead and trail 12345678"},

    # Operands.
    {"name": "file then dash", "prog": "strings", "args": [F + "at4096.bin", "-"], "stdout": "found it\n"},
    {"name": "missing file", "prog": "strings", "args": ["nope", F + "at4096.bin"], "status": 1,
     "stdout": "found it\n", "stderr": "strings: 'nope': No such file\n"},
    {"name": "directory", "prog": "strings", "args": [F + "at4096.bin", "{tmp}"], "status": 1,
     "stdout": "found it\n", "stderr": "strings: Warning: '{tmp}' is a directory\n"},
    {"name": "not a directory on the way", "prog": "strings", "args": [F + "at4096.bin/x"], "status": 1,
     "stdout": "", "stderr": "strings: Warning: could not locate '{fixtures}/strings/at4096.bin/x'.  reason: Not a directory\n"},
    {"name": "-d on a text file", "prog": "strings", "args": ["-d", F + "mixed.bin"], "stdout": MIXED},
    {"name": "-d with an unknown target", "prog": "strings", "args": ["-d", "-T", "no-such-target", F + "mixed.bin"],
     "stdout": MIXED},
    # Only the loaded sections with contents of an object file, at their file
    # offsets (.rodata at 0x34, .data at 0x4d), in either byte order.
    {"name": "-d on an object", "prog": "strings", "args": ["-d", "-t", "x", F + "data_sections.o"],
     "stdout": DATA_RUNS},
    {"name": "-d on a big-endian object", "prog": "strings", "args": ["--data", "-tx", F + "data_sections_be.o"],
     "stdout": DATA_RUNS},
    {"name": "-d with the object's target", "prog": "strings",
     "args": ["-d", "-T", "elf32-littlearm", "-t", "x", F + "data_sections.o"], "stdout": DATA_RUNS},
    # A target that does not fit the file does not keep detection from
    # finding the one that does.
    {"name": "-d with another target", "prog": "strings",
     "args": ["-d", "--target=elf32-bigarm", "-t", "x", F + "data_sections.o"], "stdout": DATA_RUNS},
    {"name": "-d without loaded contents", "prog": "strings", "args": ["-d", "-t", "x", F + "bss_only.o"],
     "stdout": whole_file_runs("bss_only.o")},
    {"name": "dash ends -d", "prog": "strings", "args": ["-d", "-t", "x", F + "data_sections.o", "-", F + "data_sections.o"],
     "stdout": DATA_RUNS.encode() + whole_file_runs("data_sections.o")},
    {"name": "-d -f names each run", "prog": "strings", "args": ["-d", "-f", F + "data_sections.o"],
     "stdout": "{fixtures}/strings/data_sections.o: read-only text in rodata\n"
               "{fixtures}/strings/data_sections.o: writable text in data\n"},
    # An unreadable section is reported and skipped; the file does not fail.
    {"name": "-d with a section past the end", "prog": "strings", "args": ["-d", "-t", "x", F + "rodata_past_end.o"],
     "stdout": "     4d writable text in data\n",
     "stderr_contains": ["strings: {fixtures}/strings/rodata_past_end.o: Reading section .rodata failed: "]},
    {"name": "-d with a section larger than the file", "prog": "strings", "args": ["-d", "-t", "x", F + "huge_data.o"],
     "stdout": "     34 read-only text in rodata\n",
     "stderr_contains": ["strings: {fixtures}/strings/huge_data.o: Reading section .data failed: "]},
    {"name": "-d on a truncated object", "prog": "strings", "args": ["-d", "-t", "x", F + "truncated.o"],
     "stdout": whole_file_runs("truncated.o"), "stderr_any": True},
    {"name": "-d on an archive", "prog": "strings", "args": ["-d", "-t", "x", F + "data_sections.a"],
     "stdout": whole_file_runs("data_sections.a")},
    {"name": "-a after -d", "prog": "strings", "args": ["--data", "--all", F + "mixed.bin"], "stdout": MIXED},
    {"name": "response file", "prog": "strings", "args": ["@{tmp}/opts", "{tmp}/in"],
     "setup": write_files({"opts": b"-n 6\n--print-file-name\n", "in": b"short\0longer one\0"}),
     "stdout": "{tmp}/in: longer one\n"},
]

# The buffer for a run of 4000000000 characters cannot be had under the
# limit: the allocation-failure report ends the program.
_bin = strings_binary()
if _bin is None or not sanitized(_bin):
    CASES.append({"name": "allocation failure", "prog": "strings", "args": ["-n", "4000000000", F + "mixed.bin"],
                  "rlimit_as": 512 << 20, "status": 1, "stdout": "",
                  "stderr": "\nstrings: out of memory allocating 4000000001 bytes\n"})
    # The UTF-8 scan holds four bytes per character: the size is worked out
    # in 64 bits, so the largest minimum asks for all of it instead of a
    # wrapped-around small buffer.
    CASES.append({"name": "UTF-8 buffer size does not wrap", "prog": "strings",
                  "args": ["-U", "escape", "-n", "4294967294", F + "utf8.bin"],
                  "rlimit_as": 512 << 20, "status": 1, "stdout": "",
                  "stderr": "\nstrings: out of memory allocating 17179869177 bytes\n"})
