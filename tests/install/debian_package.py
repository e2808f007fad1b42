#!/usr/bin/env python3
"""The Debian package made from a build tree by CPack: its name, its files,
its dependencies, lintian's verdict, its desktop entry, and programs built
with Debian's hardening and without the paths they were built from.

  debian_package.py --build BUILD --source SOURCE --version VERSION

Leaves velatone_<version>_<arch>.deb in BUILD for the installation step of
scripts/test. Exit status 77 means skipped.
"""

import argparse
import glob
import gzip
import os
import re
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

# What hardening-check reports for each program; control-flow protection is
# an x86-64 feature.
HARDENING = ["Position Independent Executable", "Stack protected", "Fortify Source functions",
             "Read-only relocations", "Immediate binding", "Stack clash protection"]
HARDENING_AMD64 = ["Control flow integrity"]
# hardening-check knows stack clash protection only by the probing loop of a
# variable-size stack allocation, which neither program makes: the probes of
# frames larger than a page show it as well.
STACK_PROBE = re.compile(r"\sor\s+QWORD PTR \[rsp(?:\+0x[0-9a-f]+)?\],0x0$", re.MULTILINE)
PROGRAMS = ["usr/lib/velatone/velatone", "usr/lib/velatone/backend/velatone-backend"]


def run(*command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, check=True, **kwargs).stdout


def fail(message):
    raise AssertionError(message)


def check_hardening(name, program, features):
    """Fails unless hardening-check finds every feature in the program, or,
    where the tool cannot tell on x86-64, the program's code shows it."""
    report = subprocess.run(["hardening-check", program], capture_output=True, text=True).stdout
    found = dict(line.strip().split(": ", 1) for line in report.splitlines()[1:] if ": " in line)
    lacking = [f for f in features if not found.get(f, "").startswith("yes")]
    if lacking and run("dpkg", "--print-architecture").strip() == "amd64":
        code = run("objdump", "-d", "--no-show-raw-insn", "-M", "intel", program)
        if found.get("Stack clash protection", "").startswith("unknown") and STACK_PROBE.search(code):
            lacking.remove("Stack clash protection")
        # The control-flow note survives linking only when every object
        # carries it; Debian 12's C library start files do not, so that no
        # program there has it. Its functions then begin with endbr64.
        if "Control flow integrity" in lacking and not start_files_marked():
            if code.count("endbr64") * 2 >= len(re.findall(r"\sret\s*$", code, re.MULTILINE)):
                lacking.remove("Control flow integrity")
    if lacking:
        fail("/%s lacks %s:\n%s" % (name, ", ".join(lacking), report))


def start_files_marked():
    start = run("gcc", "-print-file-name=Scrt1.o").strip()
    return "IBT, SHSTK" in run("readelf", "-n", start)


def check_manual_page(page, readme):
    """Fails unless the manual page names every environment variable the
    README documents."""
    with gzip.open(page, "rt") as f:
        text = f.read()
    with open(readme) as f:
        documented = set(re.findall(r"\b(?:TALLOWMERE_[A-Z_]+|XDG_[A-Z]+_HOME)\b", f.read()))
    if not documented:
        fail("the README documents no environment variable")
    absent = sorted(v for v in documented if v not in text)
    if absent:
        fail("the manual page lacks %s" % ", ".join(absent))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--version", required=True)
    args = parser.parse_args()
    build, version = os.path.abspath(args.build), args.version
    missing = [t for t in ("cpack", "dpkg-deb", "dpkg-shlibdeps", "lintian", "desktop-file-validate",
                           "hardening-check") if not shutil.which(t)]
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

    lintian = subprocess.run(["lintian", "--fail-on", "error", "--display-info", "--pedantic", deb],
                             capture_output=True, text=True)
    if lintian.returncode != 0:
        fail("lintian:\n" + lintian.stdout + lintian.stderr)
    tags = re.findall(r"^[A-Z]: \S+(?: \S+)?: (\S+)", lintian.stdout, re.MULTILINE)
    unwanted = [t for t in tags if t == "no-manual-page" or t.startswith(("hardening-", "manpage-"))]
    if unwanted:
        fail("lintian finds %s:\n%s" % (", ".join(unwanted), lintian.stdout))

    with tempfile.TemporaryDirectory() as tree:
        run("dpkg-deb", "-x", deb, tree)
        entry = os.path.join(tree, "usr/share/applications/velatone.desktop")
        result = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
        if result.returncode != 0 or result.stdout.strip():
            fail("desktop-file-validate: " + result.stdout + result.stderr)
        check_manual_page(os.path.join(tree, "usr/share/man/man1/velatone.1.gz"),
                          os.path.join(args.source, "README.md"))
        features = HARDENING + (HARDENING_AMD64 if arch == "amd64" else [])
        paths = {os.path.abspath(p).encode() for p in (args.source, build)}
        paths |= {os.path.realpath(p).encode() for p in (args.source, build)}
        for name in PROGRAMS:
            program = os.path.join(tree, name)
            check_hardening(name, program, features)
            with open(program, "rb") as f:
                content = f.read()
            held = sorted(p.decode() for p in paths if p in content)
            if held:
                fail("/%s holds the path %s it was built from" % (name, held))
    print("%s: %d bytes\nDepends: %s\n%s" % (os.path.basename(deb), os.path.getsize(deb), depends.strip(),
                                               lintian.stdout))
    return 0


if __name__ == "__main__":
    sys.exit(main())
