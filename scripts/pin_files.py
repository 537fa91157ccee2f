#!/usr/bin/env python3
"""Prints the SHA-256 of every file under a directory, with the header's creation and
modification times (bytes 24-39 of a file that starts with "VEXA") masked.

Used to show that a change of the code leaves the files vexa writes byte-identical:

  VEXA_KEEP_TEST_FILES=/tmp/before ctest --test-dir build   # the tests keep their files
  python3 scripts/pin_files.py /tmp/before > before.txt
  ... change, rebuild, run again into /tmp/after ...
  python3 scripts/pin_files.py /tmp/after | diff before.txt -

Files written by tests with threads or timers differ from run to run; run the old
build twice to see which.
"""
import hashlib
import os
import sys


def main():
    root = sys.argv[1]
    for dirpath, dirnames, filenames in sorted(os.walk(root)):
        dirnames.sort()
        for name in sorted(filenames):
            path = os.path.join(dirpath, name)
            with open(path, "rb") as f:
                data = bytearray(f.read())
            if len(data) >= 40 and data[:4] == b"VEXA":
                data[24:40] = bytes(16)
            print(hashlib.sha256(data).hexdigest(), len(data), os.path.relpath(path, root))


if __name__ == "__main__":
    main()
