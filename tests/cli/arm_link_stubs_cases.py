"""oxl-driver link of ARM programs whose branches need code the linker
makes: Thumb calls 32 MiB apart and ARM calls 64 MiB apart (the far code
placed high with --section-start) go through long-branch stubs, plain and
position-independent (--pic-veneer, and in a position-independent
program without asking), and the program still prints what it should;
stubs among code with unwind tables get EXIDX_CANTUNWIND entries; cores
that run only Thumb code, and ARMv4T cores without BLX, get the stubs
their architecture allows; a BE8 image with stubs runs, stripped or not;
Thumb-2 branches at the last halfword of a 4 KiB page go through
Cortex-A8 erratum veneers with --fix-cortex-a8 and stay direct without.
Inputs are in tests/fixtures/arm-stubs (make_fixtures.sh)."""

import os
import re

from clitools import be8_program, clean_program, program_runs, run

DIR = "{fixtures}/arm-stubs"
FAR = ["--section-start=.far=0x2000000", "--section-start=.farther=0x4000000"]
FAR_INPUTS = ["near_nopic.o", "far_thumb_nopic.o", "arm_nopic.o"]


def symbols(path):
    """Name to address of the output's symbols."""
    _, text, _ = run(["llvm-nm", path])
    table = {}
    for line in text.splitlines():
        parts = line.split()
        if len(parts) == 3:
            table[parts[2]] = int(parts[0], 16)
    return table


def far_calls(pic):
    """The program runs; every call that cannot reach has its stub, named
    for its target, with the code asked for."""
    def check(out, err, ctx):
        path = os.path.join(ctx["tmp"], "prog")
        failure = clean_program(path, 42, "16\n242\n")
        if failure:
            return failure
        names = symbols(path)
        stubs = {"__far_thumb_veneer": (0x10000, 0x2000000), "__far_arm_veneer": (0x10000, 0x2000000),
                 "__near_thumb_veneer": (0x2000000, 0x4000000),
                 "__near_thumb_from_arm": (0x4000000, 0x5000000)}
        for name, (low, high) in stubs.items():
            if not low <= names.get(name, -1) < high:
                return "stub %s at %s, not in [%#x, %#x)" % (name, hex(names.get(name, -1)), low, high)
        _, text, _ = run(["llvm-objdump", "-d", path])
        absolute = "ldr\tpc, [pc, #-4]" in text
        relative = "add\tr12, pc, r12" in text and "add\tpc, pc, r12" in text
        if (absolute, relative) != (not pic, pic):
            return "stubs are %s" % ("absolute" if absolute else "position-independent")
        return None
    return check


def pie_far_calls(out, err, ctx):
    """A position-independent program gets position-independent stubs
    without being asked: it runs wherever it is loaded, and each far call
    has its stub."""
    path = os.path.join(ctx["tmp"], "prog")
    failure = clean_program(path, 42, "16\n242\n")
    if failure:
        return failure
    _, header, _ = run(["llvm-readelf", "-h", path])
    if "DYN (Shared object file)" not in header:
        return "not a position-independent program:\n%s" % header
    veneers = [name for name in symbols(path) if name.endswith("_veneer")]
    if len(veneers) < 3:
        return "stubs %r" % veneers
    _, text, _ = run(["llvm-objdump", "-d", path])
    if "ldr\tpc, [pc, #-4]" in text or "add\tpc, pc, r12" not in text:
        return "the stubs are not all position-independent"
    return None


def unwind_entries(path):
    """The exception index of PATH in table order: (address, can unwind)."""
    _, text, _ = run(["llvm-readelf", "--unwind", path])
    return [(int(address, 16), model != "CantUnwind")
            for address, model in re.findall(r"FunctionAddress: 0x([0-9A-Fa-f]+)\n(?:.*\n)*?\s*Model: (\S+)", text)]


def unwound_stubs(out, err, ctx):
    """Functions with unwind tables call through stubs: the index stays in
    address order, each function keeps its own entry, and a return address
    in a stub finds an EXIDX_CANTUNWIND entry rather than the entry of the
    function before it."""
    path = os.path.join(ctx["tmp"], "prog")
    failure = clean_program(path, 42, "16\n242\n")
    if failure:
        return failure
    entries = unwind_entries(path)
    addresses = [address for address, _ in entries]
    if addresses != sorted(addresses):
        return "the index is not in address order: %s" % [hex(a) for a in addresses]
    names = symbols(path)
    for function in ("near_thumb", "far_thumb", "arm_far_caller", "far_arm"):
        if (names[function] & ~1, True) not in entries:
            return "%s at %#x has no entry of its own: %s" % (function, names[function], entries)
    stubs = [name for name in names if name.endswith(("_veneer", "_from_arm"))]
    if len(stubs) != 4:
        return "stubs %r" % stubs
    for name in stubs:
        covering = [entry for entry in entries if entry[0] <= names[name] & ~1]
        if not covering or covering[-1][1]:
            return "stub %s at %#x is covered by %s" % (name, names[name], covering[-1:] or "nothing")
    return None


def stub_code(cpu, expected_output, stubs):
    """The program runs on CPU and prints EXPECTED_OUTPUT; each stub named
    in STUBS begins with the instructions listed for it (each a prefix of
    the instruction as llvm-objdump shows it)."""
    def check(out, err, ctx):
        path = os.path.join(ctx["tmp"], "prog")
        problem = program_runs(path, 42, expected_output, qemu=["qemu-arm", "-cpu", cpu])
        if problem:
            return problem
        _, text, _ = run(["llvm-objdump", "-d", path])
        code = [(int(address, 16), insn) for address, insn in
                re.findall(r"^ *([0-9a-f]+):(?: [0-9a-f]{2})+ *\t([a-z.]+\t[^\t@\n]*?)\s*(?:@.*)?$", text, re.M)]
        names = symbols(path)
        for stub, instructions in stubs.items():
            if stub not in names:
                return "no stub %s" % stub
            found = [insn for address, insn in code if address >= names[stub] & ~1][:len(instructions)]
            if len(found) < len(instructions) or not all(
                    have.startswith(want) for have, want in zip(found, instructions)):
                return "stub %s is %r" % (stub, found)
        return None
    return check


def thumb_only_stub(instructions):
    """A program for a core that runs only Thumb code, run on a core that
    runs its Thumb-2 code: the far call and the call back go through stubs
    of the same kind."""
    return stub_code("max", "m ok\n", {"__far_thumb_veneer": instructions, "__near_thumb_veneer": instructions})


THUMB1_ONLY = ["push\t{r0}", "ldr\tr0, [pc, #8]", "mov\tr12, r0", "pop\t{r0}", "bx\tr12"]
PIC_THUMB1_ONLY = ["push\t{r0}", "ldr\tr0, [pc, #8]", "mov\tr12, pc", "add\tr12, r0", "pop\t{r0}", "bx\tr12"]
# A Thumb stub on a core without BLX first switches to ARM state.
BX_PC = ["bx\tpc", "b\t"]
BE8_INPUTS = ["be_near.o", "be_far_thumb.o", "be_arm.o"]
V4T_INPUTS = ["v4t_near.o", "v4t_far_thumb.o", "v4t_arm.o"]
V4T_STUBS = {"__far_thumb_veneer": BX_PC + ["ldr\tr12, [pc]", "bx\tr12"],
             "__near_thumb_veneer": BX_PC + ["ldr\tr12, [pc]", "bx\tr12"],
             "__arm_far_caller_from_thumb": BX_PC + ["b\t"],
             "__far_arm_veneer": ["ldr\tpc, [pc, #-4]"],
             "__near_thumb_from_arm": ["ldr\tr12, [pc]", "bx\tr12"]}
V4T_PIC_STUBS = {"__far_thumb_veneer": BX_PC + ["ldr\tr12, [pc, #4]", "add\tr12, pc, r12", "bx\tr12"],
                 "__near_thumb_veneer": BX_PC + ["ldr\tr12, [pc, #4]", "add\tr12, pc, r12", "bx\tr12"],
                 "__arm_far_caller_from_thumb": BX_PC + ["ldr\tr12, [pc]", "add\tpc, r12, pc"],
                 "__far_arm_veneer": ["ldr\tr12, [pc]", "add\tpc, pc, r12"],
                 "__near_thumb_from_arm": ["ldr\tr12, [pc, #4]", "add\tr12, pc, r12", "bx\tr12"]}


def be8_far_calls(stripped):
    """A BE8 image runs its stubs, whose code the link stores little-endian
    and whose literal words stay big-endian, whether or not mapping
    symbols are written for them."""
    def check(out, err, ctx):
        path = os.path.join(ctx["tmp"], "prog")
        problem = be8_program(path, 42, "16\n242\n")
        if problem or stripped:
            return problem
        stubs = [name for name in symbols(path) if name.endswith(("_veneer", "_from_arm"))]
        return None if len(stubs) == 4 else "stubs %r" % stubs
    return check


def branch_at(text, address):
    """The target of the branch at ADDRESS in llvm-objdump -d output."""
    m = re.search(r"^ +%x:.*\tb[a-z]*(?:\.w)?\t0x([0-9a-f]+)" % address, text, re.M)
    return int(m.group(1), 16) if m else None


def a8_veneers(fixed):
    """The program runs either way; with the fix, the BL and the BEQ.W at a
    page's last halfword go to veneers in the following page, without it
    they go straight to their targets in their own pages."""
    def check(out, err, ctx):
        path = os.path.join(ctx["tmp"], "prog")
        failure = clean_program(path, 42, "a8 ok\n")
        if failure:
            return failure
        _, text, _ = run(["llvm-objdump", "-d", path])
        names = symbols(path)
        for branch, target in ((0x20ffe, "add5"), (0x21ffe, "good")):
            to = branch_at(text, branch)
            if to is None:
                return "no branch at %#x" % branch
            veneered = to != names[target]
            if veneered != fixed or (fixed and to >> 12 == branch >> 12):
                return "branch at %#x goes to %#x (%s at %#x)" % (branch, to, target, names[target])
        return None
    return check


def link(name, args, inputs, check):
    return {"name": name, "prog": "oxl-driver", "cwd": DIR,
            "args": ["link", "-static", "-e", "_start", "-o", "{tmp}/prog"] + args + inputs,
            "check": check}


CASES = [
    link("Thumb and ARM calls beyond reach go through stubs", FAR, FAR_INPUTS, far_calls(False)),
    link("--pic-veneer makes the stubs position-independent", FAR + ["--pic-veneer"], FAR_INPUTS,
         far_calls(True)),
    {"name": "a position-independent program gets position-independent stubs", "prog": "oxl-driver",
     "cwd": DIR, "args": ["link", "-pie", "-e", "_start", "-o", "{tmp}/prog"] + FAR +
                         ["near_pie.o", "far_thumb_pie.o", "arm_pie.o"],
     "check": pie_far_calls},
    link("stubs among functions with unwind tables are marked as not unwindable", FAR,
         ["pr0.o", "near_unwind.o", "far_thumb_unwind.o", "arm_unwind.o"], unwound_stubs),
    link("a Thumb-2 M-profile core loads the target into the PC", ["--section-start=.far=0x2000000"],
         ["m_near_armv7m.o", "m_far_armv7m.o"], thumb_only_stub(["ldr.w\tpc, [pc, #-0]"])),
    link("... position-independent, through r0 and the PC", ["--section-start=.far=0x2000000", "--pic-veneer"],
         ["m_near_armv7m.o", "m_far_armv7m.o"], thumb_only_stub(PIC_THUMB1_ONLY)),
    link("a core without Thumb-2 goes through r0", ["--section-start=.far=0x2000000"],
         ["m_near_armv6m.o", "m_far_armv6m.o"], thumb_only_stub(THUMB1_ONLY)),
    link("execute-only code builds the address with MOVW and MOVT", ["--section-start=.far=0x2000000"],
         ["m_near_armv7m_purecode.o", "m_far_armv7m_purecode.o"],
         thumb_only_stub(["movw\tr12, #", "movt\tr12, #", "bx\tr12"])),
    link("a core without BLX changes state in its stubs", FAR, V4T_INPUTS,
         stub_code("ti925t", "v4t ok\n", V4T_STUBS)),
    link("... position-independent", FAR + ["--pic-veneer"], V4T_INPUTS,
         stub_code("ti925t", "v4t ok\n", V4T_PIC_STUBS)),
    link("a BE8 image with stubs runs", FAR + ["--be8"], BE8_INPUTS, be8_far_calls(False)),
    link("... stripped of its symbols", FAR + ["--be8", "-s"], BE8_INPUTS, be8_far_calls(True)),
    link("--fix-cortex-a8 sends page-end branches through veneers",
         ["--fix-cortex-a8", "-Ttext=0x20000"], ["a8.o"], a8_veneers(True)),
    link("--no-fix-cortex-a8 leaves them alone", ["--no-fix-cortex-a8", "-Ttext=0x20000"], ["a8.o"],
         a8_veneers(False)),
]
