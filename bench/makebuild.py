#!/usr/bin/env python3
"""Game build zips for the benches.

makebuild.py OUT SIZE [--files N [--texture-every K]]
    Writes a build of about SIZE bytes: Boiskor/Boiskor.app/AppRun, which writes the moment it
    started into the file named by BOISKOR_BENCH_MARKER, and data entries of random bytes
    (stored) beside entries of compressible text (deflated). Without --files the data entries
    are 64 MiB each; with it there are about N of them, from a few KiB to a few MiB, every Kth
    (default 50th) one exactly 1 MiB of random bytes (under Boiskor/data/textures/).

makebuild.py --change OLD NEW NAME
    Copies the build OLD to NEW with the stored entry NAME given new random bytes of the same
    size: the same archive but for that entry's bytes and CRC-32.

makebuild.py --pack OLD NEW SIZE
    Writes a build with one stored pack of SIZE bytes (Boiskor/data/assets.pak) beside a few
    small files, and its next build: the pack with five regions of 4 MiB overwritten and 1 MiB
    inserted (all after it shifts), one small file changed. The bytes are the same on every
    run. Prints "changed=BYTES", the bytes that are new in the next build.
"""
import argparse
import math
import os
import random
import shutil
import struct
import sys
import zipfile
import zlib

MIB = 1024 * 1024
BLOCK = 4 * MIB
APP = '#!/bin/sh\ndate +%s.%N > "$BOISKOR_BENCH_MARKER"\n'
VOCABULARY = ("boisko piłka bramka sędzia rzut rożny spalony kartka żółta czerwona "
              "obrońca napastnik bramkarz skrzydło podanie strzał mecz liga").split()


def text_block(rng):
    return " ".join(rng.choice(VOCABULARY) for _ in range(BLOCK // 6)).encode()[:BLOCK]


def data_block(rng):
    """Words and numbers, as a game's data in text form: deflate makes about 2.5× of it."""
    words, length = [], 0
    while length < BLOCK:
        word = rng.choice(VOCABULARY) if rng.random() < 0.5 else str(rng.randrange(10**6))
        words.append(word)
        length += len(word) + 1
    return " ".join(words).encode()[:BLOCK]


def add_app(z):
    info = zipfile.ZipInfo("Boiskor/Boiskor.app/AppRun")
    info.external_attr = 0o100755 << 16
    z.writestr(info, APP)


def add_entry(z, name, size, noise, text, offset=0):
    info = zipfile.ZipInfo(name)
    info.external_attr = 0o100644 << 16
    info.compress_type = zipfile.ZIP_STORED if noise else zipfile.ZIP_DEFLATED
    info._compresslevel = 1
    with z.open(info, "w", force_zip64=True) as out:
        left = size
        while left > 0:
            piece = min(left, BLOCK - offset)
            out.write(os.urandom(piece) if noise else text[offset:offset + piece])
            left -= piece
            offset = 0


def write_large_entries(path, size):
    """Data entries of 64 MiB, random and text in turn, until the archive holds size bytes."""
    text = text_block(random.Random(7))
    with zipfile.ZipFile(path, "w", allowZip64=True) as z:
        add_app(z)
        n = 0
        while z.fp.tell() < size:
            noise = n % 2 == 0
            entry = min(64 * MIB, size - z.fp.tell()) if noise else 64 * MIB
            add_entry(z, f"Boiskor/data/{'noise' if noise else 'text'}-{n:04d}.bin", entry,
                      noise, text)
            n += 1


def write_many_entries(path, size, files, every=50):
    """About `files` entries whose archive bytes add up to about size: sizes spread evenly on
    a log scale over 256×, half random and half text by count, every `every`th a 1 MiB
    texture."""
    rng = random.Random(11)
    text = data_block(rng)
    ratio = len(text) / len(zlib.compress(text, 1))  # text bytes per archive byte
    textures = set(range(min(every // 2, files // 2), files, every))  # at least one
    weights = [math.exp(rng.uniform(math.log(1 / 32), math.log(8))) for _ in range(files)]
    budget = max(size - len(textures) * MIB, files * 4096)
    scale = budget / sum(w for i, w in enumerate(weights) if i not in textures)
    with zipfile.ZipFile(path, "w", allowZip64=True) as z:
        add_app(z)
        for i, weight in enumerate(weights):
            if i in textures:
                add_entry(z, f"Boiskor/data/textures/tex-{i:04d}.bin", MIB, True, text)
            elif rng.random() < 0.5:
                add_entry(z, f"Boiskor/data/packs/pack-{i:04d}.bin", int(weight * scale), True,
                          text)
            else:
                add_entry(z, f"Boiskor/data/text/text-{i:04d}.txt", int(weight * scale * ratio),
                          False, text, rng.randrange(BLOCK))


def change_entry(old, new, name):
    shutil.copyfile(old, new)
    with zipfile.ZipFile(new) as z:
        info = z.getinfo(name)
        directory = z.start_dir
        count = len(z.infolist())
    if info.compress_type != zipfile.ZIP_STORED or info.flag_bits & 0x08:
        sys.exit(f"makebuild: {name} is not a stored entry without a data descriptor")
    data = os.urandom(info.file_size)
    crc = struct.pack("<I", zlib.crc32(data))
    with open(new, "r+b") as f:
        f.seek(info.header_offset)
        header = f.read(30)
        name_length, extra_length = struct.unpack("<HH", header[26:30])
        f.seek(info.header_offset + 30 + name_length + extra_length)
        f.write(data)
        f.seek(info.header_offset + 14)
        f.write(crc)
        # The central directory's record of the entry carries the CRC-32 too.
        f.seek(directory)
        for _ in range(count):
            record = f.read(46)
            if record[:4] != b"PK\x01\x02":
                sys.exit("makebuild: unexpected central directory")
            lengths = struct.unpack("<HHH", record[28:34])
            here = f.tell()
            if f.read(lengths[0]).decode("utf-8") == name:
                f.seek(here - 46 + 16)
                f.write(crc)
                return
            f.seek(here + sum(lengths))
    sys.exit(f"makebuild: {name} not in the central directory")


PACK = "Boiskor/data/assets.pak"
OVERWRITE = 4 * MIB
INSERTION = MIB


def seeded(seed, size):
    return random.Random(seed).randbytes(size)


class PackStream:
    """The old pack's bytes, block by block from seeds: any range of it without holding it."""

    def __init__(self, size):
        self.size = size
        self.block = (-1, b"")

    def read(self, start, end):
        while start < end:
            index = start // BLOCK
            if self.block[0] != index:
                self.block = (index, seeded((7 << 32) + index, BLOCK))
            piece = min(end, (index + 1) * BLOCK)
            yield self.block[1][start - index * BLOCK:piece - index * BLOCK]
            start = piece


def pack_pieces(size, changed):
    """The pack's bytes in pieces of at most 4 MiB: the old one, or the next one with its
    overwrites and its insertion at odd offsets (no boundary lines up with a block)."""
    old = PackStream(size)
    if not changed:
        yield from old.read(0, size)
        return
    edits = [(int(size * f) + 4099 * k, "overwrite", k)
             for k, f in enumerate((0.1, 0.3, 0.5, 0.7, 0.9))]
    edits.append((int(size * 0.4) + 777, "insert", 9))
    cursor = 0
    for at, kind, seed in sorted(edits):
        yield from old.read(cursor, at)
        yield seeded((11 << 32) + seed, OVERWRITE if kind == "overwrite" else INSERTION)
        cursor = at + OVERWRITE if kind == "overwrite" else at
    yield from old.read(cursor, size)


def small_files(changed):
    """Text (deflated) and noise (stored) of a few KiB to a few hundred KiB; the balance
    table differs in the next build."""
    rng = random.Random(5)
    text = data_block(rng)
    files = [("Boiskor/data/config.ini", text[:6000], True),
             ("Boiskor/data/lang/pl.txt", text[100000:400000], True),
             ("Boiskor/data/icon.png", seeded(21, 90000), False),
             ("Boiskor/data/sounds/whistle.ogg", seeded(22, 300000), False)]
    files += [(f"Boiskor/data/scripts/team-{i}.lua", text[i * 50000:i * 50000 + 40000], True)
              for i in range(5)]
    balance = data_block(random.Random(6 if changed else 5))[:200000]
    files.append(("Boiskor/data/balance.json", balance, True))
    return files


def write_pack_build(path, size, changed):
    with zipfile.ZipFile(path, "w", allowZip64=True) as z:
        add_app(z)
        for name, data, deflated in small_files(changed):
            info = zipfile.ZipInfo(name)
            info.external_attr = 0o100644 << 16
            z.writestr(info, data, zipfile.ZIP_DEFLATED if deflated else zipfile.ZIP_STORED, 1)
        info = zipfile.ZipInfo(PACK)
        info.external_attr = 0o100644 << 16
        info.compress_type = zipfile.ZIP_STORED
        with z.open(info, "w", force_zip64=True) as out:
            for piece in pack_pieces(size, changed):
                out.write(piece)


def write_pack_builds(old, new, size):
    if size < 64 * MIB:
        sys.exit("makebuild: a pack of at least 64 MiB, so that its changes stay apart")
    write_pack_build(old, size, False)
    write_pack_build(new, size, True)
    small = sum(len(data) for name, data, _ in small_files(True) if name.endswith("balance.json"))
    print(f"changed={5 * OVERWRITE + INSERTION + small}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--change", nargs=3, metavar=("OLD", "NEW", "NAME"))
    parser.add_argument("--pack", nargs=3, metavar=("OLD", "NEW", "SIZE"))
    parser.add_argument("--files", type=int)
    parser.add_argument("--texture-every", type=int, default=50)
    parser.add_argument("out", nargs="?")
    parser.add_argument("size", nargs="?", type=int)
    args = parser.parse_args()
    if args.change:
        change_entry(*args.change)
    elif args.pack:
        write_pack_builds(args.pack[0], args.pack[1], int(args.pack[2]))
    elif args.out is None or args.size is None:
        parser.error("OUT and SIZE are needed")
    elif args.files:
        write_many_entries(args.out, args.size, args.files, max(1, args.texture_every))
    else:
        write_large_entries(args.out, args.size)


if __name__ == "__main__":
    main()
