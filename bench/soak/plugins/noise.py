#!/usr/bin/env python3
"""An output of random size (1 to 64 KiB of incompressible text) with some chatter on both
standard streams, so that archive sizes vary from one report to the next."""
import json
import os
import sys


def main():
    out_dir = sys.argv[1]
    size = 1024 + int.from_bytes(os.urandom(2), "little")
    print("noise: %d bytes" % size)
    print("noise: writing to %s" % out_dir, file=sys.stderr)
    doc = {"size": size, "data": os.urandom(size // 2).hex()}
    with open(os.path.join(out_dir, "noise.json"), "w") as f:
        json.dump(doc, f)


if __name__ == "__main__":
    main()
