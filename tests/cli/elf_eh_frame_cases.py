"""oxl-driver link: exception frames.  Two armhf objects whose call-frame
information is in .eh_frame (tests/fixtures/ehframe, make_fixtures.sh)
carry the same CIE; a link with --eh-frame-hdr keeps one CIE for all FDEs,
and its .eh_frame_hdr holds a table that llvm-dwarfdump's FDEs agree with:
sorted by address, one row for every FDE, each pointing at its FDE.  The
linked program runs.  An input whose .eh_frame names a CIE that is not
there is refused as a whole (copied as it is): the link goes on, says so,
and makes a header without a table."""

import os
import re
import struct

from clitools import all_of, program_runs, run

FRAMES = "{fixtures}/ehframe"
PT_GNU_EH_FRAME = 0x6474E550


def sections(image):
    """Name -> (address, file offset, size) of an ELF32 little-endian file."""
    shoff, = struct.unpack_from("<I", image, 32)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", image, 46)
    headers = [struct.unpack_from("<IIIIIIIIII", image, shoff + i * shentsize) for i in range(shnum)]
    names_at = headers[shstrndx][4]
    out = {}
    for h in headers:
        end = image.index(b"\0", names_at + h[0])
        out[image[names_at + h[0]:end].decode()] = (h[3], h[4], h[5])
    return out


def segment_types(image):
    phoff, = struct.unpack_from("<I", image, 28)
    phentsize, phnum = struct.unpack_from("<HH", image, 42)
    return [struct.unpack_from("<IIII", image, phoff + i * phentsize) for i in range(phnum)]


def dwarfdump_frames(path):
    """The CIE offsets and the (offset, pc start) of each FDE that
    llvm-dwarfdump reads from .eh_frame, or an error text."""
    status, text, errors = run(["llvm-dwarfdump", "--eh-frame", path])
    if status != 0 or errors or "error" in text.lower() or "warning" in text.lower():
        return None, None, "llvm-dwarfdump --eh-frame: %d %s%s" % (status, errors, text)
    cies = re.findall(r"^([0-9a-f]{8}) [0-9a-f]{8} [0-9a-f]{8} CIE", text, re.M)
    fdes = [(int(off, 16), int(pc, 16)) for off, pc in
            re.findall(r"^([0-9a-f]{8}) [0-9a-f]{8} [0-9a-f]{8} FDE cie=[0-9a-f]+ pc=([0-9a-f]+)\.\.", text, re.M)]
    return cies, fdes, None


def frames_and_table(fde_count):
    """One shared CIE, FDE_COUNT FDEs, and a .eh_frame_hdr table that covers
    each of them in address order; a PT_GNU_EH_FRAME segment holds it."""
    def check(out, err, ctx):
        path = os.path.join(ctx["tmp"], "out")
        cies, fdes, error = dwarfdump_frames(path)
        if error:
            return error
        if len(cies) != 1 or len(fdes) != fde_count:
            return "expected 1 CIE and %d FDEs, llvm-dwarfdump reads %d and %d" % (fde_count, len(cies), len(fdes))
        with open(path, "rb") as f:
            image = f.read()
        secs = sections(image)
        hdr_addr, hdr_off, hdr_size = secs[".eh_frame_hdr"]
        frame_addr = secs[".eh_frame"][0]
        version, ptr_enc, count_enc, table_enc = image[hdr_off:hdr_off + 4]
        if (version, ptr_enc, count_enc, table_enc) != (1, 0x1B, 0x03, 0x3B):
            return "header bytes %r" % (image[hdr_off:hdr_off + 4],)
        ptr, count = struct.unpack_from("<iI", image, hdr_off + 4)
        if hdr_addr + 4 + ptr != frame_addr:
            return ".eh_frame pointer %#x does not reach .eh_frame at %#x" % (hdr_addr + 4 + ptr, frame_addr)
        if count != fde_count or hdr_size != 12 + 8 * count:
            return "table of %d rows in %d bytes" % (count, hdr_size)
        rows = [struct.unpack_from("<ii", image, hdr_off + 12 + 8 * i) for i in range(count)]
        rows = [(hdr_addr + loc, hdr_addr + fde) for loc, fde in rows]
        if rows != sorted(rows):
            return "table not sorted: %r" % rows
        expected = sorted((pc, frame_addr + off) for off, pc in fdes)
        if rows != expected:
            return "table %r, FDEs %r" % ([tuple(map(hex, r)) for r in rows], [tuple(map(hex, r)) for r in expected])
        covering = [p for p in segment_types(image) if p[0] == PT_GNU_EH_FRAME]
        if len(covering) != 1 or covering[0][1] != hdr_off:
            return "no PT_GNU_EH_FRAME segment on .eh_frame_hdr: %r" % covering
        return None
    return check


def runs(out, err, ctx):
    return program_runs(os.path.join(ctx["tmp"], "out"), 0)


def header_without_table(out, err, ctx):
    with open(os.path.join(ctx["tmp"], "out"), "rb") as f:
        image = f.read()
    addr, off, size = sections(image)[".eh_frame_hdr"]
    if size != 8 or image[off:off + 4] != bytes([1, 0x1B, 0xFF, 0xFF]):
        return ".eh_frame_hdr of %d bytes starting %r" % (size, image[off:off + 4])
    return None


CASES = [
    {"name": "eh_frame merged, eh_frame_hdr table covers every FDE",
     "prog": "oxl-driver",
     "args": ["link", "-static", "--eh-frame-hdr", "-e", "_start", "-o", "{tmp}/out",
              FRAMES + "/frames_a.o", FRAMES + "/frames_b.o"],
     "check": all_of(frames_and_table(4), runs)},
    {"name": "eh_frame whose FDE names no CIE: refused, no table",
     "prog": "oxl-driver",
     "args": ["link", "-static", "--eh-frame-hdr", "-e", "_start", "-o", "{tmp}/out",
              FRAMES + "/frames_a.o", FRAMES + "/frames_bad.o"],
     "stderr_contains": ["frames_bad.o(.eh_frame); no .eh_frame_hdr table will be created"],
     "check": all_of(header_without_table, runs)},
]
