#!/usr/bin/env python3
"""Writes a game build zip of about the given size in bytes: entries of random bytes (stored)
alternate with entries of compressible text (deflated), plus Boiskor/Boiskor.app/AppRun,
which writes the moment it started into the file named by BOISKOR_BENCH_MARKER."""
import os
import random
import sys
import zipfile

path, size = sys.argv[1], int(sys.argv[2])
entry = 64 * 1024 * 1024
block = 4 * 1024 * 1024
app = '#!/bin/sh\ndate +%s.%N > "$BOISKOR_BENCH_MARKER"\n'

vocabulary = ("boisko piłka bramka sędzia rzut rożny spalony kartka żółta czerwona "
              "obrońca napastnik bramkarz skrzydło podanie strzał mecz liga").split()
rng = random.Random(7)
text = " ".join(rng.choice(vocabulary) for _ in range(block // 6)).encode()[:block]

with zipfile.ZipFile(path, "w", allowZip64=True) as z:
    info = zipfile.ZipInfo("Boiskor/Boiskor.app/AppRun")
    info.external_attr = 0o100755 << 16
    z.writestr(info, app)
    n = 0
    while z.fp.tell() < size:
        noise = n % 2 == 0
        info = zipfile.ZipInfo(f"Boiskor/data/{'noise' if noise else 'text'}-{n:04d}.bin")
        info.external_attr = 0o100644 << 16
        info.compress_type = zipfile.ZIP_STORED if noise else zipfile.ZIP_DEFLATED
        info._compresslevel = 1
        left = min(entry, size - z.fp.tell()) if noise else entry
        with z.open(info, "w", force_zip64=True) as out:
            while left > 0:
                piece = min(left, block)
                out.write(os.urandom(piece) if noise else text[:piece])
                left -= piece
        n += 1
