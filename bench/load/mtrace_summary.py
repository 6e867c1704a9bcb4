#!/usr/bin/env python3
"""What the allocations of one glibc mtrace file still hold at its end, by calling library
(and, for the largest, by calling function): memory_bench's steps, per device.

    mtrace_summary.py TRACE DEVICES
"""
import collections
import re
import sys

LINE = re.compile(r"^@ (\S+?):(?:\((\S*?)\))?\[(0x[0-9a-f]+)\] ([-+<>]) (0x[0-9a-f]+)(?: (0x[0-9a-f]+))?")


def main():
    path, devices = sys.argv[1], int(sys.argv[2])
    live = {}  # pointer -> (library, function, size)
    pending_realloc = None
    with open(path, errors="replace") as f:
        for line in f:
            m = LINE.match(line)
            if not m:
                continue
            lib, func, _, op, ptr, size = m.groups()
            lib = lib.rsplit("/", 1)[-1]
            func = (func or "").split("+")[0] or "?"
            if op == "+":
                live[ptr] = (lib, func, int(size, 16))
            elif op == "-":
                live.pop(ptr, None)
            elif op == "<":
                live.pop(ptr, None)
            elif op == ">":
                live[ptr] = (lib, func, int(size, 16))
    by_lib = collections.Counter()
    by_func = collections.Counter()
    count = collections.Counter()
    for lib, func, size in live.values():
        by_lib[lib] += size
        by_func[(lib, func)] += size
        count[(lib, func)] += 1
    total = sum(by_lib.values())
    print(f"{path}: {total / devices / 1024:.1f} KB por dispositivo pedidos y no liberados")
    for lib, size in by_lib.most_common():
        print(f"  {lib:40s} {size / devices / 1024:7.1f} KB")
    print("  por función que llama (las mayores):")
    for (lib, func), size in by_func.most_common(15):
        print(f"    {lib:28s} {func:44s} {size / devices / 1024:7.1f} KB "
              f"({count[(lib, func)] / devices:.1f} bloques)")


if __name__ == "__main__":
    main()
