"""oxl-driver print: the private data of armhf programs and libraries that
ld.lld linked (a versioned shared library, a PIE and a non-PIE program
using it and the C library, a static program with TLS), listed by the
library's print operation: program headers, dynamic section, version
records and the ARM flags.  Inputs are in tests/fixtures/print
(make_fixtures.sh); the runs happen there so that names print as given."""

PRINT = "{fixtures}/print"


def case(name, args, **extra):
    c = {"name": name, "prog": "oxl-driver", "args": ["print"] + args, "cwd": PRINT}
    c.update(extra)
    return c

LIBGREET_SO = """
Program Header:
    PHDR off    0x00000034 vaddr 0x00000034 paddr 0x00000034 align 2**2
         filesz 0x00000140 memsz 0x00000140 flags r--
    LOAD off    0x00000000 vaddr 0x00000000 paddr 0x00000000 align 2**16
         filesz 0x000002fc memsz 0x000002fc flags r--
    LOAD off    0x000002fc vaddr 0x000102fc paddr 0x000102fc align 2**16
         filesz 0x00000074 memsz 0x00000074 flags r-x
    LOAD off    0x00000370 vaddr 0x00020370 paddr 0x00020370 align 2**16
         filesz 0x00000098 memsz 0x00000098 flags rw-
    LOAD off    0x00000408 vaddr 0x00030408 paddr 0x00030408 align 2**16
         filesz 0x00000010 memsz 0x00000010 flags rw-
     TLS off    0x00000370 vaddr 0x00010370 paddr 0x00010370 align 2**2
         filesz 0x00000000 memsz 0x00000004 flags r--
 DYNAMIC off    0x00000370 vaddr 0x00020370 paddr 0x00020370 align 2**2
         filesz 0x00000090 memsz 0x00000090 flags rw-
   RELRO off    0x00000370 vaddr 0x00020370 paddr 0x00020370 align 2**0
         filesz 0x00000098 memsz 0x00000c90 flags r--
   STACK off    0x00000000 vaddr 0x00000000 paddr 0x00000000 align 2**0
         filesz 0x00000000 memsz 0x00000000 flags rw-
0x70000001 off    0x000002d4 vaddr 0x000002d4 paddr 0x000002d4 align 2**2
         filesz 0x00000020 memsz 0x00000020 flags r--

Dynamic Section:
  SONAME               libgreet.so
  REL                  0x000002cc
  RELSZ                0x00000008
  RELENT               0x00000008
  JMPREL               0x000002f4
  PLTRELSZ             0x00000008
  PLTGOT               0x00030408
  PLTREL               0x00000011
  SYMTAB               0x00000174
  SYMENT               0x00000010
  STRTAB               0x0000027c
  STRSZ                0x0000004f
  GNU_HASH             0x00000224
  HASH                 0x0000024c
  VERSYM               0x000001c4
  VERDEF               0x000001d0
  VERDEFNUM            0x00000003

Version definitions:
1 0x01 0x08cead7f libgreet.so
2 0x00 0x09aa7070 GREET_1.0
3 0x00 0x09aa6970 GREET_2.0
private flags = 0x5000400: [Version5 EABI] [hard-float ABI]
"""

PROG_PIE = """
Program Header:
    PHDR off    0x00000034 vaddr 0x00000034 paddr 0x00000034 align 2**2
         filesz 0x00000180 memsz 0x00000180 flags r--
  INTERP off    0x000001b4 vaddr 0x000001b4 paddr 0x000001b4 align 2**0
         filesz 0x00000019 memsz 0x00000019 flags r--
    LOAD off    0x00000000 vaddr 0x00000000 paddr 0x00000000 align 2**16
         filesz 0x0000060c memsz 0x0000060c flags r--
    LOAD off    0x0000060c vaddr 0x0001060c paddr 0x0001060c align 2**16
         filesz 0x000001c4 memsz 0x000001c4 flags r-x
    LOAD off    0x000007d0 vaddr 0x000207d0 paddr 0x000207d0 align 2**16
         filesz 0x00000104 memsz 0x00000104 flags rw-
    LOAD off    0x000008d4 vaddr 0x000308d4 paddr 0x000308d4 align 2**16
         filesz 0x00000030 memsz 0x00000031 flags rw-
 DYNAMIC off    0x000007d8 vaddr 0x000207d8 paddr 0x000207d8 align 2**2
         filesz 0x000000e8 memsz 0x000000e8 flags rw-
   RELRO off    0x000007d0 vaddr 0x000207d0 paddr 0x000207d0 align 2**0
         filesz 0x00000104 memsz 0x00000830 flags r--
EH_FRAME off    0x000005fc vaddr 0x000005fc paddr 0x000005fc align 2**2
         filesz 0x0000000c memsz 0x0000000c flags r--
   STACK off    0x00000000 vaddr 0x00000000 paddr 0x00000000 align 2**0
         filesz 0x00000000 memsz 0x00000000 flags rw-
    NOTE off    0x000001d0 vaddr 0x000001d0 paddr 0x000001d0 align 2**2
         filesz 0x00000020 memsz 0x00000020 flags r--
0x70000001 off    0x00000488 vaddr 0x00000488 paddr 0x00000488 align 2**2
         filesz 0x00000010 memsz 0x00000010 flags r--

Dynamic Section:
  RUNPATH              /opt/greet
  NEEDED               libgreet.so
  NEEDED               libc.so.6
  FLAGS_1              0x08000000
  DEBUG                0x00000000
  REL                  0x00000448
  RELSZ                0x00000040
  RELENT               0x00000008
  RELCOUNT             0x00000004
  JMPREL               0x00000498
  PLTRELSZ             0x00000038
  PLTGOT               0x000308dc
  PLTREL               0x00000011
  SYMTAB               0x000001f0
  SYMENT               0x00000010
  STRTAB               0x00000374
  STRSZ                0x000000d2
  GNU_HASH             0x00000304
  HASH                 0x0000031c
  INIT_ARRAY           0x000207d4
  INIT_ARRAYSZ         0x00000004
  FINI_ARRAY           0x000207d0
  FINI_ARRAYSZ         0x00000004
  INIT                 0x0001072c
  FINI                 0x00010738
  VERSYM               0x00000290
  VERNEED              0x000002a4
  VERNEEDNUM           0x00000002

Version References:
  required from libgreet.so:
    0x09aa7070 0x00 04 GREET_1.0
    0x09aa6970 0x00 05 GREET_2.0
  required from libc.so.6:
    0x0d696914 0x00 02 GLIBC_2.4
    0x069691b4 0x00 03 GLIBC_2.34
private flags = 0x5000400: [Version5 EABI] [hard-float ABI]
"""

PROG_NOPIE = """
Program Header:
    PHDR off    0x00000034 vaddr 0x00010034 paddr 0x00010034 align 2**2
         filesz 0x00000180 memsz 0x00000180 flags r--
  INTERP off    0x000001b4 vaddr 0x000101b4 paddr 0x000101b4 align 2**0
         filesz 0x00000019 memsz 0x00000019 flags r--
    LOAD off    0x00000000 vaddr 0x00010000 paddr 0x00010000 align 2**16
         filesz 0x00000580 memsz 0x00000580 flags r--
    LOAD off    0x00000580 vaddr 0x00020580 paddr 0x00020580 align 2**16
         filesz 0x00000190 memsz 0x00000190 flags r-x
    LOAD off    0x00000710 vaddr 0x00030710 paddr 0x00030710 align 2**16
         filesz 0x0000010c memsz 0x0000010c flags rw-
    LOAD off    0x0000081c vaddr 0x0004081c paddr 0x0004081c align 2**16
         filesz 0x00000008 memsz 0x00000009 flags rw-
 DYNAMIC off    0x00000718 vaddr 0x00030718 paddr 0x00030718 align 2**2
         filesz 0x000000d8 memsz 0x000000d8 flags rw-
   RELRO off    0x00000710 vaddr 0x00030710 paddr 0x00030710 align 2**0
         filesz 0x0000010c memsz 0x000008f0 flags r--
EH_FRAME off    0x00000570 vaddr 0x00010570 paddr 0x00010570 align 2**2
         filesz 0x0000000c memsz 0x0000000c flags r--
   STACK off    0x00000000 vaddr 0x00000000 paddr 0x00000000 align 2**0
         filesz 0x00000000 memsz 0x00000000 flags rw-
    NOTE off    0x000001d0 vaddr 0x000101d0 paddr 0x000101d0 align 2**2
         filesz 0x00000020 memsz 0x00000020 flags r--
0x70000001 off    0x00000404 vaddr 0x00010404 paddr 0x00010404 align 2**2
         filesz 0x00000010 memsz 0x00000010 flags r--

Dynamic Section:
  NEEDED               libgreet.so
  NEEDED               libc.so.6
  FLAGS                0x00000008
  FLAGS_1              0x00000001
  DEBUG                0x00000000
  REL                  0x000103fc
  RELSZ                0x00000008
  RELENT               0x00000008
  JMPREL               0x00010414
  PLTRELSZ             0x00000030
  PLTGOT               0x000307f8
  PLTREL               0x00000011
  SYMTAB               0x000101f0
  SYMENT               0x00000010
  STRTAB               0x00010344
  STRSZ                0x000000b8
  HASH                 0x000102f4
  INIT_ARRAY           0x00030714
  INIT_ARRAYSZ         0x00000004
  FINI_ARRAY           0x00030710
  FINI_ARRAYSZ         0x00000004
  INIT                 0x00020678
  FINI                 0x00020684
  VERSYM               0x00010280
  VERNEED              0x00010294
  VERNEEDNUM           0x00000002

Version References:
  required from libgreet.so:
    0x09aa7070 0x00 04 GREET_1.0
    0x09aa6970 0x00 05 GREET_2.0
  required from libc.so.6:
    0x0d696914 0x00 02 GLIBC_2.4
    0x069691b4 0x00 03 GLIBC_2.34
private flags = 0x5000400: [Version5 EABI] [hard-float ABI]
"""

PROG_STATIC = """
Program Header:
    PHDR off    0x00000034 vaddr 0x00010034 paddr 0x00010034 align 2**2
         filesz 0x000000c0 memsz 0x000000c0 flags r--
    LOAD off    0x00000000 vaddr 0x00010000 paddr 0x00010000 align 2**16
         filesz 0x00000114 memsz 0x00000114 flags r--
    LOAD off    0x00000114 vaddr 0x00020114 paddr 0x00020114 align 2**16
         filesz 0x0000002c memsz 0x0000002c flags r-x
     TLS off    0x00000140 vaddr 0x00020140 paddr 0x00020140 align 2**2
         filesz 0x00000000 memsz 0x00000004 flags r--
   STACK off    0x00000000 vaddr 0x00000000 paddr 0x00000000 align 2**0
         filesz 0x00000000 memsz 0x00000000 flags rw-
0x70000001 off    0x000000f4 vaddr 0x000100f4 paddr 0x000100f4 align 2**2
         filesz 0x00000020 memsz 0x00000020 flags r--
private flags = 0x5000400: [Version5 EABI] [hard-float ABI]
"""

CASES = [
    case("libgreet.so", ["libgreet.so"], stdout=LIBGREET_SO),
    case("prog_pie", ["prog_pie"], stdout=PROG_PIE),
    case("prog_nopie", ["prog_nopie"], stdout=PROG_NOPIE),
    case("prog_static", ["prog_static"], stdout=PROG_STATIC),
    # A relocatable object has no program headers and no dynamic section.
    case("object", ["../elf/arm_le.o"], stdout="private flags = 0x5000000: [Version5 EABI]\n"),
    # A DT_NEEDED whose string lies past .dynstr: the listing stops there.
    case("damaged dynamic string", ["prog_badneeded"], status=1,
         stdout_contains=["\nDynamic Section:\n  NEEDED               ",
                          "private flags = 0x5000400: [Version5 EABI] [hard-float ABI]\n"],
         stderr="oxl-driver: prog_badneeded: invalid string offset 2147483632 >= 184 for section `.dynstr'\n"),
    case("missing file", ["missing"], status=1,
         stderr="oxl-driver: missing: No such file or directory\n"),
    case("not an object", ["main.c"], status=1,
         stderr="oxl-driver: main.c: file format not recognized\n"),
    case("no operand", [], status=1, stderr="oxl-driver: usage: oxl-driver print FILE\n"),
    case("two operands", ["prog_pie", "prog_nopie"], status=1,
         stderr="oxl-driver: usage: oxl-driver print FILE\n"),
]
