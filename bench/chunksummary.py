#!/usr/bin/env python3
"""The figures of bench/chunks.sh from its work folder: chunksummary.py WORK SITE.

The access logs' lines are nginx's '"$request" $status "$http_range" $bytes_sent'."""
import os
import re
import sys

MIB = 2**20
SLICE = MIB
LINE = re.compile(r'"(\S+) (\S+)[^"]*" (\d+) "([^"]*)" (\d+)$')

work, site = sys.argv[1], sys.argv[2]
v = dict(line.rstrip("\n").split("=", 1) for line in open(f"{work}/figures", encoding="utf-8"))


def requests(name):
    """(path, status, range, bytes sent) of each logged request."""
    out = []
    for line in open(f"{work}/{name}", encoding="utf-8").read().splitlines():
        m = LINE.match(line)
        if m:
            out.append((m.group(2), int(m.group(3)), m.group(4), int(m.group(5))))
    return out


def served(name):
    """Requests and bytes sent: all, and the index's, the manifest's and the archive's."""
    kinds = {k: [0, 0] for k in ("all", "index", "manifest", "archive")}
    for path, _, _, sent in requests(name):
        kind = ("index" if path.startswith("/v1/") else
                "manifest" if path.endswith(".json") else "archive")
        for k in ("all", kind):
            kinds[k][0] += 1
            kinds[k][1] += sent
    return kinds


def slices(name):
    """The distinct 1 MiB slices of the served files that the requests touched, and their
    bytes (the last slice of a file is short)."""
    touched = set()
    for path, status, header, _ in requests(name):
        if path.startswith("/v1/") or status not in (200, 206):
            continue
        size = os.path.getsize(site + path)
        spans = [(0, size - 1)]
        if status == 206 and header.startswith("bytes="):
            spans = []
            for byterange in header[6:].split(","):
                first, _, last = byterange.strip().partition("-")
                if not first:
                    spans.append((max(0, size - int(last)), size - 1))
                else:
                    spans.append((int(first), min(size - 1, int(last)) if last else size - 1))
        for first, last in spans:
            touched.update((path, k) for k in range(first // SLICE, last // SLICE + 1))
    sent = sum(min(SLICE, os.path.getsize(site + path) - k * SLICE) for path, k in touched)
    return len(touched), sent


mib = lambda b: f"{b / MIB:,.2f} MiB"
row = lambda label, value, goal="": print(f"{label:46} {value:>24}   {goal}".rstrip())
archive, pack, changed = int(v["archive"]), int(v["pack"]), int(v["changed"])
print(f"machine: {v['machine']}")
if "fs" in v:
    print(f"base folders on: {v['fs']}")
print(f"build: {mib(archive)} archive, a stored pack of {mib(pack)} and "
      f"{int(v['entries']) - 1} small files; changed: {mib(changed)} "
      "(five 4 MiB overwrites, 1 MiB inserted, one small file)")
manifest, plain = int(v["manifest"]), int(v["plain_manifest"])
row("manifest with chunks", f"{manifest:,} bytes",
    f"{manifest / archive * 100:.3f} % of the archive (goal ≤ 1 %)")
row("manifest without chunks (/2)", f"{plain:,} bytes")
row("full installation: Play → game started", f"{float(v['full_s']):.2f} s",
    f"({v['full_path']} path)")
for name, label in (("chunked", "with chunks"), ("plain", "without chunks")):
    k = served(f"{name}.requests")
    print(f"update, the manifest {label}:")
    row("  Play → game started", f"{float(v[name + '_s']):.2f} s",
        f"{float(v[name + '_s']) / float(v['full_s']):.3f} × the full installation "
        f"(goal ≤ 0.35)")
    row("  server sent", mib(k["all"][1]),
        f"{k['all'][1] / changed:.2f} × the changed bytes, "
        f"{k['all'][1] / archive * 100:.1f} % of the archive")
    row("  of it for the archive", mib(k["archive"][1]))
    row("  requests", str(k["all"][0]),
        f"({k['index'][0]} index, {k['manifest'][0]} manifest, {k['archive'][0]} archive)")
    row("  peak extra disk", mib(int(v[name + "_disk"])),
        f"{int(v[name + '_disk']) / pack:.3f} × the new pack (goal ≤ the pack + 64 MiB)")
if "cdn" in v:
    print(f"through the caching edge (1 MiB slices): {v['cdn']}"
          + (f" in {float(v['cdn_s']):.2f} s" if "cdn_s" in v else ""))
    if "cdn_s" in v:
        origin = served("cdn.origin")
        edge = served("cdn.edge")
        count, needed = slices("cdn.edge")
        cached = origin["all"][1] - origin["index"][1]
        row("  the edge sent the launchers", mib(edge["all"][1]),
            f"in {edge['all'][0]} requests")
        row("  slices the updates needed", mib(needed), f"{count} distinct slices")
        row("  the origin sent (the index apart)", mib(cached),
            f"{cached / needed:.3f} × the slices needed (goal ≤ 1.2); "
            f"{origin['all'][0] - origin['index'][0]} requests")
