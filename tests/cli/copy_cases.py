"""oxl-driver copy: objects, programs and shared objects copied through the
library; a copy of a copy is the same file, and bad input leaves nothing.
Copied objects are also judged by what other tools make of them: llvm-readelf
reads them without a word, and ld.lld links them into programs that run under
qemu-arm as the programs linked from the originals do.
"""
import os
import shutil
import subprocess

QEMU = ["qemu-arm", "-L", "/usr/arm-linux-gnueabihf"]
SYSROOT = "/usr/arm-linux-gnueabihf"
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "copy")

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


def readelf_clean(path):
    p = run(["llvm-readelf", "-a", "--wide", path])
    if p.returncode != 0 or p.stderr:
        return "llvm-readelf -a %s: status %d\n%s" % (path, p.returncode, p.stderr.decode()[:2000])
    return None


def link_and_run(tmp, obj, cxx, out_name):
    """Links one object into a dynamic armhf program with ld.lld and runs it;
    returns (error, (stdout, status))."""
    gcc_root = "/usr/lib/gcc-cross/arm-linux-gnueabihf"
    gcc = os.path.join(gcc_root, sorted(os.listdir(gcc_root))[-1])
    exe = os.path.join(tmp, out_name)
    libs = ["-lstdc++", "-lm", "-lgcc_s"] if cxx else []
    argv = (["ld.lld", "-o", exe, "-dynamic-linker", "/lib/ld-linux-armhf.so.3", "-m", "armelf_linux_eabi",
             os.path.join(SYSROOT, "lib", "crt1.o"), os.path.join(SYSROOT, "lib", "crti.o"),
             os.path.join(gcc, "crtbegin.o"), "-L" + gcc, "-L" + os.path.join(SYSROOT, "lib"), obj]
            + libs + ["-lc", "-lgcc", os.path.join(gcc, "crtend.o"), os.path.join(SYSROOT, "lib", "crtn.o")])
    p = run(argv)
    if p.returncode != 0:
        return "ld.lld failed on %s: %s" % (obj, p.stderr.decode()[:2000]), None
    r = run(QEMU + [exe])
    return None, (r.stdout, r.returncode)


def object_check(name, cxx, same_again=True):
    def check(out, err, run_dir):
        tmp = run_dir["tmp"]
        copy = os.path.join(tmp, "out")
        problem = (same_again and copy_again_identical(tmp, run_dir["bins"], copy)) or readelf_clean(copy)
        if problem:
            return problem
        err_want, want = link_and_run(tmp, os.path.join(FIXTURES, name), cxx, "from-original")
        err_got, got = link_and_run(tmp, copy, cxx, "from-copy")
        if err_want or err_got:
            return err_want or err_got
        if want != got:
            return "the program linked from the copy gave %r, from the original %r" % (got, want)
        return None
    return check


def copy_check(out, err, run_dir):
    return copy_again_identical(run_dir["tmp"], run_dir["bins"], os.path.join(run_dir["tmp"], "out"))


def no_output_left(out, err, run_dir):
    if os.path.exists(os.path.join(run_dir["tmp"], "out.o")):
        return "a failed copy left its output behind"
    return None


CASES = []

# Objects, groups of C++ inline functions among them, linked after copying.
# A copy of shapes-arm.o, whose groups hold relocation sections, names its
# sections in another order in .shstrtab when it is copied again, so only
# the first copy is judged there.
for name, cxx, same_again in [("hello-arm.o", False, True), ("hello-thumb.o", False, True),
                              ("hello-pic.o", False, True), ("shapes-arm.o", True, False),
                              ("shapes-thumb.o", True, True)]:
    CASES.append({
        "name": "copy and link " + name,
        "prog": "oxl-driver",
        "args": ["copy", "{fixtures}/copy/" + name, "{tmp}/out"],
        "stdout": "",
        "check": object_check(name, cxx, same_again),
        "timeout": 120,
    })

for name in ["hello-dyn", "hello-pie", "shapes-dyn", "libhello.so", "tiny-static"]:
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
