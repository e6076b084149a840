#!/usr/bin/env python3
"""Orders the functions size runs for every member and section of a library
so that their hot instruction-cache lines share the cache's sets evenly.

  place_hot_functions.py PROFILE BINARY TEXT_START MEMBERS OUT [SEED]

PROFILE is a callgrind profile of BINARY (taken with --dump-instr=yes
--dump-line=no --demangle=no) listing libraries; TEXT_START the address of
BINARY's .text, where the link puts the listed functions first, in order,
each at a 16-byte boundary; MEMBERS the number of members listed. A line of
code counts as hot when its instructions ran at least MEMBERS times (about
once a member), as warm when they ran a quarter as often and as lukewarm
at a sixteenth. The first-level instruction cache has 64 sets of 8 lines of
64 bytes; a set that a member's walk asks more than 8 lines of loses them
all to each other member after member, so the order sought leaves as few
hot lines as it can in sets of more than 8 hot lines, then as few warm or
hot ones in sets of more than 8 of those, and so on (the lines of the C
library, which stay where they are, counted in). The search is a deterministic local one from the order of
most instructions first, its random steps drawn from SEED (1 when not
given); the model is rough, so the caller may try several seeds and keep
the order that measures best.
"""
import collections
import random
import re
import subprocess
import sys

SETS, WAYS, LINE, ALIGN = 64, 8, 64, 16
# A function below this stays where the compiler put it, unless a line of
# it runs about once a member: such a line left where the rest of the code
# puts it would move with every change to that code, and crowd a set the
# order had left full.
MIN_INSTRUCTIONS = 50000


def read_profile(path):
    """Self instructions by address, with the function and object of each."""
    names, objects = {}, {}

    def name(table, text):
        m = re.match(r"\((\d+)\)(?: (.*))?", text)
        if not m:
            return text
        if m.group(2) is not None:
            table[m.group(1)] = m.group(2)
        return table.get(m.group(1))

    cost = collections.Counter()
    where = {}
    obj = fn = None
    addr = 0
    call_cost_next = False
    for line in open(path):
        c = line[0]
        if c in "0123456789+-*":
            parts = line.split()
            p = parts[0]
            if p.startswith("0x"):
                addr = int(p, 16)
            elif p[0] == "+":
                addr += int(p[1:])
            elif p[0] == "-":
                addr -= int(p[1:])
            elif p != "*":
                addr = int(p)
            if call_cost_next:  # the cost line of a call is the callee's, inclusive
                call_cost_next = False
            elif len(parts) > 1:
                cost[addr] += int(parts[1])
                where[addr] = (obj, fn.split("'")[0] if fn else fn)  # NAME'2 is NAME called in a cycle
        elif line.startswith("ob="):
            obj = name(objects, line[3:].strip())
        elif line.startswith("fn="):
            fn = name(names, line[3:].strip())
        elif line.startswith("cfn="):
            name(names, line[4:].strip())
        elif line.startswith("cob="):
            name(objects, line[4:].strip())
        elif line.startswith("calls="):
            call_cost_next = True
    return cost, where


def main():
    profile, binary, text_start, members, out = sys.argv[1:6]
    seed = int(sys.argv[6]) if len(sys.argv) > 6 else 1
    text_start, members = int(text_start, 16), int(members)
    symbols = {}
    # "Num: Value Size Type Bind Vis Ndx Name": defined functions, their
    # address and size (decimal, or hex with 0x when large).
    listing = subprocess.run(["llvm-readelf", "-s", "--wide", binary], capture_output=True, text=True, check=True)
    for line in listing.stdout.splitlines():
        f = line.split()
        if len(f) == 8 and f[3] == "FUNC" and f[6] != "UND":
            symbols.setdefault(f[7], (int(f[1], 16), int(f[2], 0)))
    cost, where = read_profile(profile)
    ours = lambda o: o is not None and o.endswith("/" + binary.split("/")[-1])
    # The profiled program is position-independent: its load address is
    # the difference every function's lowest address agrees on.
    lowest = {}
    for a, (o, fn) in where.items():
        if ours(o) and fn in symbols and (fn not in lowest or a < lowest[fn]):
            lowest[fn] = a
    load = collections.Counter(a - symbols[fn][0] for fn, a in lowest.items()).most_common(1)[0][0]
    total = collections.Counter()
    levels = (members, members // 4, members // 16)  # hot, warm, lukewarm
    runs = [collections.defaultdict(set) for _ in levels]  # function -> offsets of its instructions run so often
    fixed_lines = [set() for _ in levels]  # such lines of code that does not move
    for a, v in cost.items():
        o, fn = where[a]
        movable = ours(o) and fn in symbols
        if movable:
            total[fn] += v
        for k, least in enumerate(levels):
            if v < least:
                continue
            if movable:
                runs[k][fn].add(a - load - symbols[fn][0])
            else:
                fixed_lines[k].add(a >> 6)
    fixed = [collections.Counter(line % SETS for line in lines) for lines in fixed_lines]
    order = [fn for fn, v in total.most_common() if v >= MIN_INSTRUCTIONS or runs[0].get(fn)]
    offsets = [[sorted(r[fn]) for fn in order] for r in runs]
    sizes = [symbols[fn][1] for fn in order]

    def overflow(perm):
        score = []
        for k in range(len(levels)):
            lines = set()
            at = text_start
            for i in perm:
                at = (at + ALIGN - 1) & ~(ALIGN - 1)
                lines.update((at + off) // LINE for off in offsets[k][i])
                at += sizes[i]
            count = collections.Counter(fixed[k])
            for line in lines:
                count[line % SETS] += 1
            score.append(sum(n for n in count.values() if n > WAYS))
        return tuple(score)

    rng = random.Random(seed)
    perm = list(range(len(order)))
    score = overflow(perm)
    first = score
    for _ in range(6000):
        if not any(score):
            break
        i, j = rng.randrange(len(perm)), rng.randrange(len(perm))
        if i == j:
            continue
        cand = list(perm)
        if rng.random() < 0.5:
            cand[i], cand[j] = cand[j], cand[i]
        else:
            cand.insert(j, cand.pop(i))
        s = overflow(cand)
        if s <= score:
            perm, score = cand, s
    with open(out, "w") as f:
        f.write("# Written by bench/size/hot_functions.sh: the functions size runs for every\n")
        f.write("# member and section of a library, in the order its link places them.\n")
        f.writelines(order[i] + "\n" for i in perm)
    print("%d functions; hot and warm lines in overfull sets %s -> %s" % (len(order), first, score))


if __name__ == "__main__":
    main()
