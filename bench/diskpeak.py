#!/usr/bin/env python3
"""diskpeak.py [--used] STOP OUT FOLDER...

The most bytes the folders held on disk at once, their files' allocated blocks with each inode
counted once, sampled every 2 ms until the file STOP appears; written into OUT. A disk's free
space counts whatever else runs on the machine, and a sampled `du` misses the moment between
a new file's last byte and the old one's removal.

--used: the used blocks of the first folder's file system instead (statvfs), for a file
system of the bench's own where copies share blocks, which each file's blocks count twice.
"""
import os
import sys
import time

used = sys.argv[1:2] == ["--used"]
stop, out, folders = sys.argv[1 + used], sys.argv[2 + used], sys.argv[3 + used:]


def held():
    if used:
        st = os.statvfs(folders[0])
        return (st.f_blocks - st.f_bfree) * st.f_frsize
    seen, total = set(), 0
    for folder in folders:
        for where, _, names in os.walk(folder):
            for name in names:
                try:
                    st = os.lstat(os.path.join(where, name))
                except OSError:
                    continue  # gone between the listing and the look
                if (st.st_dev, st.st_ino) not in seen:
                    seen.add((st.st_dev, st.st_ino))
                    total += st.st_blocks * 512
    return total


peak = held()
while not os.path.exists(stop):
    peak = max(peak, held())
    time.sleep(0.002)
with open(out, "w", encoding="utf-8") as f:
    f.write(f"{peak}\n")
