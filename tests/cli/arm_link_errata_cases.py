"""oxl-driver link with the VFP11 and STM32L4XX erratum workarounds:
an ARMv6 program whose multiply-accumulate has an input overwritten by the
next instruction (--vfp11-denorm-fix=scalar), and a Thumb-2 program with a
load of nine registers and a VLDM of ten words (--stm32l4xx-fix=default).
Each links with its instructions replaced by branches to veneers that do
their work and branch back (read with llvm-objdump -d), and still runs
under qemu-arm; a load of many registers inside an IT block cannot get a
veneer and fails the link.  Inputs are in tests/fixtures/arm-errata
(make.sh); the links run in that directory."""

import os
import re

from clitools import QEMU, clean_program, no_output, run

DIR = "{fixtures}/arm-errata"


def veneered(cpu, output, patterns):
    """The program runs under qemu-arm (with CPU, when given) and prints
    OUTPUT; llvm-readelf reads it without a warning; its disassembly
    matches every pattern, in order."""
    def check(out, err, ctx):
        path = os.path.join(ctx["tmp"], "prog")
        problem = clean_program(path, 0, output, qemu=QEMU + (["-cpu", cpu] if cpu else []))
        if problem:
            return problem
        status, text, errors = run(["llvm-objdump", "-d", "--no-show-raw-insn", path])
        if status != 0:
            return "llvm-objdump -d: status %d: %s" % (status, errors)
        at = 0
        for pattern in patterns:
            m = re.compile(pattern, re.M).search(text, at)
            if m is None:
                return "no %r after offset %d of the disassembly:\n%s" % (pattern, at, text)
            at = m.end()
        return None
    return check


def link(name, inputs, **extra):
    c = {"name": name, "prog": "oxl-driver", "cwd": DIR,
         "args": ["link", "-static", "-e", "_start", "-o", "{tmp}/prog"] + inputs}
    c.update(extra)
    return c


HEX = r"[0-9a-f]+"
VFP11_VENEERED = [
    r"<_start>:\n(.*\n){4}.*\sb\s+0x%s <__vfp11_veneer_0>.*\n" % HEX,
    r"<__vfp11_veneer_0_r>:\n.*\svadd.f32\s+s1, s1, s1\n",
    r"<__vfp11_veneer_0>:\n.*\svmla.f32\s+s0, s1, s2\n.*\sb\s+0x%s <__vfp11_veneer_0_r>" % HEX,
]
STM32_VENEERED = [
    r"<_start>:\n.*\n.*\sb.w\s+0x%s <__stm32l4xx_veneer_0>.*\n" % HEX,
    r"<__stm32l4xx_veneer_0_r>:\n.*\sb.w\s+0x%s <__stm32l4xx_veneer_1>.*\n" % HEX,
    r"<__stm32l4xx_veneer_0>:\n.*\sldm.w\s+r0!, \{r1, r2, r3, r4, r5, r6\}\n"
    r".*\sldm.w\s+r0!, \{r7, r8, r9\}\n.*\sb.w\s+0x%s <__stm32l4xx_veneer_0_r>.*\n.*\sudf.w\s" % HEX,
    r"<__stm32l4xx_veneer_1>:\n.*\svldmia\s+r0!, \{s0, s1, s2, s3, s4, s5, s6, s7\}\n"
    r".*\svldmia\s+r0!, \{s8, s9\}\n.*\sb.w\s+0x%s <__stm32l4xx_veneer_1_r>.*\n.*\sudf.w\s" % HEX,
]

CASES = [
    link("VFP11 scalar fix on an ARMv6 program", ["--vfp11-denorm-fix=scalar", "vfp11_prog.o"],
         check=veneered("arm1176", "7\n", VFP11_VENEERED)),
    # Thumb-2 code of an M profile: qemu-arm runs no M-profile CPU for a
    # Linux program, but its default one runs this code as it is.
    link("STM32L4XX fix on a Thumb-2 program", ["--stm32l4xx-fix=default", "stm32_prog.o"],
         check=veneered(None, "ok\n", STM32_VENEERED)),
    link("a long load early in an IT block fails the link", ["--stm32l4xx-fix=default", "stm32_it.o"],
         status=1,
         stderr="stm32_it.o(.text+0x4): error: multiple load detected in non-last IT block instruction: "
                "STM32L4XX veneer cannot be generated; use trellis option -mrestrict-it to generate only "
                "one instruction per IT block\n",
         check=no_output("prog")),
]
