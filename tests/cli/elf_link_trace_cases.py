"""oxl-driver link -t on the real armhf inputs of a program: the crt
files, an object, libgcc.a, libc.so with its input script, libgcc_s
as-needed and libc_nonshared.a.  The inputs and archive members it names
must be those ld.lld --trace names on the same link line; the program
object is tests/fixtures/elflink/trace_prog.o (make_fixtures.sh), the
libraries are the armhf cross packages make installs."""

import os

from clitools import GCC, LIB, run


PLAIN_LIBS = ["-lgcc", "--as-needed", "-lgcc_s", "--no-as-needed", "-lc", "-lgcc",
              "--as-needed", "-lgcc_s", "--no-as-needed"]
GROUPED_LIBS = ["--start-group", "-lgcc", "-lc", "--end-group"]


def link_line(libs):
    return (["-EL", "-X", "--hash-style=both", "--eh-frame-hdr", "-m", "armelf_linux_eabi",
             "-dynamic-linker", "/lib/ld-linux-armhf.so.3",
             LIB + "/crt1.o", LIB + "/crti.o", GCC + "/crtbegin.o", "-L" + GCC, "-L" + LIB,
             "{fixtures}/elflink/trace_prog.o"] + libs + [GCC + "/crtend.o", LIB + "/crtn.o"])


def same_trace_as_lld(args):
    """The lines of our trace are those of ld.lld --trace on the same line."""
    def check(out, err, ctx):
        line = [a.replace("{fixtures}", ctx["fixtures"]) for a in args]
        status, text, errors = run(["ld.lld", "--trace"] + line + ["-o", os.path.join(ctx["tmp"], "lld.out")])
        if status != 0:
            return "ld.lld failed: %s" % errors
        ours = out.decode("utf-8", "replace").splitlines()
        theirs = text.splitlines()
        if ours != theirs:
            return "trace differs\n--- ld.lld\n%s\n--- ours\n%s" % ("\n".join(theirs), "\n".join(ours))
        return None
    return check


def trace_case(name, args):
    return {"name": name, "prog": "oxl-driver", "args": ["link", "-t"] + args + ["-o", "{tmp}/out"],
            # Until the output is written the run may end with its own
            # message; the trace is complete before that.
            "status": (0, 1), "stderr_any": True,
            "stdout_contains": [GCC + "/libgcc.a(_udivmoddi4.o)\n",
                                LIB + "/libc_nonshared.a(atexit.oS)\n"],
            "check": same_trace_as_lld(args)}


CASES = [
    trace_case("armhf program against libgcc, libc and libc_nonshared", link_line(PLAIN_LIBS)),
    trace_case("libgcc and libc in a group", link_line(GROUPED_LIBS)),
]
