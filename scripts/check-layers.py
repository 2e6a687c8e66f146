#!/usr/bin/env python3
"""Checks the includes of core/ against the layers of ARCHITECTURE.md.

Fails (exit 1) on an include that reaches a higher layer or a sibling on the same row, on an
include of a folder the layer table does not know, and on any cycle between folders (a folder is a
directory under core/, concern folders included). Includes are written relative to core/; the
headers at the top of core/ (the C interface) may be included from anywhere and include nothing of
the core themselves.

Usage: scripts/check-layers.py [ROOT]   (ROOT defaults to the top of this tree)
"""

import os
import re
import sys

# Rows from the bottom up; a layer may use the rows below its own, never its own row's siblings.
LAYERS = [
    ["foundation"],
    ["configuration"],
    ["devices"],
    ["takes", "net"],
    ["shared_data"],
    ["sources"],
    ["lua"],
    ["manager"],
    ["services"],
    ["api"],
]
ROW = {name: row for row, names in enumerate(LAYERS) for name in names}
SOURCE_SUFFIXES = (".cpp", ".hpp", ".c", ".h")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def sources(core):
    for folder, dirs, files in os.walk(core):
        dirs.sort()
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(folder, name)


def folder_of(core, path):
    folder = os.path.relpath(os.path.dirname(path), core)
    return "" if folder == "." else folder


def layer_of(folder):
    return folder.split("/", 1)[0]


def includes(core, path):
    with open(path, encoding="utf-8", errors="replace") as text:
        for number, line in enumerate(text, 1):
            match = INCLUDE.match(line)
            if match and os.path.isfile(os.path.join(core, match.group(1))):
                yield number, match.group(1)


def cycles(edges):
    """The strongly connected components of more than one folder (Tarjan), each sorted."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []
    counter = [0]

    def visit(node):
        index[node] = low[node] = counter[0]
        counter[0] += 1
        stack.append(node)
        on_stack.add(node)
        for target in sorted(edges.get(node, ())):
            if target not in index:
                visit(target)
                low[node] = min(low[node], low[target])
            elif target in on_stack:
                low[node] = min(low[node], index[target])
        if low[node] == index[node]:
            component = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                component.append(member)
                if member == node:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    for node in sorted(edges):
        if node not in index:
            visit(node)
    return found


def check(root):
    core = os.path.join(root, "core")
    faults = []
    edges = {}
    examples = {}
    for path in sources(core):
        here = folder_of(core, path)
        where = os.path.relpath(path, root)
        for number, target in includes(core, path):
            there = folder_of(core, os.path.join(core, target))
            if here == "":
                faults.append(f"{where}:{number}: the C interface includes {target}")
                continue
            if there == "" or there == here:
                continue
            edges.setdefault(here, set()).add(there)
            examples.setdefault((here, there), f"{where}:{number}")
            mine, theirs = layer_of(here), layer_of(there)
            if mine not in ROW or theirs not in ROW:
                unknown = mine if mine not in ROW else theirs
                faults.append(f"{where}:{number}: {unknown}/ is in no layer of scripts/check-layers.py")
            elif ROW[theirs] > ROW[mine]:
                faults.append(f"{where}:{number}: {mine} includes {target}, a higher layer")
            elif ROW[theirs] == ROW[mine] and theirs != mine:
                faults.append(f"{where}:{number}: {mine} includes {target}, a sibling layer")
    for component in cycles(edges):
        members = set(component)
        faults.append("folders in a cycle: " + ", ".join(component))
        for here in component:
            for there in sorted(edges[here] & members):
                faults.append(f"  {here} -> {there} ({examples[(here, there)]})")
    return faults


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    faults = check(root)
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
