"""Runs of `oxl-driver archive`, and of `oxl-driver copy` on archives: archives of small ARM objects (and a text
file) written with and without -D, SOURCE_DATE_EPOCH, thin archives, member
names of every length, and the errors that leave no output behind. The
archives written are read back by llvm-ar, llvm-nm, our size and ld.lld (a
program linked against one runs under qemu-arm). Members are in
tests/fixtures/archive_write (make_members.sh)."""
import os
import shutil
import subprocess

from clitools import run

MEMBERS = "{fixtures}/archive_write"
OBJECTS = ["one.o", "two.o", "long_member_name.o", "notes.txt", "thumb.o"]
# Every defined global, weak and common symbol of the objects, in member order.
MAP = ("Archive map\n"
       "weakfn in one.o\none in one.o\ncommonvar in one.o\n"
       "two in two.o\ntwodata in two.o\n"
       "long_member_function in long_member_name.o\n"
       "thumb_only in thumb.o\n")


def fixtures_dir():
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")


def members(path):
    """(name field, date, uid, gid, mode, size, data) of each member header."""
    data = open(path, "rb").read()
    assert data[:8] in (b"!<arch>\n", b"!<thin>\n"), data[:8]
    thin = data[:8] == b"!<thin>\n"
    out, pos = [], 8
    while pos < len(data):
        h = data[pos:pos + 60]
        assert h[58:60] == b"`\n", (pos, h)
        name = h[:16].decode()
        size = int(h[48:58])
        pos += 60
        stored = not thin or name.startswith("/ ") or name.startswith("// ")
        body = data[pos:pos + size] if stored else b""
        out.append((name, h[16:28].decode(), h[28:34].decode(), h[34:40].decode(),
                    h[40:48].decode(), size, body))
        if stored:
            pos += size + (size & 1)
    return out


def checks(*fns):
    def check(out, err, ctx):
        for fn in fns:
            try:
                msg = fn(ctx)
            except (OSError, AssertionError, ValueError, IndexError) as e:
                msg = "%s: %r" % (fn.__qualname__, e)
            if msg:
                return msg
        return None
    return check


def listed(archive, names):
    def fn(ctx):
        tmp = ctx["tmp"]
        rc, out, err = run(["llvm-ar", "t", os.path.join(tmp, archive)])
        out = out.replace(tmp + "/", "")
        if rc != 0 or out.split() != names:
            return "llvm-ar t: %r %r" % (out, err)
    return fn


def armap(archive, want):
    def fn(ctx):
        tmp = ctx["tmp"]
        rc, out, err = run(["llvm-nm", "--print-armap", os.path.join(tmp, archive)])
        head = out.replace(tmp + "/", "").split("\n\n")[0] + "\n"
        if rc != 0 or head != want:
            return "llvm-nm --print-armap:\n%s%s" % (head, err)
    return fn


def headers(archive, want):
    """want: list of (name field, date, uid, gid, mode) of each header, the
    fields with their blanks stripped; None skips a field."""
    def fn(ctx):
        tmp = ctx["tmp"]
        got = [tuple(f.strip() if i else f for i, f in enumerate(m[:5]))
               for m in members(os.path.join(tmp, archive))]
        if len(got) != len(want):
            return "headers: %r" % (got,)
        for g, w in zip(got, want):
            if any(x is not None and x != y for x, y in zip(w, g)):
                return "header %r, expected %r" % (g, w)
    return fn


def member_data(archive, index, want):
    def fn(ctx):
        tmp = ctx["tmp"]
        body = members(os.path.join(tmp, archive))[index][6]
        if body != want:
            return "member %d holds %r, expected %r" % (index, body[:80], want)
    return fn


def same_sizes(archive, cwd, files):
    """Our size gives each member of the archive the figures of its file;
    cwd None is the members' directory."""
    def fn(ctx):
        tmp = ctx["tmp"]
        size = ctx["bins"]["size"]
        where = cwd if cwd is not None else os.path.join(fixtures_dir(), "archive_write")
        rc, whole, _ = run([size, os.path.join(tmp, archive)], where)
        rc2, single, _ = run([size] + files, where)
        rows = [l.split("\t")[:5] for l in whole.splitlines()[1:]]
        want = [l.split("\t")[:5] for l in single.splitlines()[1:]]
        if rc2 != 0 or rows != want:
            return "size of the archive:\n%s\nof the members:\n%s" % (whole, single)
    return fn


def runs_linked(archive, status):
    """ld.lld links start.o against the archive; the program exits with status."""
    def fn(ctx):
        tmp = ctx["tmp"]
        prog = os.path.join(tmp, "prog")
        rc, out, err = run(["ld.lld", os.path.join(fixtures_dir(), "archive_write", "start.o"),
                            os.path.join(tmp, archive), "-o", prog])
        if rc != 0:
            return "ld.lld: " + err
        rc, out, err = run(["qemu-arm", prog])
        if rc != status:
            return "the linked program exited with %d" % rc
    return fn


def written_again_identically(archive, args):
    def fn(ctx):
        tmp = ctx["tmp"]
        again = os.path.join(tmp, "again.a")
        where = os.path.join(fixtures_dir(), "archive_write")
        rc, _, err = run([ctx["bins"]["oxl-driver"], "archive"] + args + [again] + OBJECTS, where)
        if rc != 0 or open(again, "rb").read() != open(os.path.join(tmp, archive), "rb").read():
            return "a second run wrote a different archive: " + err
    return fn


def absent(*names):
    def fn(ctx):
        tmp = ctx["tmp"]
        left = [n for n in names if os.path.exists(os.path.join(tmp, n))]
        if left:
            return "left behind: %r" % left
    return fn


def copy_members(*names):
    """Copies members into the case's directory, beside an empty lib/;
    (source, target) pairs rename."""
    def setup(tmp):
        src = os.path.join(fixtures_dir(), "archive_write")
        os.makedirs(os.path.join(tmp, "lib"))
        for n in names:
            a, b = n if isinstance(n, tuple) else (n, n)
            os.makedirs(os.path.dirname(os.path.join(tmp, b)) or tmp, exist_ok=True)
            shutil.copy(os.path.join(src, a), os.path.join(tmp, b))
    return setup


NORMAL_HEADERS = [
    ("/               ", "0", "0", "0", "0"),
    ("//              ", None, None, None, None),
    ("one.o/          ", "0", "0", "0", "644"),
    ("two.o/          ", "0", "0", "0", "644"),
    ("/0              ", "0", "0", "0", "644"),
    ("notes.txt/      ", "0", "0", "0", "644"),
    ("thumb.o/        ", "0", "0", "0", "644"),
]

CASES = [
    {"name": "deterministic archive of objects and a text file",
     "prog": "oxl-driver", "cwd": MEMBERS,
     "args": ["archive", "-D", "{tmp}/out.a"] + OBJECTS,
     "check": checks(listed("out.a", OBJECTS), armap("out.a", MAP),
                     headers("out.a", NORMAL_HEADERS),
                     # The long name, with '/' and newline; the odd-sized text
                     # member keeps its bytes and is padded to even.
                     member_data("out.a", 1, b"long_member_name.o/\n"),
                     member_data("out.a", 5, b"not an object, and of odd size\n"),
                     same_sizes("out.a", None, [o for o in OBJECTS if o.endswith(".o")]),
                     runs_linked("out.a", 42),
                     written_again_identically("out.a", ["-D"]))},
    {"name": "member dates come from SOURCE_DATE_EPOCH",
     "prog": "oxl-driver", "cwd": MEMBERS, "env": {"SOURCE_DATE_EPOCH": "1000"},
     "args": ["archive", "{tmp}/out.a", "one.o", "notes.txt"],
     "check": checks(listed("out.a", ["one.o", "notes.txt"]),
                     headers("out.a", [("/               ", None, "0", "0", "0"),
                                       ("one.o/          ", "1000", None, None, None),
                                       ("notes.txt/      ", "1000", None, None, None)]))},
    {"name": "no object among the members, no map",
     "prog": "oxl-driver", "cwd": MEMBERS,
     "args": ["archive", "-D", "{tmp}/out.a", "notes.txt"],
     "check": checks(headers("out.a", [("notes.txt/      ", "0", "0", "0", "644")]))},
    {"name": "names of 14, 15 and 16 characters",
     "prog": "oxl-driver",
     "setup": copy_members(("two.o", "abcdefghijkl.o"), ("two.o", "abcdefghijklm.o"),
                           ("two.o", "abcdefghijklmn.o")),
     "args": ["archive", "-D", "out.a", "abcdefghijkl.o", "abcdefghijklm.o", "abcdefghijklmn.o"],
     "check": checks(listed("out.a", ["abcdefghijkl.o", "abcdefghijklm.o", "abcdefghijklmn.o"]),
                     headers("out.a", [("/               ", None, None, None, None),
                                       ("//              ", None, None, None, None),
                                       ("abcdefghijkl.o/ ", None, None, None, None),
                                       ("abcdefghijklm.o/", None, None, None, None),
                                       ("/0              ", None, None, None, None)]),
                     member_data("out.a", 1, b"abcdefghijklmn.o/\n"))},
    {"name": "thin archive names its members relative to itself",
     "prog": "oxl-driver",
     "setup": copy_members("one.o", "sub/three.o", "start.o"),
     "args": ["archive", "--thin", "-D", "lib/thin.a", "one.o", "sub/three.o"],
     "check": checks(listed("lib/thin.a", ["lib/../one.o", "lib/../sub/three.o"]),
                     armap("lib/thin.a", "Archive map\nweakfn in ../one.o\none in ../one.o\n"
                           "commonvar in ../one.o\nthree_text in ../sub/three.o\n"),
                     headers("lib/thin.a", [("/               ", "0", "0", "0", "0"),
                                            ("//              ", None, None, None, None),
                                            ("/0              ", "0", "0", "0", "644"),
                                            ("/10             ", "0", "0", "0", "644")]),
                     member_data("lib/thin.a", 1, b"../one.o/\n../sub/three.o/\n"),
                     same_sizes("lib/thin.a", None, ["one.o", "sub/three.o"]))},
    {"name": "thin archive written from another directory",
     "prog": "oxl-driver", "cwd": "{tmp}/sub",
     "setup": copy_members("one.o", "sub/three.o"),
     "args": ["archive", "--thin", "-D", "{tmp}/thin.a", "../one.o", "three.o"],
     "check": checks(member_data("thin.a", 1, b"one.o/\nsub/three.o/\n"),
                     listed("thin.a", ["one.o", "sub/three.o"]))},
    {"name": "a missing member is reported and nothing is written",
     "prog": "oxl-driver", "cwd": MEMBERS,
     "args": ["archive", "{tmp}/out.a", "one.o", "nosuch.o"],
     "stderr": "oxl-driver: nosuch.o: No such file or directory\n", "status": 1,
     "check": checks(absent("out.a"))},
    {"name": "a member that cannot be read is reported against it, nothing is left",
     "prog": "oxl-driver", "cwd": MEMBERS,
     "args": ["archive", "{tmp}/out.a", "one.o", "sub"],
     "stderr": "oxl-driver: {tmp}/out.a: error reading sub: Is a directory\n", "status": 1,
     "check": checks(absent("out.a"))},
    {"name": "an output that cannot be made",
     "prog": "oxl-driver", "cwd": MEMBERS,
     "args": ["archive", "{tmp}/nodir/out.a", "one.o"],
     "stderr": "oxl-driver: {tmp}/nodir/out.a: No such file or directory\n", "status": 1},
    {"name": "an unknown option",
     "prog": "oxl-driver", "args": ["archive", "-x", "out.a"],
     "stderr": "oxl-driver: archive: unknown option '-x'\n", "status": 1},
    {"name": "no output named",
     "prog": "oxl-driver", "args": ["archive", "-D"],
     "stderr": "oxl-driver: archive: usage: archive [--thin] [-D] OUT MEMBER...\n", "status": 1},
]


def made_thin_archive(tmp):
    """one.o and sub/three.o in the case's directory, and thin.a naming
    them, made by llvm-ar."""
    copy_members("one.o", "sub/three.o")(tmp)
    subprocess.run(["llvm-ar", "rcsT", "thin.a", "one.o", "sub/three.o"], cwd=tmp, check=True)


def archive_with_program(tmp):
    """mixed.a: an object, a text file, a program and a shared object."""
    fixtures = fixtures_dir()
    for path in ["archive_write/one.o", "archive_write/notes.txt", "copy/tiny-static", "copy/libhello.so"]:
        shutil.copy(os.path.join(fixtures, path), tmp)
    subprocess.run(["llvm-ar", "rcs", "mixed.a", "one.o", "notes.txt", "tiny-static", "libhello.so"],
                   cwd=tmp, check=True)


def copies_headed_as_files(archive, names, programs):
    """Each member header after the map: the name, SOURCE_DATE_EPOCH's date,
    the driver's user and group, and the mode of a regular file it writes
    under the umask, with execute bits for a program or shared object."""
    def fn(ctx):
        mask = os.umask(0)
        os.umask(mask)
        want = []
        for name, program in zip(names, programs):
            mode = 0o100000 | (0o777 if program else 0o666) & ~mask
            want.append((name, "1000", str(os.geteuid()), str(os.getegid()), "%o" % mode))
        got = [tuple(f.strip() for f in m[:5]) for m in members(os.path.join(ctx["tmp"], archive))[1:]]
        if got != want:
            return "headers %r, expected %r" % (got, want)
    return fn


def stays_gnu_with_map(archive):
    def fn(ctx):
        got = [m[0] for m in members(os.path.join(ctx["tmp"], archive))]
        if got[:2] != ["/               ", "//              "]:
            return "the copy begins with %r" % got[:2]
    return fn


# Copies of archives, member by member: the objects through the library,
# anything else byte for byte, in the same order, with a symbol map when
# the input has one; a thin archive stays thin, its members named again
# relative to the copy.  A BSD archive is written back in the System V
# form, the only one written here.
CASES += [
    {"name": "copy of an archive made by llvm-ar",
     "prog": "oxl-driver",
     "args": ["copy", MEMBERS + "/gnu.a", "{tmp}/out.a"],
     "check": checks(listed("out.a", OBJECTS), armap("out.a", MAP), stays_gnu_with_map("out.a"),
                     member_data("out.a", 5, b"not an object, and of odd size\n"),
                     same_sizes("out.a", None, [o for o in OBJECTS if o.endswith(".o")]),
                     runs_linked("out.a", 42))},
    {"name": "copy of a thin archive stays thin",
     "prog": "oxl-driver", "cwd": "{tmp}", "setup": made_thin_archive,
     "args": ["copy", "thin.a", "lib/copy.a"],
     "check": checks(listed("lib/copy.a", ["lib/../one.o", "lib/../sub/three.o"]),
                     member_data("lib/copy.a", 1, b"../one.o/\n../sub/three.o/\n"),
                     armap("lib/copy.a", "Archive map\nweakfn in ../one.o\none in ../one.o\n"
                           "commonvar in ../one.o\nthree_text in ../sub/three.o\n"))},
    {"name": "copy of a BSD archive",
     "prog": "oxl-driver",
     "args": ["copy", "{fixtures}/archive/bsd-map.a", "{tmp}/out.a"],
     "check": checks(listed("out.a", ["sz.o", "hello_world.o", "small.o"]),
                     member_data("out.a", 2, b"\x01\x02\x03"))},
    {"name": "copy of an archive: each copy has the header of a file the driver writes",
     "prog": "oxl-driver", "cwd": "{tmp}", "setup": archive_with_program,
     "env": {"SOURCE_DATE_EPOCH": "1000"},
     "args": ["copy", "mixed.a", "out.a"],
     "check": checks(listed("out.a", ["one.o", "notes.txt", "tiny-static", "libhello.so"]),
                     copies_headed_as_files("out.a", ["one.o/", "notes.txt/", "tiny-static/", "libhello.so/"],
                                            [False, False, True, True]),
                     member_data("out.a", 2, b"not an object, and of odd size\n"))},
    {"name": "copy of an archive with a nameless member leaves nothing",
     "prog": "oxl-driver",
     "args": ["copy", "{fixtures}/archive/slash-name.a", "{tmp}/out.a"],
     "status": 1,
     "stderr": "oxl-driver: {fixtures}/archive/slash-name.a(): a member without a name cannot be copied\n",
     "check": checks(absent("out.a"))},
    {"name": "copy of an archive with a damaged member header leaves nothing",
     "prog": "oxl-driver",
     "args": ["copy", "{fixtures}/archive/bad-terminator.a", "{tmp}/out.a"],
     "status": 1, "stderr": "oxl-driver: {fixtures}/archive/bad-terminator.a: malformed archive\n",
     "check": checks(absent("out.a"))},
]
