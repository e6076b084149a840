"""oxl-driver copy: objects, programs and shared objects copied through the
library; a copy of a copy is the same file, and bad input leaves nothing.
"""
import os
import subprocess

def run(argv, **kw):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60, **kw)


def copy_again_identical(tmp, bins, first):
    second = os.path.join(tmp, "second")
    p = run([bins["oxl-driver"], "copy", first, second])
    if p.returncode != 0:
        return "copy of the copy failed: %s" % p.stderr.decode()
    if open(first, "rb").read() != open(second, "rb").read():
        return "a copy of the copy differs from the copy"
    return None


def copy_check(out, err, run_dir):
    return copy_again_identical(run_dir["tmp"], run_dir["bins"], os.path.join(run_dir["tmp"], "out"))


def no_output_left(out, err, run_dir):
    if os.path.exists(os.path.join(run_dir["tmp"], "out.o")):
        return "a failed copy left its output behind"
    return None


CASES = []

for name in ["hello-arm.o", "hello-thumb.o", "hello-pic.o", "shapes-thumb.o", "hello-dyn", "hello-pie",
             "shapes-dyn", "libhello.so", "tiny-static"]:
    CASES.append({
        "name": "copy " + name,
        "prog": "oxl-driver",
        "args": ["copy", "{fixtures}/copy/" + name, "{tmp}/out"],
        "stdout": "",
        "check": copy_check,
    })

CASES += [
    {
        "name": "copy: a damaged object is refused and leaves no output",
        "prog": "oxl-driver",
        "args": ["copy", "{fixtures}/copy/damaged.o", "{tmp}/out.o"],
        "stderr_contains": ["oxl-driver: {fixtures}/copy/damaged.o: "],
        "status": 1,
        "check": no_output_left,
    },
    {
        "name": "copy: a missing input",
        "prog": "oxl-driver",
        "args": ["copy", "{tmp}/none.o", "{tmp}/out.o"],
        "stderr": "oxl-driver: {tmp}/none.o: No such file or directory\n",
        "status": 1,
        "check": no_output_left,
    },
    {
        "name": "copy: one operand is a usage error",
        "prog": "oxl-driver",
        "args": ["copy", "{fixtures}/copy/hello-arm.o"],
        "stderr": "oxl-driver: usage: oxl-driver copy [--output-target=NAME] [--strip-debug] [--strip-all] IN OUT\n",
        "status": 1,
    },
    {
        "name": "copy: an unknown option is a usage error",
        "prog": "oxl-driver",
        "args": ["copy", "--strip-everything", "{fixtures}/copy/hello-arm.o", "{tmp}/out.o"],
        "stderr": "oxl-driver: copy: unknown option '--strip-everything'\n"
                  "oxl-driver: usage: oxl-driver copy [--output-target=NAME] [--strip-debug] [--strip-all] IN OUT\n",
        "status": 1,
        "check": no_output_left,
    },
    {
        "name": "copy: an unknown output target",
        "prog": "oxl-driver",
        "args": ["copy", "--output-target=elf99-nothing", "{fixtures}/copy/hello-arm.o", "{tmp}/out.o"],
        "stderr": "oxl-driver: {tmp}/out.o: invalid oxl target\n",
        "status": 1,
        "check": no_output_left,
    },
]
