#!/usr/bin/env python3
"""Fails when the #include lines of the product code form a circle.

Two graphs are checked:
  - areas: the directories of the "Areas and what links them" table of
    ARCHITECTURE.md; area A reaches area B when a file of A includes one
    of B. Any circle means a lower area reaches a higher one.
  - the daemon's modules: a module is a file stem of src/linux/kvt1d/
    (L1_impl.h and L1_impl.cpp are one module); module A reaches B when a
    file of A includes B's header.
For every circle found, each step is shown with the include line that
makes it. Exit status 0 when there is none, 1 otherwise.

usage: scripts/include_circles.py [repository root]
"""

import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
DAEMON = "src/linux/kvt1d/"


def areas_of(root):
    """The area directories of ARCHITECTURE.md's table, longest first."""
    dirs = []
    in_table = False
    with open(os.path.join(root, "ARCHITECTURE.md"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("## "):
                in_table = line.strip() == "## Areas and what links them"
                continue
            if not in_table or not line.startswith("|"):
                continue
            first = line.split("|")[1]
            dirs += [d for d in re.findall(r"`([^`]+/)`", first)]
    if not dirs:
        sys.exit("include_circles: no areas found in ARCHITECTURE.md")
    return sorted(set(dirs), key=len, reverse=True)


def area_of(path, areas):
    for d in areas:
        if path.startswith(d):
            return d
    return None


def sources(root, areas):
    for d in areas:
        top = os.path.join(root, d)
        for base, subdirs, files in os.walk(top):
            subdirs[:] = sorted(s for s in subdirs if not s.startswith("."))
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(base, name), root)


def resolve(root, including, target):
    """The repository path an include names, or None (system or generated)."""
    for candidate in (target, os.path.join(os.path.dirname(including), target)):
        candidate = os.path.normpath(candidate)
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def edges(root, areas):
    """(from file, line number, included file) for every resolved include."""
    for path in sources(root, areas):
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = resolve(root, path, m.group(1))
                if target:
                    yield path, number, target


def circles(graph):
    """Strongly connected groups of more than one node (Tarjan)."""
    index, low, on_stack, stack, groups = {}, {}, set(), [], []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph.get(v, {})):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    sys.setrecursionlimit(10000)
    for v in sorted(graph):
        if v not in index:
            visit(v)
    return groups


def one_circle(graph, group):
    """A shortest circle through the group's first node, as a node list."""
    start = group[0]
    members = set(group)
    paths = {start: [start]}
    queue = [start]
    while queue:
        v = queue.pop(0)
        for w in sorted(graph.get(v, {})):
            if w == start:
                return paths[v] + [start]
            if w in members and w not in paths:
                paths[w] = paths[v] + [w]
                queue.append(w)
    return group


def report(kind, graph):
    found = circles(graph)
    for group in found:
        print(f"include circle among {kind}: {', '.join(group)}")
        path = one_circle(graph, group)
        for a, b in zip(path, path[1:]):
            where, number, target = graph[a][b]
            print(f"  {a} -> {b}: {where}:{number} includes {target}")
    return len(found)


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    areas = areas_of(root)
    area_graph, module_graph = {}, {}
    for path, number, target in edges(root, areas):
        a, b = area_of(path, areas), area_of(target, areas)
        if a and b and a != b:
            area_graph.setdefault(a, {}).setdefault(b, (path, number, target))
        if path.startswith(DAEMON) and target.startswith(DAEMON):
            ma = os.path.splitext(path[len(DAEMON):])[0]
            mb = os.path.splitext(target[len(DAEMON):])[0]
            if ma != mb:
                module_graph.setdefault(ma, {}).setdefault(mb, (path, number, target))
    count = report("areas", area_graph) + report("daemon modules", module_graph)
    if count:
        print(f"include_circles: {count} circle(s)")
        return 1
    print(f"include_circles: no circle among {len(areas)} areas and the daemon's modules")
    return 0


if __name__ == "__main__":
    sys.exit(main())
