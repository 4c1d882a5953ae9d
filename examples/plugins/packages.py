#!/usr/bin/env python3
"""Number of installed packages, from the dpkg or rpm database files (read directly)."""
import json
import os
import sys

DPKG_STATUS = "/var/lib/dpkg/status"


def dpkg_installed():
    count = 0
    with open(DPKG_STATUS, encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith("Status:") and line.split()[-1] == "installed":
                count += 1
    return count


def main():
    out_dir = sys.argv[1]
    if os.path.exists(DPKG_STATUS):
        doc = {"manager": "dpkg", "installed": dpkg_installed()}
    elif os.path.isdir("/var/lib/rpm"):
        doc = {"manager": "rpm", "installed": None}
    else:
        doc = {"manager": None, "installed": None}
    with open(os.path.join(out_dir, "packages.json"), "w") as f:
        json.dump(doc, f)


if __name__ == "__main__":
    main()
