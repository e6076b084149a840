"""Runs of the size program: the three layouts, radixes, totals, common
symbols, archives of every kind, core files, messages and exit statuses.
Inputs are in tests/fixtures/size (make_fixtures.sh), tests/fixtures/archive
(make_archives.py) and tests/fixtures/corefile (make_cores.py); each case runs
in the input's directory so that names print as given."""
import os

SIZE = "{fixtures}/size"
ARCH = "{fixtures}/archive"
CORE = "{fixtures}/corefile"

BERKELEY_HEAD = "   text\t   data\t    bss\t    dec\t    hex\tfilename\n"
OCTAL_HEAD = "   text\t   data\t    bss\t    oct\t    hex\tfilename\n"
KOV_HEAD = "      text       data        bss      total filename\n"
SZ_LINE = "    288\t     16\t      8\t    312\t    138\t"
SMALL_LINE = "     17\t      3\t      5\t     25\t     19\t"
LONG_LINE = "      7\t      0\t      0\t      7\t      7\t"
SZ_SYSV = ("section   size   addr\n"
           ".text      256      0\n"
           ".rodata     32      0\n"
           ".data       16      0\n"
           ".bss         8      0\n"
           "Total      312\n\n\n")

USAGE_LINES = [
    "Usage: size [option(s)] [file(s)]\n",
    " Displays the sizes of sections inside binary files\n",
    " If no input file(s) are specified, a.out is assumed\n",
    " The options are:\n",
    "  -A|-B|-K  --format={sysv|berkeley|kov}  Select output style (default is berkeley)\n",
    "  -o|-d|-x  --radix={8|10|16}         Display numbers in octal, decimal or hex\n",
    "  -t        --totals                  Display the total sizes (Berkeley only)\n",
    "  -f                                  Ignored.\n",
    "            --common                  Display total size for *COM* syms\n",
    "            --target=<oxlname>        Set the binary file format\n",
    "            @<file>                   Read options from <file>\n",
    "  -h|-H|-?  --help                    Display this information\n",
    "  -v|-V     --version                 Display the program's version\n",
    "\n",
    "size: supported targets: elf32-littlearm ",
]
USAGE = "".join(USAGE_LINES[:-1])


def case(name, args, cwd=SIZE, **extra):
    c = {"name": name, "prog": "size", "args": args, "cwd": cwd}
    c.update(extra)
    return c


def no_bug_line(out, err):
    return "a usage error must not print the bug-report line" if b"Report bugs" in err else None


def make_file(name, data):
    def setup(tmp):
        with open(os.path.join(tmp, name), "wb") as f:
            f.write(data)
    return setup


CASES = [
    # Layouts of one object: 0x100 code, 0x20 read-only data, 0x10 data, 0x8 bss.
    case("berkeley", ["sz.o"], stdout=BERKELEY_HEAD + SZ_LINE + "sz.o\n"),
    case("berkeley -B after -A", ["-A", "-B", "sz.o"], stdout=BERKELEY_HEAD + SZ_LINE + "sz.o\n"),
    case("kov counts read-only data as data", ["-K", "sz.o"],
         stdout=KOV_HEAD + "       256         48          8        312 sz.o\n"),
    case("--format=kov", ["--format=kov", "sz.o"],
         stdout=KOV_HEAD + "       256         48          8        312 sz.o\n"),
    case("sysv", ["-A", "sz.o"], stdout="sz.o  :\n" + SZ_SYSV),
    case("--format=SYSV", ["--format=SYSV", "sz.o"], stdout="sz.o  :\n" + SZ_SYSV),
    case("-f is ignored", ["-f", "sz.o"], stdout=BERKELEY_HEAD + SZ_LINE + "sz.o\n"),
    # Radixes.
    case("octal", ["-o", "sz.o"], stdout=OCTAL_HEAD + "   0440\t    020\t    010\t    470\t    138\tsz.o\n"),
    case("--radix=8", ["--radix=8", "sz.o"],
         stdout=OCTAL_HEAD + "   0440\t    020\t    010\t    470\t    138\tsz.o\n"),
    case("hex keeps decimal and hex totals", ["-x", "sz.o"],
         stdout=BERKELEY_HEAD + "  0x120\t   0x10\t    0x8\t    312\t    138\tsz.o\n"),
    case("--radix=16 kov", ["--radix=16", "-K", "sz.o"],
         stdout=KOV_HEAD + "     0x100       0x30        0x8      0x138 sz.o\n"),
    case("--radix=10 after -x", ["-x", "--radix=10", "sz.o"], stdout=BERKELEY_HEAD + SZ_LINE + "sz.o\n"),
    case("sysv octal", ["-A", "-o", "sz.o"],
         stdout=("sz.o  :\nsection   size   addr\n.text     0400     00\n.rodata    040     00\n"
                 ".data      020     00\n.bss       010     00\nTotal     0470\n\n\n")),
    case("sysv hex", ["-A", "-x", "sz.o"],
         stdout=("sz.o  :\nsection    size   addr\n.text     0x100    0x0\n.rodata    0x20    0x0\n"
                 ".data      0x10    0x0\n.bss        0x8    0x0\nTotal     0x138\n\n\n")),
    case("--radix=7", ["--radix=7", "sz.o"], stdout="", stderr="size: Invalid radix: 7\n\n", status=1),
    case("--radix=abc", ["--radix=abc", "sz.o"], stdout="", stderr="size: Invalid radix: abc\n\n", status=1),
    case("--format=x", ["--format=x", "sz.o"], stdout="",
         stderr="size: invalid argument to --format: x\n", status=1),
    # Totals.
    case("-t", ["-t", "sz.o", "small.o"],
         stdout=(BERKELEY_HEAD + SZ_LINE + "sz.o\n" + SMALL_LINE + "small.o\n" +
                 "    305\t     19\t     13\t    337\t    151\t(TOTALS)\n")),
    case("--totals kov", ["--totals", "-K", "sz.o", "small.o"],
         stdout=(KOV_HEAD + "       256         48          8        312 sz.o\n" +
                 "        17          3          5         25 small.o\n" +
                 "       273         51         13        337 (TOTALS)\n")),
    case("-t octal", ["-t", "-o", "sz.o"],
         stdout=(OCTAL_HEAD + "   0440\t    020\t    010\t    470\t    138\tsz.o\n" +
                 "   0440\t    020\t    010\t    470\t    138\t(TOTALS)\n")),
    case("-t in sysv prints no totals", ["-t", "-A", "sz.o"], stdout="sz.o  :\n" + SZ_SYSV),
    case("-t with nothing printed", ["-t", "empty.o"],
         stdout="      0\t      0\t      0\t      0\t      0\t(TOTALS)\n", status=1),
    # Common symbols (0x40 + 0x10 bytes).
    case("--common", ["--common", "small.o"], stdout=BERKELEY_HEAD + "     17\t      3\t     85\t    105\t     69\tsmall.o\n"),
    case("--common sysv", ["--common", "-A", "small.o"],
         stdout=("small.o  :\nsection   size   addr\n.text     17      0\n.data      3      0\n"
                 ".bss       5      0\n*COM*     80      0\nTotal    105\n\n\n")),
    # Messages and statuses.
    case("no operands", [], cwd="{tmp}", stdout="", stderr="size: 'a.out': No such file\n", status=1),
    case("a.out by default", [], cwd="{tmp}", setup=make_file("a.out", open(os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "size", "sz.o"), "rb").read()),
        stdout=BERKELEY_HEAD + SZ_LINE + "a.out\n"),
    case("missing file", ["nothere.o"], stdout="", stderr="size: 'nothere.o': No such file\n", status=1),
    # Standard output to a pipe is buffered in large blocks; a message still
    # comes after the lines printed before it.
    case("message between lines", ["sz.o", "nothere.o", "text.o", "sz.o"], merge_stderr=True,
         stdout=BERKELEY_HEAD + SZ_LINE + "sz.o\n" + "size: 'nothere.o': No such file\n" +
         "size: text.o: file format not recognized\n" + SZ_LINE + "sz.o\n", status=3),
    case("directory", ["."], stdout="", stderr="size: Warning: '.' is a directory\n", status=1),
    case("empty file is silent", ["empty.o"], stdout="", stderr="", status=1),
    case("not an object", ["text.o"], stdout="", stderr="size: text.o: file format not recognized\n", status=3),
    case("failures go on with the next operand", ["text.o", "sz.o", "nothere.o"],
         stdout=BERKELEY_HEAD + SZ_LINE + "sz.o\n",
         stderr="size: text.o: file format not recognized\nsize: 'nothere.o': No such file\n", status=1),
    case("unknown target", ["--target=nosuch", "sz.o"], stdout="", stderr="size: sz.o: invalid oxl target\n",
         status=1),
    case("--target=elf32-little", ["--target=elf32-little", "sz.o"], stdout=BERKELEY_HEAD + SZ_LINE + "sz.o\n"),
    case("response file", ["@{tmp}/opts"], setup=make_file("opts", b"-K sz.o\n"),
         stdout=KOV_HEAD + "       256         48          8        312 sz.o\n"),
    # Help and version.
    case("-h", ["-h"], stdout="", stderr_contains=USAGE_LINES, status=1, check=no_bug_line),
    case("-H", ["-H", "sz.o"], stdout="", stderr_contains=USAGE_LINES, status=1, check=no_bug_line),
    case("unknown option", ["-q"], stdout="", stderr_contains=["size: invalid option -- q\n"] + USAGE_LINES,
         status=1, check=no_bug_line),
    case("--help", ["--help", "sz.o"], stdout_contains=USAGE_LINES + ["Report bugs to "], stderr="", status=0),
    case("-v", ["-v", "sz.o"], stdout_contains=["Kov size "], stderr="", status=0),
    case("-V wins over --help", ["--help", "-V"], stdout_contains=["Kov size "], stderr="", status=0),
    # Archives.
    case("archive", ["lib.a"],
         stdout=(BERKELEY_HEAD + SZ_LINE + "sz.o (ex lib.a)\n" + SMALL_LINE + "small.o (ex lib.a)\n" +
                 LONG_LINE + "a_rather_long_member_name.o (ex lib.a)\n")),
    case("archive sysv", ["-A", "lib.a"],
         stdout=("sz.o   (ex lib.a):\n" + SZ_SYSV +
                 "small.o   (ex lib.a):\nsection   size   addr\n.text     17      0\n.data      3      0\n"
                 ".bss       5      0\nTotal     25\n\n\n"
                 "a_rather_long_member_name.o   (ex lib.a):\nsection   size   addr\n.text      7      0\n"
                 "Total      7\n\n\n")),
    case("archive kov with totals", ["-K", "-t", "lib.a"],
         stdout=(KOV_HEAD + "       256         48          8        312 sz.o (ex lib.a)\n" +
                 "        17          3          5         25 small.o (ex lib.a)\n" +
                 "         7          0          0          7 a_rather_long_member_name.o (ex lib.a)\n" +
                 "       280         51         13        344 (TOTALS)\n")),
    case("archive without a symbol map", ["nomap.a"],
         stdout=BERKELEY_HEAD + SZ_LINE + "sz.o (ex nomap.a)\n" + SMALL_LINE + "small.o (ex nomap.a)\n"),
    case("64-bit symbol map", ["sym64.a"],
         stdout=BERKELEY_HEAD + SZ_LINE + "sz.o (ex sym64.a)\n" + SMALL_LINE + "small.o (ex sym64.a)\n"),
    # The little-endian vectors' probes leave "archive object file in wrong
    # format" behind; the big-endian match must not inherit it.
    case("big-endian archive with a symbol map", ["be.a"],
         stdout=BERKELEY_HEAD + SZ_LINE + "sz_be.o (ex be.a)\n" + SMALL_LINE + "small_be.o (ex be.a)\n"),
    case("thin archive", ["thin.a"],
         stdout=BERKELEY_HEAD + SZ_LINE + "sz.o (ex thin.a)\n" + LONG_LINE + "a_rather_long_member_name.o (ex thin.a)\n"),
    case("thin archive from another directory", ["size/thin.a"], cwd="{fixtures}",
         stdout=(BERKELEY_HEAD + SZ_LINE + "size/sz.o (ex size/thin.a)\n" + LONG_LINE +
                 "size/a_rather_long_member_name.o (ex size/thin.a)\n")),
    case("an archive inside an archive is passed over", ["outer.a"],
         stdout=BERKELEY_HEAD + SMALL_LINE + "small.o (ex outer.a)\n" + SZ_LINE + "sz.o (ex outer.a)\n"),
    case("archives and objects mixed", ["sz.o", "nomap.a"],
         stdout=(BERKELEY_HEAD + SZ_LINE + "sz.o\n" + SZ_LINE + "sz.o (ex nomap.a)\n" + SMALL_LINE +
                 "small.o (ex nomap.a)\n")),
    # Each archive's members name their own archive, though the second
    # archive's record may take the first one's place.
    case("archives one after another", ["nomap.a", "sym64.a", "nomap.a"],
         stdout=(BERKELEY_HEAD + SZ_LINE + "sz.o (ex nomap.a)\n" + SMALL_LINE + "small.o (ex nomap.a)\n" +
                 SZ_LINE + "sz.o (ex sym64.a)\n" + SMALL_LINE + "small.o (ex sym64.a)\n" +
                 SZ_LINE + "sz.o (ex nomap.a)\n" + SMALL_LINE + "small.o (ex nomap.a)\n")),
    case("archives one after another, sysv", ["-A", "thin.a", "lib.a"],
         stdout_contains=["sz.o   (ex thin.a):\n" + SZ_SYSV + "a_rather_long_member_name.o   (ex thin.a):\n",
                          "\n\n\nsz.o   (ex lib.a):\n" + SZ_SYSV + "small.o   (ex lib.a):\n"]),
    case("BSD symbol map, BSD 4.4 name, odd member", ["bsd-map.a"], cwd=ARCH,
         stdout=BERKELEY_HEAD + SZ_LINE + "sz.o (ex bsd-map.a)\n" + SMALL_LINE + "small.o (ex bsd-map.a)\n",
         stderr="size: hello_world.o: file format not recognized\n", status=3),
    case("BSD 4.4 named symbol map", ["bsd-map-20.a"], cwd=ARCH,
         stdout=BERKELEY_HEAD + SZ_LINE + "sz.o (ex bsd-map-20.a)\n" + SMALL_LINE + "small.o (ex bsd-map-20.a)\n",
         stderr="size: hello_world.o: file format not recognized\n", status=3),
    case("BSD map name running out of its table", ["bsd-map-runaway.a"], cwd=ARCH, stdout="",
         stderr="size: bsd-map-runaway.a: file format not recognized\n", status=3),
    case("BSD map of the other byte order", ["bsd-map-count.a"], cwd=ARCH, stdout="",
         stderr="size: bsd-map-count.a: file format not recognized\n", status=3),
    case("BSD map name offset past the table", ["bsd-map-offset.a"], cwd=ARCH, stdout="",
         stderr="size: bsd-map-offset.a: file format not recognized\n", status=3),
    case("archive of only the magic", ["empty.a"], cwd=ARCH, stdout="", stderr=""),
    case("/0 without a long-name table", ["slash-name.a"], cwd=ARCH,
         stdout=BERKELEY_HEAD + SZ_LINE + " (ex slash-name.a)\n"),
    case("bad header terminator", ["bad-terminator.a"], cwd=ARCH,
         stdout=BERKELEY_HEAD + SZ_LINE + "sz.o (ex bad-terminator.a)\n",
         stderr="size: bad-terminator.a: malformed archive\n", status=2),
    case("file ending inside a header", ["cut-header.a"], cwd=ARCH,
         stdout=BERKELEY_HEAD + SZ_LINE + "sz.o (ex cut-header.a)\n"),
    case("member size past the end of the archive", ["huge-size.a"], cwd=ARCH,
         stdout=BERKELEY_HEAD + SZ_LINE + "sz.o (ex huge-size.a)\n"),
    case("thin archives naming each other", ["loop-a.a"], cwd=ARCH, stdout="",
         stderr="size: loop-a.a: malformed archive\n", status=2, timeout=20),
    case("thin archive naming itself", ["self.a"], cwd=ARCH, stdout="",
         stderr="size: self.a: malformed archive\n", status=2, timeout=20),
    # Core files.
    case("FreeBSD core", ["freebsd.core"], cwd=CORE,
         stdout=(BERKELEY_HEAD + "     64\t     48\t     32\t    144\t     90\tfreebsd.core"
                 " (core file invoked as crasher -v --fast)\n\n")),
    case("FreeBSD core sysv", ["-A", "freebsd.core"], cwd=CORE,
         stdout=("freebsd.core  :\nsection     size     addr\nnote0        452        0\n.reg/100      72        0\n"
                 ".reg          72        0\n.reg/101      72        0\n.reg2/101     20        0\n"
                 ".reg2         20        0\n.auxv         16        0\nload1         64    65536\n"
                 "load2a        48   131072\nload2b        32   131120\nTotal        868\n\n"
                 " (core file invoked as crasher -v --fast)\n\n")),
    case("big-endian FreeBSD core kov", ["-K", "freebsd-be.core"], cwd=CORE,
         stdout=(KOV_HEAD + "        64         48         32        144 freebsd-be.core"
                 " (core file invoked as crasher -v --fast)\n\n")),
    case("ARM Linux core", ["-A", "-x", "linux-arm.core"], cwd=CORE,
         stdout=("linux-arm.core  :\nsection              size     addr\nnote0               0x284      0x0\n"
                 ".reg/3131            0x48      0x0\n.reg                 0x48      0x0\n"
                 ".reg-arm-vfp/3131   0x104      0x0\n.reg-arm-vfp        0x104      0x0\n"
                 ".auxv                0x20      0x0\nload1                0x20   0x8000\nTotal               0x55c\n\n"
                 " (core file invoked as /usr/bin/sleeper 30)\n\n")),
    case("auxiliary vector shorter than its size word", ["short-auxv.core"], cwd=CORE, stdout="",
         stderr="size: short-auxv.core: file format not recognized\n", status=3),
    case("register set larger than its note", ["big-regset.core"], cwd=CORE, stdout="",
         stderr="size: big-regset.core: file format not recognized\n", status=3),
    case("64-bit program headers", ["wide-phdr.core"], cwd=CORE, stdout="",
         stderr="size: wide-phdr.core: file format not recognized\n", status=3),
    case("truncated core", ["truncated.core"], cwd=CORE,
         stdout=(BERKELEY_HEAD + "     64\t     48\t     32\t    144\t     90\ttruncated.core"
                 " (core file invoked as crasher -v --fast)\n\n"),
         stderr="size: warning: truncated.core has a segment extending past end of file\n"),
]
