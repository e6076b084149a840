"""oxl-driver link: the linker front end.  Command-line and input errors,
input scripts and library search, and links of clang ARM objects into the
simple formats, checked through the bytes at each symbol's place and with
our size and strings.  Inputs are in tests/fixtures/link (make_fixtures.sh);
the runs happen in that directory so that names print as given, and write
their output to the case's temporary directory."""

import os

LINK = "{fixtures}/link"


def case(name, args, **extra):
    c = {"name": name, "prog": "oxl-driver", "args": ["link"] + args, "cwd": LINK}
    c.update(extra)
    return c


def no_output(name="out"):
    """The failed link left no output behind."""
    def check(out, err, ctx):
        path = os.path.join(ctx["tmp"], name)
        return "output %s was left behind" % path if os.path.exists(path) else None
    return check


def failure(name, args, stderr, **extra):
    return case(name, args + ["-o", "{tmp}/out"], stderr=stderr, status=1, check=no_output(),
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

    # Inputs that cannot be read.
    failure("missing input", ["main.o", "nothere.o"],
            "oxl-driver: nothere.o: No such file or directory\n"),
    failure("library not found", ["main.o", "-L.", "-lnothere"],
            "oxl-driver: link: cannot find -lnothere\n"),
    failure("library found as a script naming a missing file", ["main.o", "-L.", "-lmissing"],
            "oxl-driver: missing-input.o: No such file or directory\n"),
    failure("broken input script", ["main.o", "-L.", "-lbroken"],
            "oxl-driver: ./libbroken.so: syntax error in input script\n"),
    failure("neither object nor script", ["main.o", "main.c"],
            "oxl-driver: main.c: file format not recognized\n"),
    failure("output format unknown", ["--oformat=nonesuch", "main.o"],
            "oxl-driver: nonesuch: invalid output format\n"),
]
