"""Runs of the srcfind program: address and symbol texts, every output form,
inlined calls, relocatable objects, separate debug files, stabs, messages
and exit statuses. Inputs are in tests/fixtures/srcfind (make_fixtures.sh
there says what each holds).

In arm.elf (armv7a): outer at 0x20160 inlines inner twice (lines 7-8, called
from lines 12 and 13), fade at 0x20188 (line 17), _Z6squarei at 0x20190
(line 21), main at 0x20198 (lines 24-26)."""
import os
import shutil

F = "{fixtures}/srcfind/"
HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "srcfind")

USAGE_HEAD = ("Usage: srcfind [option(s)] [addr(s)]\n"
              " Convert addresses into line number/file name pairs.\n"
              " If no addresses are specified on the command line, they will be read from stdin\n"
              " The options are:\n"
              "  @<file>                Read options from <file>\n")
USAGE_TAIL = ("  -v --version           Display the program's version\n"
              "\n"
              "srcfind: supported targets:")
BUILD_ID = "00742837f1536d60bc7d413f85cc6b6c30e3fb75"


def copy_into(placements):
    """setup hook: copies fixture files to paths below the case's tmp dir."""
    def setup(tmp):
        for src, dst in placements:
            path = os.path.join(tmp, dst)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            shutil.copyfile(os.path.join(HERE, src), path)
    return setup


def no_bug_line(out, err):
    return "usage error carries the bug-report line" if b"Report bugs" in err else None


def run(name, args, stdout, **extra):
    case = {"name": name, "prog": "srcfind", "args": args, "stdout": stdout}
    case.update(extra)
    return case


CASES = [
    # Plain addresses, hexadecimal with or without 0x.
    run("address", ["-e", F + "arm.elf", "20188"], "/src/prog.c:17\n"),
    run("address 0x", ["-e", F + "arm.elf", "0x20188"], "/src/prog.c:17\n"),
    run("function", ["-e", F + "arm.elf", "-f", "20188"], "fade\n/src/prog.c:17\n"),
    run("inlined line", ["-e", F + "arm.elf", "-f", "0x20170"], "inner\n/src/prog.c:8\n"),
    run("basename", ["-e", F + "arm.elf", "-s", "20188"], "prog.c:17\n"),
    # -a prints 0x and eight digits, then a newline (or ": " with -p).
    run("addresses", ["-e", F + "arm.elf", "-a", "20188"], "0x00020188\n/src/prog.c:17\n"),
    run("addresses pretty", ["-e", F + "arm.elf", "-a", "-p", "-f", "20188"],
        "0x00020188: fade at /src/prog.c:17\n"),
    # Unknown addresses.
    run("unknown", ["-e", F + "arm.elf", "10"], "??:0\n"),
    run("unknown with -f", ["-e", F + "arm.elf", "-f", "10"], "??\n??:0\n"),
    run("unknown with -f -p", ["-e", F + "arm.elf", "-f", "-p", "10"], "?? ??:0\n"),
    run("unknown with -a", ["-e", F + "arm.elf", "-a", "-f", "deadbeef"],
        "0xdeadbeef\n??\n??:0\n"),
    # Symbol texts: a name, with +offset in either spelling.
    run("symbol", ["-e", F + "arm.elf", "-a", "-f", "20188"], "0x00020188\nfade\n/src/prog.c:17\n"),
    run("symbol+0x10", ["-e", F + "arm.elf", "-a", "main+0x10"], "0x000201a8\n/src/prog.c:26\n"),
    run("symbol + 16", ["-e", F + "arm.elf", "-a", "main + 16"], "0x000201a8\n/src/prog.c:26\n"),
    # "fade" alone is a hexadecimal number; with "+" it names the symbol.
    run("hex-looking name", ["-e", F + "arm.elf", "-a", "fade+4", "fade"],
        "0x0002018c\n/src/prog.c:17\n0x0000fade\n??:0\n"),
    run("unknown symbol is 0", ["-e", F + "arm.elf", "-a", "nosuch"], "0x00000000\n??:0\n"),
    run("demangled symbol text", ["-e", F + "arm.elf", "-a", "square(int)"],
        "0x00020190\n/src/prog.c:21\n"),
    run("demangle", ["-e", F + "arm.elf", "-f", "-C", "20190"], "square(int)\n/src/prog.c:21\n"),
    run("demangle style", ["-e", F + "arm.elf", "-f", "--demangle=auto", "20190"],
        "square(int)\n/src/prog.c:21\n"),
    run("no demangle", ["-e", F + "arm.elf", "-f", "20190"], "_Z6squarei\n/src/prog.c:21\n"),
    # Names met again are answered by where they lie, once demangled; the
    # answers are those of the first time, among other names and unknowns.
    run("demangle again", ["-e", F + "arm.elf", "-f", "-C", "-i", "20190", "20188", "20194", "10", "20178",
                           "20190", "20178"],
        "square(int)\n/src/prog.c:21\nfade\n/src/prog.c:17\nsquare(int)\n/src/prog.c:21\n??\n??:0\n"
        "inner\n/src/prog.c:7\nouter\n/src/prog.c:13\nsquare(int)\n/src/prog.c:21\n"
        "inner\n/src/prog.c:7\nouter\n/src/prog.c:13\n"),
    # Inlined calls.
    run("inlines", ["-e", F + "arm.elf", "-f", "-i", "20178"],
        "inner\n/src/prog.c:7\nouter\n/src/prog.c:13\n"),
    run("inlines pretty", ["-e", F + "arm.elf", "-a", "-p", "-f", "-i", "0x20160"],
        "0x00020160: inner at /src/prog.c:7\n (inlined by) outer at /src/prog.c:12\n"),
    run("inlines without -f", ["-e", F + "arm.elf", "-i", "2016c"],
        "/src/prog.c:8\n/src/prog.c:12\n"),
    run("not inlined", ["-e", F + "arm.elf", "-f", "-i", "20174"], "outer\n/src/prog.c:13\n"),
    run("thumb", ["-e", F + "thumb.elf", "-a", "-f", "-i", "outer"],
        "0x00020160\ninner\n/src/prog.c:7\nouter\n/src/prog.c:12\n"),
    # Standard input, one address per line, flushed after each answer.
    run("stdin", ["-e", F + "arm.elf", "-f", "-p"], "inner at /src/prog.c:7\nmain at /src/prog.c:24\n",
        stdin="20160\nmain\n"),
    run("empty stdin", ["-e", F + "arm.elf"], "", stdin=""),
    # A line longer than 99 characters is read in pieces of 99 (here 99
    # zeros, address 0, then the rest); a last line needs no newline.
    run("stdin long line in pieces", ["-e", F + "arm.elf", "-f", "-p"],
        "?? ??:0\ninner at /src/prog.c:7\nmain at /src/prog.c:24\n",
        stdin="0" * 99 + "20160\nmain"),
    # More input than one read takes: lines cut by the block boundary.
    run("stdin over many blocks", ["-e", F + "arm.elf", "-f", "-p"],
        "inner at /src/prog.c:7\n" * 15000, stdin="20160\n" * 15000),
    # -j: section offsets.
    run("section offsets", ["-e", F + "arm.elf", "-j", ".text", "28", "70"],
        "/src/prog.c:17\n??:0\n"),
    # Relocatable objects: every function in its own section at address 0,
    # so the debug sections are useful only with their relocations applied.
    run("object arm", ["-e", F + "arm.o", "-f", "-i", "-j", ".text.outer", "c"],
        "inner\n/src/prog.c:8\nouter\n/src/prog.c:12\n"),
    run("object arm fade", ["-e", F + "arm.o", "-f", "-j", ".text.fade", "0"],
        "fade\n/src/prog.c:17\n"),
    run("object arm main", ["-e", F + "arm.o", "-f", "-j", ".text.main", "8"],
        "main\n/src/prog.c:25\n"),
    run("object thumb", ["-e", F + "thumb.o", "-f", "-j", ".text.main", "4"],
        "main\n/src/prog.c:25\n"),
    # A debug section whose relocation points past its end is given up
    # quietly: the symbol table still names the function and its file
    # (line 0 prints "?").
    run("damaged object relocation", ["-e", F + "bad-reloc.o", "-f", "-j", ".text.fade", "0"],
        "fade\nprog.c:?\n"),
    # Separate debug files.
    run("debuglink beside", ["-e", "{tmp}/link-stripped.elf", "-f", "20188"], "fade\n/src/prog.c:17\n",
        setup=copy_into([("link-stripped.elf", "link-stripped.elf"), ("arm.debug", "arm.debug")])),
    run("debuglink in .debug", ["-e", "{tmp}/d/link-stripped.elf", "-f", "20188"],
        "fade\n/src/prog.c:17\n",
        setup=copy_into([("link-stripped.elf", "d/link-stripped.elf"),
                         ("arm.debug", "d/.debug/arm.debug")])),
    run("debuglink crc mismatch", ["-e", "{tmp}/link-stripped.elf", "-f", "20188"], "fade\n??:?\n",
        setup=copy_into([("link-stripped.elf", "link-stripped.elf"), ("thumb.elf", "arm.debug")])),
    run("build-id tree", ["-e", "id-stripped.elf", "-f", "20188"], "fade\n/src/prog.c:17\n",
        setup=copy_into([("id-stripped.elf", "id-stripped.elf"),
                         ("arm.debug", ".build-id/00/%s.debug" % BUILD_ID[2:])])),
    run("build-id in .debug", ["-e", "id-stripped.elf", "-f", "20188"], "fade\n/src/prog.c:17\n",
        setup=copy_into([("id-stripped.elf", "id-stripped.elf"),
                         ("arm.debug", ".debug/.build-id/00/%s.debug" % BUILD_ID[2:])])),
    run("debug link name without end", ["-e", F + "badlink.elf", "-f", "20188"], "fade\n??:?\n"),
    run("no debug file", ["-e", F + "id-stripped.elf", "-f", "20188"], "fade\n??:?\n"),
    # Stabs.
    run("stabs", ["-e", F + "stabs.elf", "-f", "1000", "1008", "1014", "1020", "1028", "800"],
        "main\n/src/stabs.c:5\nmain\n/src/stabs.c:6\nmain\n/usr/include/x.h:40\n"
        "helper\n/src/stabs.c:12\nhelper\n/src/stabs.c:13\n??\n??:0\n"),
    # Messages and statuses.
    run("unreadable symbol table", ["-e", F + "badsyms.elf", "-f", "20188", "main+4"],
        "fade\n/src/prog.c:17\n??\n??:0\n",
        stderr="srcfind: warning: {fixtures}/srcfind/badsyms.elf has a section extending past "
               "end of file\nsrcfind: {fixtures}/srcfind/badsyms.elf: file truncated\n"),
    run("archive", ["-e", F + "arm.a", "0"], "",
        stderr="srcfind: {fixtures}/srcfind/arm.a: cannot get addresses from archive\n", status=1),
    run("missing section", ["-e", F + "arm.elf", "-j", ".nope", "0"], "",
        stderr="srcfind: {fixtures}/srcfind/arm.elf: cannot find section .nope\n", status=1),
    run("missing file", ["-e", "{tmp}/nope", "0"], "",
        stderr="srcfind: '{tmp}/nope': No such file\n", status=1),
    run("default a.out missing", ["0"], "", stderr="srcfind: 'a.out': No such file\n", status=1),
    run("empty file", ["-e", "{tmp}/empty", "0"], "", status=1,
        setup=lambda tmp: open(os.path.join(tmp, "empty"), "wb").close()),
    run("not an object", ["-e", F + "prog.c", "0"], "",
        stderr="srcfind: {fixtures}/srcfind/prog.c: file format not recognized\n", status=1),
    run("unknown style", ["--demangle=bogus", "-e", F + "arm.elf", "0"], "",
        stderr="srcfind: unknown demangling style `bogus'\n", status=1),
    {"name": "help", "prog": "srcfind", "args": ["--help"], "stdout_contains": [USAGE_HEAD, USAGE_TAIL,
     "Report bugs to "]},
    {"name": "bad option", "prog": "srcfind", "args": ["-x"], "stdout": "", "status": 1,
     "stderr_contains": ["srcfind: invalid option -- x\n" + USAGE_HEAD, USAGE_TAIL],
     "check": no_bug_line},
    {"name": "version", "prog": "srcfind", "args": ["-V"], "stdout_contains": ["Kov srcfind "]},
]
