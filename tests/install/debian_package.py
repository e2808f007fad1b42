#!/usr/bin/env python3
"""The Debian package made from a build tree by CPack: its name, its files,
its dependencies, lintian's verdict and its desktop entry.

  debian_package.py --build BUILD --version VERSION

Leaves velatone_<version>_<arch>.deb in BUILD for the installation step of
scripts/test. Exit status 77 means skipped.
"""

import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from installed_app import EXPECTED_FILES  # noqa: E402

SKIP = 77

# Debian packages the programs link, as dpkg-shlibdeps must name them.
LINKED = ["libgtk-3-0", "libwebkit2gtk-4.1-0", "libpulse0", "libcurl4", "libsndfile1", "libsoxr0", "libzip4",
          "libhpdf-2.3.0", "libpcre2-8-0", "libicu72", "libayatana-appindicator3-1", "libportaudio2",
          "libglib2.0-0", "libstdc++6", "libc6"]


def run(*command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, check=True, **kwargs).stdout


def fail(message):
    raise AssertionError(message)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--version", required=True)
    args = parser.parse_args()
    build, version = os.path.abspath(args.build), args.version
    missing = [t for t in ("cpack", "dpkg-deb", "dpkg-shlibdeps", "lintian", "desktop-file-validate")
               if not shutil.which(t)]
    if missing:
        print("skipped: %s not installed (scripts/setup installs them)" % ", ".join(missing))
        return SKIP

    arch = run("dpkg", "--print-architecture").strip()
    for old in glob.glob(os.path.join(build, "velatone_*.deb")):
        os.remove(old)
    made = subprocess.run(["cpack", "--config", "CPackConfig.cmake"], cwd=build, capture_output=True, text=True)
    if made.returncode != 0:
        fail("cpack failed:\n" + made.stdout + made.stderr)
    debs = glob.glob(os.path.join(build, "velatone_*.deb"))
    if len(debs) != 1:
        fail("cpack made %s" % debs)
    deb = debs[0]
    if os.path.basename(deb) != "velatone_%s_%s.deb" % (version, arch):
        fail("the package is named " + os.path.basename(deb))

    listed = set()
    for line in run("dpkg-deb", "--contents", deb).splitlines():
        path = line.split(None, 5)[5].split(" -> ")[0]
        listed.add(path.lstrip(".").rstrip("/"))
    for name in EXPECTED_FILES + ["share/doc/velatone/changelog.gz", "lib/velatone/models"]:
        if "/usr/" + name not in listed:
            fail("the package lacks /usr/" + name)
    if any(p.startswith("/usr/lib/velatone/models/") for p in listed):
        fail("the package's model folder is not empty")
    leftovers = sorted(p for p in listed if "info.ini" in p or "/data/" in p)
    if leftovers:
        fail("the package carries files of the build tree: %s" % leftovers)

    depends = run("dpkg-deb", "-f", deb, "Depends")
    names = {d.strip().split()[0] for group in depends.split(",") for d in group.split("|") if d.strip()}
    for name in LINKED + ["ffmpeg"]:
        if name not in names:
            fail("Depends lacks %s: %s" % (name, depends))

    lintian = subprocess.run(["lintian", "--fail-on", "error", deb], capture_output=True, text=True)
    if lintian.returncode != 0:
        fail("lintian:\n" + lintian.stdout + lintian.stderr)

    with tempfile.TemporaryDirectory() as tree:
        run("dpkg-deb", "-x", deb, tree)
        entry = os.path.join(tree, "usr/share/applications/velatone.desktop")
        result = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
        if result.returncode != 0 or result.stdout.strip():
            fail("desktop-file-validate: " + result.stdout + result.stderr)
    print("%s: %d bytes\nDepends: %s\n%s" % (os.path.basename(deb), os.path.getsize(deb), depends.strip(),
                                               lintian.stdout))
    return 0


if __name__ == "__main__":
    sys.exit(main())
