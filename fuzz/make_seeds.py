#!/usr/bin/env python3
"""Writes each fuzz target's seed corpus, taken from the test fixtures, into
OUT/<target>/. The seeds are the starting point of `make fuzz`; what is
committed under fuzz/corpus/ is the minimised result of fuzzing from them.

    python3 fuzz/make_seeds.py OUT
"""

import hashlib
import os
import re
import struct
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIX = os.path.join(ROOT, 'tests', 'fixtures')
UNIT = os.path.join(ROOT, 'tests', 'unit')
MAX_SEED = 64 * 1024

# Section numbers of the DWARF target (dwarf_fuzz.cpp).
DWARF_IDS = {'debug_info': 0, 'debug_abbrev': 1, 'debug_line': 2, 'debug_str': 3, 'debug_line_str': 4,
             'debug_str_offsets': 5, 'debug_addr': 6, 'debug_rnglists': 7, 'debug_ranges': 8,
             'debug_aranges': 9, 'debug_loclists': 10, 'debug_loc': 11, 'debug_types': 12,
             'debug': 13, 'line': 14, 'gnu_debugaltlink': 15}
HEX_VECTORS = {'.ihex': 0, '.srec': 1, '.symsrec': 2, '.tekhex': 3, '.bin': 4}


def files_under(*dirs):
    for d in dirs:
        for base, _, names in os.walk(os.path.join(FIX, d)):
            for n in sorted(names):
                p = os.path.join(base, n)
                if os.path.getsize(p) <= MAX_SEED:
                    yield p


def read(p):
    with open(p, 'rb') as f:
        return f.read()


def save(out, target, data):
    d = os.path.join(out, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, hashlib.sha1(data).hexdigest()), 'wb') as f:
        f.write(data)


def is_elf(b):
    return b[:4] == b'\x7fELF'


def is_archive(b):
    return b[:8] in (b'!<arch>\n', b'!<thin>\n')


def elf32_text(b):
    """(address, size) of .text of a 32-bit ELF file, or None."""
    if len(b) < 52 or b[4] != 1:
        return None
    end = '<' if b[5] == 1 else '>'
    shoff, = struct.unpack_from(end + 'I', b, 32)
    shentsize, shnum, shstrndx = struct.unpack_from(end + 'HHH', b, 46)
    if shentsize != 40 or shoff + shnum * 40 > len(b) or shstrndx >= shnum:
        return None
    strs = struct.unpack_from(end + 'IIIIIIIIII', b, shoff + shstrndx * 40)
    for i in range(shnum):
        h = struct.unpack_from(end + 'IIIIIIIIII', b, shoff + i * 40)
        name_at = strs[4] + h[0]
        name = b[name_at:b.find(b'\0', name_at)]
        if name == b'.text':
            return h[3], h[5]
    return None


def dwarf_seeds(out):
    d = os.path.join(FIX, 'dwarf')
    for n in sorted(os.listdir(d)):
        if not n.endswith('.sections'):
            continue
        elf = os.path.join(d, n[:-len('.sections')])
        if not os.path.exists(elf):
            elf += '.elf'
        text = elf32_text(read(elf)) if os.path.exists(elf) else None
        vma, size = text if text else (0x1000, 0x40)
        seed = struct.pack('<IH', vma, min(size, 0x4000))
        for sec in sorted(os.listdir(os.path.join(d, n))):
            if sec not in DWARF_IDS:
                continue
            data = read(os.path.join(d, n, sec))[:0xffff]
            seed += struct.pack('<BH', DWARF_IDS[sec], len(data)) + data
        save(out, 'dwarf', seed)


def demangle_seeds(out):
    names = set()
    pattern = re.compile(rb'"((?:_Z|_R|_D|__Z|_GLOBAL_|[a-z_]+__)[A-Za-z0-9_$.]*)"')
    sources = [os.path.join(FIX, 'demangle', 'ada_names.inc'), os.path.join(FIX, 'demangle', 'rust_names.inc'),
               os.path.join(FIX, 'cxx', 'real_names.txt')]
    sources += [os.path.join(d, n) for d, _, names in os.walk(UNIT) for n in names
                if 'demangl' in n or 'cxx' in n]
    for s in sources:
        if not os.path.exists(s):
            continue
        text = read(s)
        names.update(pattern.findall(text))
        if s.endswith('.txt'):
            names.update(w for w in re.findall(rb'\S+', text) if w.startswith(b'_Z'))
    for i, n in enumerate(sorted(names)):
        save(out, 'demangle', bytes([i % 256]) + n)


def argv_seeds(out):
    seeds = [b'\x00-A -n 8 --format=auto file @1\x00-t x "quoted word" \'single\' @2\x00a\\ b\\\nc @3\x00--help',
             b'\x01-ab -c5 -- x y\x00@2 -b z\x00',
             b'\x02-x1 op -y --rad=5 --radix --com\x00',
             b'\x07-ps auto --no-params -_ --common=1 --form\x00-i\x00\x00']
    for s in seeds:
        save(out, 'argv', s)


def sframe_section(fdes, big, abi=3, flags=1, fixed_fp=0, fixed_ra=0, aux=b''):
    """An SFrame section: fdes are (start, size, func_info, repeat_size,
    [(start, fre_info, [offsets])]); the FDE array follows the header."""
    end = '>' if big else '<'
    addr = {0: 'B', 1: 'H', 2: 'I'}
    width = {0: 'b', 1: 'h', 2: 'i', 3: 'b'}
    fre_block = b''
    table = b''
    num_fres = 0
    for start, size, info, rep, fres in fdes:
        table += struct.pack(end + 'iIIIBBH', start, size, len(fre_block), len(fres), info, rep, 0)
        for fstart, finfo, offsets in fres:
            fre_block += struct.pack(end + addr[info & 0xf], fstart) + bytes([finfo])
            fre_block += b''.join(struct.pack(end + width[(finfo >> 5) & 3], o) for o in offsets)
            num_fres += 1
    header = struct.pack(end + 'HBBBbbBIIIII', 0xdee2, 2, flags, abi, fixed_fp, fixed_ra, len(aux), len(fdes),
                         num_fres, len(fre_block), 0, len(table))
    return header + aux + table + fre_block


def sframe_seeds(out):
    one = [(0, 0x03, [16])]
    sections = [
        ([(0x100, 0x40, 0x00, 0, [(0, 0x03, [16]), (4, 0x05, [16, -8])]),
          (0x200, 0x1000, 0x01, 0, [(0x123, 0x26, [16, -16, -24])])], {}),
        ([(-0x10, 0x20000, 0x02, 0, [(0, 0x43, [-70000]), (0x1fffe, 0xc5, [8, -8])]),
          (0x1000, 0x100, 0x10, 16, [(0, 0x03, [8]), (11, 0x03, [16])])], {'fixed_ra': -8}),
        ([(0x10, 0, 0x00, 0, one), (0x20, 0x10, 0x00, 0, [])], {'fixed_fp': -16, 'flags': 0}),
        ([(0x10, 0x10, 0x00, 0, one)], {'aux': b'\0' * 4, 'flags': 3}),
        ([], {}),
    ]
    for fdes, extra in sections:
        for big in (False, True):
            save(out, 'sframe', sframe_section(fdes, big, abi=1 if big else 3, **extra))


def main():
    out = sys.argv[1]
    for p in files_under('archive', 'arm', 'core', 'corefile', 'elf', 'formats', 'size', 'srcfind', 'strings'):
        b = read(p)
        if p.endswith(('.py', '.sh', '.c', '.cpp', '.ld', '.txt', '.md', '.s', '.S', '.inc')):
            continue
        save(out, 'detect', b)
        if is_elf(b):
            save(out, 'elf', b)
        if is_archive(b):
            save(out, 'archive', b)
        ext = os.path.splitext(p)[1]
        if ext in HEX_VECTORS:
            save(out, 'hexfmt', bytes([HEX_VECTORS[ext]]) + b)
    for n in ('zlib-gnu-v4.elf', 'zlib-gnu-v5.elf', 'zlib-v5.elf', 'zstd-v5.elf', 'funcsec-v4.o', 'arm-v5-O2.elf'):
        b = read(os.path.join(FIX, 'dwarf', n))
        save(out, 'elf', b)
        save(out, 'detect', b)
    dwarf_seeds(out)
    demangle_seeds(out)
    argv_seeds(out)
    sframe_seeds(out)


if __name__ == '__main__':
    main()
