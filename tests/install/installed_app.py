#!/usr/bin/env python3
"""The installed application: its files, and its host started the way a user
starts it, under a virtual display.

  installed_app.py --build BUILD --shared SHARED          installs BUILD into a
                                                           temporary DESTDIR first
  installed_app.py --prefix /usr --shared SHARED          the installed package

The host must find the packaged layout under its own folder R (the backend in
R/backend, the models in R/models), start that backend, show the editor page
and take a recording imported through its window (Ctrl+O and the file
chooser, driven with xdotool) through to a transcript made with the models in
R/models. The backend started alone, as the manual shows it, in each of its
modes and without TALLOWMERE_MODELS, must use R/models too. The stand-in
models are placed there for the run and nothing can be downloaded: every
model address points at a loopback port nothing listens on.
Run it under xvfb-run and dbus-run-session; exit status 77 means skipped.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
import uuid
import wave

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "page"))
from harness import SKIP, DOWNLOAD_VARIABLES, free_port, wait_for  # noqa: E402

PORT = 5173  # the host always talks to the backend on this port
BASE = "http://127.0.0.1:%d" % PORT

# Files of the installation, relative to the prefix.
EXPECTED_FILES = [
    "bin/velatone",
    "lib/velatone/velatone",
    "lib/velatone/backend/velatone-backend",
    "lib/velatone/backend/VERSION",
    "lib/velatone/backend/static/index.html",
    "lib/velatone/backend/legal/EULA.md",
    "lib/velatone/backend/legal/PRIVACY.md",
    "lib/velatone/backend/legal/ACKNOWLEDGEMENTS.md",
    "lib/velatone/backend/sample/sample.m4a",
    "lib/velatone/backend/sherpa-onnx/libsherpa-onnx-c-api.so",
    "lib/velatone/backend/sherpa-onnx/libonnxruntime.so",
    "share/applications/velatone.desktop",
    "share/icons/hicolor/scalable/apps/velatone.svg",
    "share/doc/velatone/copyright",
    "share/man/man1/velatone.1.gz",
]

# Where the stand-in models go in the model folder, as the backend names them.
MODELS = {
    "script-whisper.bin": "whisper-large-v3-turbo/ggml-large-v3-turbo.bin",
    "segmentation-two-voices.onnx": "sherpa-onnx-pyannote-segmentation-3-0/model.onnx",
    "embedding.onnx": "nemo_en_titanet_small.onnx",
}


def fail(message):
    raise AssertionError(message)


def check_files(prefix, build=None):
    for name in EXPECTED_FILES:
        if not os.path.lexists(os.path.join(prefix, name)):
            fail("the installation lacks " + name)
    app = os.path.join(prefix, "lib/velatone")
    if not os.path.isdir(os.path.join(app, "models")):
        fail("the installation lacks the model folder lib/velatone/models")
    if os.path.exists(os.path.join(app, "info.ini")):
        fail("an installed host must not name a development backend")
    launcher = os.path.join(prefix, "bin/velatone")
    if os.path.realpath(launcher) != os.path.realpath(os.path.join(app, "velatone")):
        fail("bin/velatone does not lead to the host")
    programs = [os.path.join(app, "velatone"), os.path.join(app, "backend/velatone-backend")]
    for program in programs:
        if not os.access(program, os.X_OK):
            fail(program + " is not executable")
    libraries = [os.path.join(app, "backend/sherpa-onnx", n) for n in ("libsherpa-onnx-c-api.so", "libonnxruntime.so")]
    for elf in programs + libraries:
        dynamic = subprocess.run(["readelf", "-d", elf], capture_output=True, text=True, check=True).stdout
        for line in dynamic.splitlines():
            if "RPATH" in line or "RUNPATH" in line:
                path = line.split("[", 1)[1].rstrip("]")
                if path != "$ORIGIN":
                    fail("%s searches %s for libraries" % (elf, path))
    if build:
        # No path of the build or source tree is compiled into the installed
        # programs, not even into their debug information.
        source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
        markers = {os.path.realpath(p) for p in (build, source)}
        for program in programs:
            with open(program, "rb") as f:
                content = f.read()
            for marker in markers:
                if marker.encode() in content:
                    fail("%s holds the path %s it was built from" % (program, marker))
    desktop = os.path.join(prefix, "share/applications/velatone.desktop")
    if shutil.which("desktop-file-validate"):
        result = subprocess.run(["desktop-file-validate", desktop], capture_output=True, text=True)
        if result.returncode != 0 or result.stdout.strip():
            fail("desktop-file-validate: " + result.stdout + result.stderr)


def request(method, path, body=None, headers=None, timeout=30):
    req = urllib.request.Request(BASE + path, data=body, method=method, headers=headers or {})
    with urllib.request.urlopen(req, timeout=timeout) as reply:
        return json.loads(reply.read() or b"null")


def answers(path):
    try:
        request("GET", path, timeout=5)
        return True
    except (urllib.error.URLError, ConnectionError, OSError):
        return False


def port_free():
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", PORT))
            return True
        except OSError:
            return False


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
            found.append(int(entry))
    return found


def backend_of(host_pid):
    for pid in children(host_pid):
        try:
            if os.path.basename(os.readlink("/proc/%d/exe" % pid)) == "velatone-backend":
                return pid
        except OSError:
            pass
    return None


def environment_of(pid):
    with open("/proc/%d/environ" % pid, "rb") as f:
        entries = f.read().split(b"\0")
    return dict(e.decode().split("=", 1) for e in entries if b"=" in e)


def engine_log(data):
    try:
        with open(os.path.join(data, "logs", "engine.log")) as f:
            return [json.loads(line) for line in f if line.strip()]
    except (OSError, ValueError):
        return []


def sessions():
    try:
        return request("GET", "/api/sessions")
    except (urllib.error.URLError, ConnectionError, OSError, ValueError):
        return []


def xdotool(*args):
    return subprocess.run(["xdotool"] + list(args), capture_output=True, text=True, timeout=10).stdout.split()


def host_windows(pid):
    """The host's visible windows: its main window first, then any other
    (the file chooser)."""
    windows = xdotool("search", "--onlyvisible", "--pid", str(pid))
    main = [w for w in windows if xdotool("getwindowname", w) == ["Velatone"]]
    return main + [w for w in windows if w not in main]


def press_in_window(window, *keys):
    """Presses keys in a window. Without a window manager the keyboard focus
    follows the pointer, so the pointer goes over the window first."""
    xdotool("windowfocus", window)
    xdotool("mousemove", "--window", window, "100", "100")
    xdotool("key", "--clearmodifiers", *keys)


def import_through_window(pid, path, title):
    """Imports a file the user's way: Ctrl+O in the page opens the host's file
    chooser, whose location field takes the path. Returns the new session."""
    def imported():
        for session in sessions():
            if session.get("title") == title:
                return session["id"]
        windows = host_windows(pid)
        if len(windows) > 1:
            press_in_window(windows[-1], "ctrl+l", "ctrl+a")
            xdotool("type", "--delay", "2", path)
            xdotool("key", "Return")
        elif windows:
            press_in_window(windows[0], "ctrl+o")
        return None
    return wait_for(imported, timeout=90, step=1, what="the file chosen in the window to be imported")


def run_host(prefix, shared, work, screenshot=None):
    app = os.path.realpath(os.path.join(prefix, "lib/velatone"))
    home = os.path.join(work, "home")
    data = os.path.join(home, "data", "Velatone")
    cache = os.path.join(home, "cache")
    closed = socket.socket()  # bound, never listening: downloads are refused
    closed.bind(("127.0.0.1", 0))
    env = {k: v for k, v in os.environ.items()
           if k not in ("TALLOWMERE_DATA", "TALLOWMERE_MODELS", "TALLOWMERE_PORT", "VELATONE_SHERPA_ONNX_DIR")}
    env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), XDG_CONFIG_HOME=os.path.join(home, "config"),
               XDG_CACHE_HOME=cache)
    for name in DOWNLOAD_VARIABLES:
        env[name] = "http://127.0.0.1:%d/%s" % (closed.getsockname()[1], name.lower())
    # A returning user: set up, terms accepted.
    os.makedirs(data)
    with open(os.path.join(data, "settings.json"), "w") as f:
        json.dump({"setup_done": True, "accepted_terms_version": "2026-10.6", "accepted_at": "2026-12-01T09:00:00"}, f)

    wait_for(port_free, timeout=120, step=0.2, what="port %d to be free" % PORT)
    host_log = open(os.path.join(work, "host-output.log"), "wb")
    host = subprocess.Popen([os.path.join(prefix, "bin/velatone")], env=env, stdout=host_log, stderr=subprocess.STDOUT)
    backend = None
    try:
        backend = wait_for(lambda: backend_of(host.pid) if host.poll() is None else fail("the host ended"),
                           timeout=60, step=0.1, what="the host to start its backend")
        # The packaged layout: the backend under R/backend, the models in R/models.
        if os.path.realpath("/proc/%d/exe" % backend) != os.path.join(app, "backend", "velatone-backend"):
            fail("the host started %s" % os.path.realpath("/proc/%d/exe" % backend))
        if os.path.realpath("/proc/%d/cwd" % backend) != os.path.join(app, "backend"):
            fail("the backend runs in %s" % os.path.realpath("/proc/%d/cwd" % backend))
        child_env = environment_of(backend)
        if child_env.get("TALLOWMERE_MODELS") != os.path.join(app, "models"):
            fail("TALLOWMERE_MODELS is %r" % child_env.get("TALLOWMERE_MODELS"))
        if child_env.get("TALLOWMERE_DATA") != data:
            fail("TALLOWMERE_DATA is %r" % child_env.get("TALLOWMERE_DATA"))
        wait_for(lambda: answers("/api/record"), timeout=60, step=0.2, what="the backend to answer")

        # The editor page in the window: only the page in the host's web view
        # receives host events, and it passes each one on to the backend's log.
        def page_logged_host_event():
            if host.poll() is not None:
                fail("the host ended")
            if any(l.get("src") == "native" and l.get("ev") == "help" for l in engine_log(data)):
                return True
            windows = host_windows(host.pid)
            if windows:
                press_in_window(windows[0], "ctrl+question")
            return False
        wait_for(page_logged_host_event, timeout=60, step=1, what="the page in the window to log a host event")
        if screenshot:
            subprocess.run(["sh", "-c", "xwd -root -silent > " + screenshot], check=False)

        press_in_window(host_windows(host.pid)[0], "Escape")  # closes the help the shortcut opened

        # An imported recording goes through to a transcript with two speakers.
        recording = os.path.abspath(os.path.join(shared, "fixtures", "meeting.wav"))
        sid = import_through_window(host.pid, recording, "meeting")
        session = wait_for(lambda: (lambda s: s if s.get("status") != "processing" else None)(
            request("GET", "/api/sessions/" + sid)), timeout=300, step=0.5, what="the transcription to end")
        if session.get("status") != "done":
            fail("the transcription ended %s: %s" % (session.get("status"), session.get("error")))
        text = " ".join(seg.get("text", "") for seg in session.get("segments", []))
        if "the budget" not in text:
            fail("the transcript lacks the model's words: " + text[:300])
        if len({seg.get("speaker") for seg in session.get("segments", [])}) != 2:
            fail("the transcript does not tell the two voices apart")
        fetched = os.path.join(cache, "velatone", "models")
        if os.path.isdir(fetched) and os.listdir(fetched):
            fail("models were fetched although R/models holds them")
    finally:
        for pid in (host.pid, backend):
            if pid:
                try:
                    os.kill(pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        host.wait(timeout=30)
        if backend:
            wait_for(lambda: not os.path.exists("/proc/%d" % backend) or open("/proc/%d/stat" % backend).read()
                     .rsplit(")", 1)[1].split()[0] == "Z", timeout=30, step=0.1, what="the backend to end")
        host_log.close()
        closed.close()


def cut_recording(source, target, seconds):
    """The first seconds of a WAV file: enough speech for every model."""
    with wave.open(source) as src, wave.open(target, "wb") as out:
        out.setparams(src.getparams())
        out.writeframes(src.readframes(int(seconds * src.getframerate())))


def import_over_http(base, path):
    boundary = uuid.uuid4().hex
    with open(path, "rb") as f:
        content = f.read()
    body = (("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"%s\"\r\n"
             "Content-Type: audio/wav\r\n\r\n") % (boundary, os.path.basename(path))).encode()
    body += content + ("\r\n--%s--\r\n" % boundary).encode()
    req = urllib.request.Request(base + "/api/import", data=body, method="POST",
                                 headers={"Content-Type": "multipart/form-data; boundary=" + boundary})
    with urllib.request.urlopen(req, timeout=60) as reply:
        return json.loads(reply.read())["id"]


def run_backend_alone(prefix, shared, work):
    """The installed backend started alone in each of its modes, with a data
    folder of its own and no TALLOWMERE_MODELS: an imported recording is
    transcribed with the models in R/models."""
    program = os.path.join(prefix, "lib/velatone/backend/velatone-backend")
    recording = os.path.join(work, "opening.wav")
    cut_recording(os.path.join(shared, "fixtures", "meeting.wav"), recording, 12)
    # The browser mode opens the page with xdg-open: a stand-in that notes it.
    tools = os.path.join(work, "tools")
    os.makedirs(tools)
    opened = os.path.join(work, "opened")
    with open(os.path.join(tools, "xdg-open"), "w") as f:
        f.write("#!/bin/sh\necho \"$1\" >> %s\n" % opened)
    os.chmod(os.path.join(tools, "xdg-open"), 0o755)
    closed = socket.socket()  # bound, never listening: downloads are refused
    closed.bind(("127.0.0.1", 0))
    # The menu-bar mode without a display serves as the server-only mode does.
    modes = [("--server-only", {}), ("--no-menubar", {"PATH": tools + os.pathsep + os.environ.get("PATH", "")}),
             ("--menubar", {"DISPLAY": None})]
    try:
        for mode, changes in modes:
            home = os.path.join(work, "alone" + mode)
            port = free_port()
            base = "http://127.0.0.1:%d" % port
            env = {k: v for k, v in os.environ.items() if not k.startswith("TALLOWMERE_")}
            env.update(HOME=home, XDG_CACHE_HOME=os.path.join(home, "cache"), TALLOWMERE_PORT=str(port),
                       TALLOWMERE_DATA=os.path.join(home, "data"))
            for name in DOWNLOAD_VARIABLES:
                env[name] = "http://127.0.0.1:%d/%s" % (closed.getsockname()[1], name.lower())
            for name, value in changes.items():
                if value is None:
                    env.pop(name, None)
                else:
                    env[name] = value
            with open(os.path.join(work, "alone%s.log" % mode), "wb") as log:
                backend = subprocess.Popen([program, mode], env=env, stdout=log, stderr=subprocess.STDOUT,
                                           stdin=subprocess.DEVNULL)
                try:
                    def answering():
                        if backend.poll() is not None:
                            fail("the backend alone (%s) ended with status %s" % (mode, backend.returncode))
                        try:
                            urllib.request.urlopen(base + "/api/record", timeout=5).read()
                            return True
                        except (urllib.error.URLError, ConnectionError, OSError):
                            return False
                    wait_for(answering, timeout=60, step=0.2, what="the backend alone (%s) to answer" % mode)
                    sid = import_over_http(base, recording)

                    def ended():
                        with urllib.request.urlopen(base + "/api/sessions/" + sid, timeout=30) as reply:
                            session = json.loads(reply.read())
                        return session if session.get("status") != "processing" else None
                    session = wait_for(ended, timeout=300, step=0.5, what="the backend alone (%s) to transcribe" % mode)
                    if session.get("status") != "done":
                        fail("the backend alone (%s) ended the transcription %s: %s"
                             % (mode, session.get("status"), session.get("error")))
                    text = " ".join(seg.get("text", "") for seg in session.get("segments", []))
                    if "the budget" not in text:
                        fail("the backend alone (%s) made a transcript without the model's words: %s" % (mode, text))
                    fetched = os.path.join(home, "cache", "velatone", "models")
                    if os.path.isdir(fetched) and os.listdir(fetched):
                        fail("the backend alone (%s) fetched models although R/models holds them" % mode)
                finally:
                    backend.terminate()
                    try:
                        backend.wait(timeout=30)
                    except subprocess.TimeoutExpired:
                        backend.kill()
                        backend.wait()
        wait_for(lambda: os.path.exists(opened), timeout=30, step=0.2, what="the browser mode to open its page")
    finally:
        closed.close()


def check_command_lines(prefix, work):
    """The installed programs answer --help and --version, without a display,
    with status 0 and nothing started: the port stays free and no data folder
    is made."""
    home = os.path.join(work, "command-lines")
    os.makedirs(home)
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    port = free_port()
    env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, "share"), XDG_CONFIG_HOME=os.path.join(home, "config"),
               XDG_CACHE_HOME=os.path.join(home, "cache"), TALLOWMERE_DATA=os.path.join(home, "data"),
               TALLOWMERE_PORT=str(port))

    def listening(on):
        with socket.socket() as s:
            return s.connect_ex(("127.0.0.1", on)) == 0

    # The window always takes 5173, the backend alone the port it is given;
    # a port another program holds already tells nothing.
    for program, on in (("bin/velatone", PORT), ("lib/velatone/backend/velatone-backend", port)):
        name = os.path.basename(program)
        for flag, start in (("--help", "Usage: " + name + " "), ("--version", name + " ")):
            held = listening(on)
            try:
                done = subprocess.run([os.path.join(prefix, program), flag], env=env, capture_output=True, text=True,
                                      stdin=subprocess.DEVNULL, timeout=60)
            except subprocess.TimeoutExpired:
                fail("%s %s went on running" % (name, flag))
            if done.returncode != 0 or not done.stdout.startswith(start) or done.stderr:
                fail("%s %s: status %d, %r, %r" % (name, flag, done.returncode, done.stdout[:200], done.stderr))
            if (not held and listening(on)) or os.listdir(home):
                fail("%s %s started something: %s" % (name, flag, os.listdir(home)))


def place_models(models_dir, shared):
    placed = []
    for source, name in MODELS.items():
        target = os.path.join(models_dir, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(os.path.join(shared, "models", "standin", source), target)
        placed.append(target)
    return placed


def remove_models(models_dir):
    for name in MODELS.values():
        top = os.path.join(models_dir, name.split("/")[0])
        if os.path.isdir(top):
            shutil.rmtree(top)
        elif os.path.exists(top):
            os.remove(top)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", help="install this build tree into a temporary DESTDIR")
    parser.add_argument("--prefix", help="the prefix of an installed package")
    parser.add_argument("--shared", required=True)
    parser.add_argument("--screenshot", help="save the screen once the page shows")
    args = parser.parse_args()
    if not os.path.isdir(os.path.join(args.shared, "models", "standin")):
        print("skipped: %s/models/standin is absent" % args.shared)
        return SKIP
    missing = [t for t in ("xdotool", "xvfb-run", "readelf") if not shutil.which(t)]
    if missing:
        print("skipped: %s not installed (scripts/setup installs them)" % ", ".join(missing))
        return SKIP
    if not os.environ.get("DISPLAY"):
        print("skipped: no display (run under xvfb-run)")
        return SKIP
    work = tempfile.mkdtemp(prefix="velatone-installed-")
    try:
        if args.build:
            destdir = os.path.join(work, "destdir")
            subprocess.run(["cmake", "--install", args.build, "--prefix", "/usr", "--strip"],
                           env=dict(os.environ, DESTDIR=destdir), check=True, stdout=subprocess.DEVNULL)
            prefix = os.path.join(destdir, "usr")
        else:
            prefix = args.prefix
        check_files(prefix, args.build)
        check_command_lines(prefix, work)
        models = os.path.join(prefix, "lib/velatone/models")
        if args.build and os.listdir(models):
            fail("the model folder of a new installation is not empty")
        remove_models(models)  # what an interrupted run may have left
        place_models(models, args.shared)
        try:
            run_host(prefix, args.shared, work, args.screenshot)
            run_backend_alone(prefix, args.shared, work)
        finally:
            remove_models(models)
        print("the installed application works")
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
