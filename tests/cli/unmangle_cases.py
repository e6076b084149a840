# Runs of unmangle: operands, the standard-input filter, every option, the
# usage and version texts and the exit statuses.
import os

USAGE_BODY = (
    "Options are:\n"
    "  [-_|--strip-underscore]     Ignore first leading underscore\n"
    "  [-n|--no-strip-underscore]  Do not ignore a leading underscore (default)\n"
    "  [-p|--no-params]            Do not display function arguments\n"
    "  [-i|--no-verbose]           Do not show implementation details (if any)\n"
    "  [-R|--recurse-limit]        Enable a limit on recursion whilst demangling.  [Default]\n"
    "  ]-r|--no-recurse-limit]     Disable a limit on recursion whilst demangling\n"
    "  [-t|--types]                Also attempt to demangle type encodings\n"
    "  [-s|--format {none,auto,kov-v3,java,wexa,dlang,rust}]\n"
    "  [@<file>]                   Read extra options from <file>\n"
    "  [-h|--help]                 Display this information\n"
    "  [-v|--version]              Show the version information\n"
    "Demangled names are displayed to stdout.\n"
    "If a name cannot be demangled it is just echoed to stdout.\n"
    "If no names are provided on the command line, stdin is read.\n"
)
USAGE = "Usage: unmangle [options] [mangled names]\n" + USAGE_BODY
HELP = USAGE + "Report bugs to <https://oxltools.example.org/bugs/>.\n"

RUST_LEGACY = "_ZN4core3ptr13drop_in_place17h0123456789abcdefE"
RUST_V0 = "_RNvCs123_7mycrate3foo"


# A function of a million nested pointers, and the same as a type.
DEEP_NAMES = "_Z1f" + "P" * 1000000 + "v\n" + "P" * 1000000 + "i\n"


# Every byte that is no symbol character, each ending a name at every offset
# of a 16-byte stretch: "_Z<n>xx...v", the byte, then "_Z3foov".
SYMBOL_CHARS = set(b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_$.")


def separator_sweep():
    given = b""
    wanted = b""
    for c in range(256):
        if c in SYMBOL_CHARS:
            continue
        for n in range(1, 17):
            name = b"x" * n
            given += b"_Z%d%sv%c_Z3foov\n" % (n, name, c)
            wanted += b"%s()%cfoo()\n" % (name, c)
    return given, wanted


SWEEP_IN, SWEEP_OUT = separator_sweep()
# Every symbol character inside one long name, at every offset (the name
# turned by one character a line), with and without a leading '.'.
LONG_SOURCE_NAME = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789$_.$"


def write_file(name, text):
    def setup(tmp):
        with open(os.path.join(tmp, name), "w") as f:
            f.write(text)
    return setup


def u(name, args, stdout="", **kw):
    case = {"name": name, "prog": "unmangle", "args": args, "stdout": stdout}
    case.update(kw)
    return case


CASES = [
    # Operands
    u("itanium operand", ["_Z3foov"], "foo()\n"),
    u("no parameters", ["-p", "_Z3foov"], "foo\n"),
    u("long no-params", ["--no-params", "_Z3foov"], "foo\n"),
    u("not mangled is echoed", ["hello", "_Zzz"], "hello\n_Zzz\n"),
    u("leading dot kept", ["._Z3foov"], ".foo()\n"),
    u("leading dollar dropped when demangled", ["$_Z3foov"], "foo()\n"),
    u("leading dollar kept when echoed", ["$foo", ".bar"], "$foo\n.bar\n"),
    u("strip underscore", ["-_", "__Z3foov"], "foo()\n"),
    u("strip underscore after dot", ["-_", ".__Z3foov"], ".foo()\n"),
    u("stripped underscore restored when echoed", ["-_", "_foo"], "_foo\n"),
    u("without stripping echoed", ["__Z3foov"], "__Z3foov\n"),
    u("later option undoes earlier", ["-_", "--no-strip-underscore", "__Z3foov"], "__Z3foov\n"),
    u("options after operands", ["_Z3foov", "-p"], "foo\n"),
    u("types", ["-t", "i", "PKc", "_Z3foov"], "int\nchar const*\nfoo()\n"),
    u("types off by default", ["i"], "i\n"),
    u("empty operand", [""], "\n"),
    u("recursion limit options", ["-r", "-R", "--no-recursion-limit", "--recurse-limit", "_Z3foov"],
      "foo()\n"),

    # Styles
    u("rust legacy keeps hash by default", [RUST_LEGACY], "core::ptr::drop_in_place::h0123456789abcdef\n"),
    u("rust legacy hash hidden by -i", ["-i", RUST_LEGACY], "core::ptr::drop_in_place\n"),
    u("rust v0 disambiguator by default", [RUST_V0], "mycrate[f85]::foo\n"),
    u("rust v0 disambiguator hidden", ["--no-verbose", RUST_V0], "mycrate::foo\n"),
    u("rust v0 closure", ["_RNCNvC7mycrate3foo0"], "mycrate[0]::foo::{closure#0}\n"),
    u("rust style refuses C++", ["-s", "rust", "_Z3foov", RUST_V0], "_Z3foov\nmycrate[f85]::foo\n"),
    u("d name", ["_D3foo3barFiZv", "_Dmain"], "foo.bar(int)\nD main\n"),
    u("dlang style", ["--format=dlang", "_D3foo3Foo3barMxFZv", "_Z3foov"],
      "foo.Foo.bar() const\n_Z3foov\n"),
    u("ada only with wexa", ["pkg__Oadd"], "pkg__Oadd\n"),
    u("wexa style", ["-s", "wexa", "pkg__Oadd", "pkg__objSR__2", "Main", "_ada_hello"],
      'pkg."+"\npkg.obj\'Read\n<Main>\nhello\n'),
    u("kov-v3 style", ["-s", "kov-v3", "_Z3foov", RUST_V0], "foo()\n" + RUST_V0 + "\n"),
    # The style none answers a copy of the name after the skipped
    # characters: a leading `$` (and with -_ one `_`) goes, a leading `.`
    # is put back.
    u("style none copies operands", ["-s", "none", "_Z3foov", "$_Z3foov", "._Z3foov"],
      "_Z3foov\n_Z3foov\n._Z3foov\n"),
    u("style none drops a leading dollar", ["-s", "none", "$foo", "foo$"], "foo\nfoo$\n"),
    u("style none drops one stripped underscore", ["-s", "none", "-_", "__Z3foov", "_foo", "$_foo", "._foo"],
      "_Z3foov\nfoo\nfoo\n.foo\n"),
    # Hostile names fail within their bounds and are echoed.
    u("deep D name echoed", ["_D3foo3barF" + "P" * 5000 + "iZv"], "_D3foo3barF" + "P" * 5000 + "iZv\n"),
    u("self-referring Rust name echoed", ["-r", "_RB_", "_RINvC1a1fFGZZZZZZZZZZZ_EuE"],
      "_RB_\n_RINvC1a1fFGZZZZZZZZZZZ_EuE\n"),
    # Without the recursion limit the name's length is not capped, yet the
    # parser's depth bound still refuses a million nested pointers.
    u("million pointers from a response file echoed", ["@{tmp}/deep"], DEEP_NAMES,
      setup=write_file("deep", "--no-recurse-limit\n-t\n" + DEEP_NAMES)),
    # A punycode number cut short prints nothing for its identifier; the
    # rest of the name is still demangled.
    u("truncated punycode prints no identifier", ["_RNvC7mycrateu7gdel_5q", "_RNvNtC7mycrateu7gdel_5q3foo"],
      "mycrate[0]::\nmycrate[0]::::foo\n"),
    u("truncated punycode without disambiguators", ["-i", "_RNvC7mycrateu7gdel_5q"], "mycrate::\n"),
    # A decoded value that is no Unicode scalar value (above U+10FFFF, or a
    # surrogate) prints as U+FFFD.
    u("punycode beyond unicode prints a replacement", ["-i", "_RNvC7mycrateu5en32g", "_RNvC7mycrateu4ib9b"],
      b"mycrate::\xef\xbf\xbd\nmycrate::\xef\xbf\xbd\n"),
    u("unknown style", ["-s", "bogus", "_Z3foov"],
      stderr="unmangle: unknown demangling style `bogus'\n", status=1),
    u("style names are case-sensitive", ["--format", "Auto"],
      stderr="unmangle: unknown demangling style `Auto'\n", status=1),
    u("style none cannot filter", ["-s", "none"], stdin="_Z3foov\n",
      stderr="unmangle: Internal error: no symbol alphabet for current style\n", status=1),

    # Standard-input filter
    u("filter a line", [], "call foo() now\n", stdin="call _Z3foov now\n"),
    u("filter several lines", ["-p"], "foo+bar\n(x, foo)\n",
      stdin="_Z3foov+_Z3barv\n(x, _Z3foov)\n"),
    u("filter with dot and dollar", [], ".foo() foo() $x\n", stdin="._Z3foov $_Z3foov $x\n"),
    u("input ends inside a run", [], "x foo()", stdin="x _Z3foov"),
    u("NUL is a separator", [], b"foo()\x00foo()\n", stdin=b"_Z3foov\x00_Z3foov\n"),
    u("bytes above 127 end a run", [], b"foo()\xc3\xa9foo()", stdin=b"_Z3foov\xc3\xa9_Z3foov"),
    u("40000 letters", [], "a" * 40000 + "\n", stdin="a" * 40000 + "\n"),
    u("run split after 32766 characters", [], "_Z3foov" + "a" * 32759 + "bfoo()\n",
      stdin="_Z3foov" + "a" * 32759 + "b_Z3foov\n"),
    u("run across input blocks", [], " " * 65534 + "foo() foo()\n",
      stdin=" " * 65534 + "_Z3foov _Z3foov\n"),
    # Words no demangler takes are echoed from the input block when whole
    # in it; those across a block's end, and those the style or -t offers
    # to a demangler, go through the dispatcher.
    u("plain words across input blocks", [], " " * 65533 + "abcdef foo() " + " " * 65522 + "ghijkl foo()\n",
      stdin=" " * 65533 + "abcdef _Z3foov " + " " * 65522 + "ghijkl _Z3foov\n"),
    u("filter types among plain words", ["-t"], "int char const* hello foo()\n",
      stdin="i PKc hello _Z3foov\n"),
    u("filter wexa plain words", ["-s", "wexa"], 'pkg."+" <Main> hello\n', stdin="pkg__Oadd Main _ada_hello\n"),
    u("filter rust and d", ["-i"], "core::ptr::drop_in_place; foo.bar()\n",
      stdin=RUST_LEGACY + "; _D3foo3barFZv\n"),
    u("empty input", [], ""),
    u("every separator at every offset", [], SWEEP_OUT, stdin=SWEEP_IN),
    u("every symbol character in a long name", [],
      "".join("." * (k % 2) + LONG_SOURCE_NAME[k:] + LONG_SOURCE_NAME[:k] + "() "
              for k in range(17)) + "\n",
      stdin="".join("." * (k % 2) + "_Z66" + LONG_SOURCE_NAME[k:] + LONG_SOURCE_NAME[:k] + "v "
                    for k in range(17)) + "\n"),

    # Usage, version, response files
    u("help", ["--help"], HELP),
    u("help short", ["-h", "_Z3foov"], HELP),
    u("help with another name", ["-h"], HELP.replace("Usage: unmangle", "Usage: c++x"), argv0="c++x"),
    u("unknown option", ["-x"], "", stderr="unmangle: invalid option -- x\n" + USAGE, status=1),
    u("unknown long option", ["--bogus"], "",
      stderr="unmangle: unrecognized option `--bogus'\n" + USAGE, status=1),
    u("missing style", ["-s"], "",
      stderr="unmangle: option requires an argument -- s\n" + USAGE, status=1),
    u("ambiguous long option", ["--recurs"], "",
      stderr="unmangle: option `--recurs' is ambiguous\n" + USAGE, status=1),
    u("abbreviated long option", ["--no-strip-underscore", "--strip", "__Z3foov"], "foo()\n"),
    u("version", ["--version"], None, stdout_contains=["Kov unmangle (Kov Marlwood) 2.44\n"]),
    u("version ignores argv0", ["-v"], None, argv0="other",
      stdout_contains=["Kov unmangle (Kov Marlwood) 2.44\n"]),
    u("response file", ["@{tmp}/opts"], "foo\n", setup=write_file("opts", "-p\n_Z3foov\n")),
    u("missing response file is an operand", ["@{tmp}/none"], "@{tmp}/none\n"),
]

for c in CASES:
    if c.get("stdout") is None:
        del c["stdout"]
