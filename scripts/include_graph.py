#!/usr/bin/env python3
"""Checks the include graph of the library's sources (src/).

The library is built in wings, listed below from the bottom up. A file may
include files of its own wing and of the wings below it, never of a wing
above, and no chain of includes may come back to where it started.

  scripts/include_graph.py          prints the summary; exit 1 on a back-edge,
                                    a cycle or an include it cannot resolve
  scripts/include_graph.py --dot    prints the graph for graphviz (dot -Tsvg)
  scripts/include_graph.py --src DIR  checks DIR in place of the tree's src/

A file's floor is 0 when it includes no file of src/, else one above the
highest floor it includes; the summary gives the number of floors.
"""
import os
import re
import sys

# Bottom to top.
WINGS = ["base", "dsp", "engine", "model", "denoise", "stream", "file"]
# Included by name, outside the wings: the public header, the layout table
# shared with the training code, and the tables the build generates.
OUTSIDE = {"quelnix.h", "network_layout.def", "quelnix_tables.inc", "quelnix_model_index.inc"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCE = (".h", ".cpp", ".c", ".S", ".def")


def read_graph(src):
    """{file: [included files]} for the files of the wings, paths relative to src."""
    graph, problems = {}, []
    for wing in WINGS:
        for root, _dirs, names in os.walk(os.path.join(src, wing)):
            for name in sorted(names):
                if not name.endswith(SOURCE):
                    continue
                path = os.path.relpath(os.path.join(root, name), src)
                with open(os.path.join(src, path), encoding="utf-8") as f:
                    text = f.read()
                targets = []
                for inc in INCLUDE.findall(text):
                    if inc in OUTSIDE:
                        continue
                    if not os.path.isfile(os.path.join(src, inc)):
                        problems.append("%s: include \"%s\" is not a file of src/ named by its wing" % (path, inc))
                        continue
                    targets.append(inc)
                graph[path] = targets
    return graph, problems


def wing_of(path):
    return path.split("/", 1)[0]


def find_cycles(graph):
    """The cycles met by a depth-first walk, each as a list of files."""
    state, stack, cycles = {}, [], []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in graph.get(node, []):
            if state.get(nxt) == "open":
                cycles.append(stack[stack.index(nxt):] + [nxt])
            elif nxt not in state:
                visit(nxt)
        stack.pop()
        state[node] = "done"

    for node in sorted(graph):
        if node not in state:
            visit(node)
    return cycles


def floors(graph):
    memo = {}

    def floor(node, seen=()):
        if node in memo:
            return memo[node]
        if node in seen:  # a cycle, reported separately
            return 0
        below = [floor(n, seen + (node,)) for n in graph.get(node, []) if n in graph]
        memo[node] = 1 + max(below) if below else 0
        return memo[node]

    return {node: floor(node) for node in graph}


def main(argv):
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "src")
    if "--src" in argv:
        src = argv[argv.index("--src") + 1]
    graph, problems = read_graph(src)
    if "--dot" in argv:
        print("digraph includes {\n  rankdir=BT;\n  node [shape=box, fontsize=10];")
        for wing in WINGS:
            print('  subgraph "cluster_%s" { label="%s";' % (wing, wing))
            for node in sorted(n for n in graph if wing_of(n) == wing):
                print('    "%s";' % node)
            print("  }")
        for node in sorted(graph):
            for nxt in graph[node]:
                print('  "%s" -> "%s";' % (node, nxt))
        print("}")
        return 0

    back = [(a, b) for a in sorted(graph) for b in graph[a]
            if WINGS.index(wing_of(b)) > WINGS.index(wing_of(a))]
    cycles = find_cycles(graph)
    level = floors(graph)
    for a, b in back:
        problems.append("%s includes %s: %s sits above %s" % (a, b, wing_of(b), wing_of(a)))
    for c in cycles:
        problems.append("include cycle: " + " -> ".join(c))

    counts = ", ".join("%s %d" % (w, sum(1 for n in graph if wing_of(n) == w)) for w in WINGS)
    edges = sum(len(v) for v in graph.values())
    print("include graph of src/: %d files in %d wings (%s), %d includes" % (len(graph), len(WINGS), counts, edges))
    print("floors: %d; back-edges: %d; cycles: %d" % (max(level.values()) + 1 if level else 0, len(back), len(cycles)))
    for p in problems:
        print("  " + p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
