"""oxl-driver link of ARMv8-M secure code (tests/fixtures/arm-cmse,
make_fixtures.sh): with --cmse-implib every secure entry function gets a
secure-gateway veneer in .gnu.sgstubs, an SG instruction and a branch to
the function's __acle_se_ body, and the entry function's own name moves
to its veneer, which is where non-secure code enters."""

import os
import re
import subprocess

DIR = "{fixtures}/arm-cmse"


def run(argv):
    p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       env=dict(os.environ, LC_ALL="C"), timeout=60)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def veneers(out, err, ctx):
    path = os.path.join(ctx["tmp"], "secure")
    status, text, errors = run(["llvm-readelf", "-a", "-W", path])
    if status != 0 or errors:
        return "llvm-readelf -a: status %d: %s" % (status, errors)
    section = re.search(r"\]\s+\.gnu\.sgstubs\s+PROGBITS\s+([0-9a-f]+)\s+\S+\s+([0-9a-f]+)", text)
    if section is None:
        return "no .gnu.sgstubs:\n%s" % text
    start, size = int(section.group(1), 16), int(section.group(2), 16)
    if start % 32 or size % 32:
        return ".gnu.sgstubs at %#x, size %#x: not in 32-byte units" % (start, size)
    _, listing, _ = run(["llvm-objdump", "-d", path])
    for name in ("add_one", "twice"):
        m = re.search(r"^([0-9a-f]+) <%s>:\n +[0-9a-f]+:\s+7f e9 7f e9\s+sg\n +[0-9a-f]+:.*\tb\.w\t0x([0-9a-f]+) "
                      r"<__acle_se_%s>" % (name, name), listing, re.M)
        if m is None:
            return "no veneer for %s:\n%s" % (name, listing)
        if not start <= int(m.group(1), 16) < start + size:
            return "%s's veneer at %s lies outside .gnu.sgstubs" % (name, m.group(1))
    if re.search(r"<helper>:\n +[0-9a-f]+:\s+7f e9 7f e9", listing):
        return "a function that is no entry function got a veneer"
    return None


CASES = [
    {"name": "--cmse-implib gives each secure entry function its veneer", "prog": "oxl-driver", "cwd": DIR,
     "args": ["link", "-static", "-e", "add_one", "--cmse-implib", "-o", "{tmp}/secure", "secure.o"],
     "check": veneers},
]
