"""Shared pieces of the editor page tests: the backend started server-only on
a free loopback port with a throw-away data folder, a headless chromium driven
by selenium, and a stand-in for the host's script bridge.

Nothing here reaches outside the machine: the model folder is empty and every
model download address points at a loopback port that nothing listens on.
"""

import errno
import json
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request
import uuid

SKIP = 77  # ctest's SKIP_RETURN_CODE for these tests

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
# The accessibility engine that scripts/setup fetches into the source tree's third_party folder.
AXE = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                   "third_party", "axe-core", "package", "axe.min.js")

DOWNLOAD_VARIABLES = ("TALLOWMERE_WHISPER_URL", "TALLOWMERE_SEG_MODEL_URL", "TALLOWMERE_EMB_MODEL_URL")

# Set by main() from the command line.
BACKEND = None
OUT_DIR = None
SHARED_DIR = None  # the shared test files (stand-in models, fixtures), when present

# The stand-in models, by where the backend's model folder keeps each of them.
STANDIN_MODELS = {
    "whisper-large-v3-turbo/ggml-large-v3-turbo.bin": "script-whisper.bin",
    "sherpa-onnx-pyannote-segmentation-3-0/model.onnx": "segmentation-two-voices.onnx",
    "nemo_en_titanet_small.onnx": "embedding.onnx",
}

# The host's bridge as the page sees it in the native window: every command
# posted to the "native" handler is kept for the test to read back.
BRIDGE_JS = """
window.__posted = [];
window.webkit = { messageHandlers: { native: { postMessage: function (m) {
  window.__posted.push(JSON.parse(JSON.stringify(m)));
} } } };
"""

# Every toast the page shows, as it shows it: a toast goes by itself after a few seconds, so a test
# waits on this record of the toasts shown, which holds once reached, never on the toast itself.
TOASTS_JS = """
window.__toastsSeen = [];
new MutationObserver((records) => {
  for (const r of records) for (const n of r.addedNodes)
    if (n.nodeType === 1 && n.classList.contains("toast") && n.parentNode && n.parentNode.id === "toasts")
      window.__toastsSeen.push({ text: n.textContent, error: n.classList.contains("error"), role: n.getAttribute("role") });
}).observe(document, { childList: true, subtree: true });
"""

# What the page keeps in the browser goes before the next test; the page still open keeps nothing more
# (a read it makes after this would keep its offers again), until the next test loads it afresh.
FORGET_KEPT = """
try { localStorage.clear(); Storage.prototype.setItem = function () {}; } catch (e) { /* a blank page */ }
"""


def shared_path(*parts):
    """A file of the shared test folder; the test skips when the folder is absent."""
    if not SHARED_DIR or not os.path.isdir(SHARED_DIR):
        raise unittest.SkipTest("the shared test folder (../shared beside the source tree) is absent")
    path = os.path.join(SHARED_DIR, *parts)
    if not os.path.exists(path):
        raise unittest.SkipTest("the shared test file %s is absent" % path)
    return path


def missing_tools():
    """Why the browser tests cannot run here, or None."""
    if not os.path.exists(CHROMIUM):
        return "chromium is not installed (scripts/setup installs it)"
    if not os.path.exists(CHROMEDRIVER):
        return "chromium-driver is not installed (scripts/setup installs it)"
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "python3-selenium is not installed (scripts/setup installs it)"
    if not BACKEND or not os.access(BACKEND, os.X_OK):
        return "the backend program %s has not been built" % BACKEND
    return None


def _ephemeral_ports():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(x) for x in f.read().split())
        return range(low, high + 1)
    except (OSError, ValueError):
        return range(32768, 61000)


def free_port():
    """A port free on both loopback addresses, outside the range the kernel
    gives outgoing connections, so that no client (a browser, a driver) is
    given it between this choice and the program's listen."""
    ephemeral = _ephemeral_ports()
    rng = random.Random()
    while True:
        port = rng.randrange(10000, 65536)
        if port in ephemeral:
            continue
        try:
            with socket.socket(socket.AF_INET) as v4:
                v4.bind(("127.0.0.1", port))
                with socket.socket(socket.AF_INET6) as v6:
                    v6.bind(("::1", port))
            return port
        except OSError as e:
            if e.errno == errno.EADDRINUSE:
                continue
            return port  # no IPv6 loopback here: the IPv4 one was free


def wait_for(condition, timeout=20.0, step=0.05, what="condition"):
    """Polls condition() until it returns a true value, which is returned."""
    end = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(step)


def clock_seconds(text):
    """The seconds of the last clock time ("1:05", "1:02:03") in a text, or None: a counter read as a
    number, so that a wait asks for "at least" and holds once reached."""
    found = re.findall(r"\d+(?::\d\d)+", text or "")
    if not found:
        return None
    seconds = 0
    for part in found[-1].split(":"):
        seconds = seconds * 60 + int(part)
    return seconds


def make_speech(folder, text, name="speech.wav"):
    """A short spoken WAV made with espeak-ng (16 kHz mono through sox when present)."""
    raw = os.path.join(folder, "raw-" + name)
    subprocess.run(["espeak-ng", "-w", raw, text], check=True, capture_output=True)
    out = os.path.join(folder, name)
    if shutil.which("sox"):
        subprocess.run(["sox", raw, "-r", "16000", "-c", "1", "-b", "16", out], check=True, capture_output=True)
    else:
        shutil.copy(raw, out)
    return out


class ModelServer:
    """A loopback server in place of the model downloads. It refuses every
    request at once, or, while held, keeps the request waiting until released,
    so that a job stays running and the jobs after it stay waiting."""

    def __init__(self):
        import http.server
        import threading
        self.released = threading.Event()
        self.released.set()
        gate = self.released

        class Refuse(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                gate.wait(60)
                self.send_error(404)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Refuse)
        self.server.daemon_threads = True
        self.url = "http://127.0.0.1:%d/model.bin" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def hold(self):
        self.released.clear()

    def release(self):
        self.released.set()

    def close(self):
        self.release()
        self.server.shutdown()
        self.server.server_close()


class Backend:
    """The real backend, server-only, on a free port with its own data folder.
    The model folder is empty, or holds the stand-in models when asked."""

    def __init__(self, download_url=None, standin_models=False):
        self.dir = tempfile.mkdtemp(prefix="velatone-page-")
        self.data = os.path.join(self.dir, "data")
        models = os.path.join(self.dir, "models")
        os.makedirs(models)
        if standin_models:
            for place, name in STANDIN_MODELS.items():
                target = os.path.join(models, place)
                os.makedirs(os.path.dirname(target), exist_ok=True)
                os.symlink(shared_path("models", "standin", name), target)
        self.port = free_port()
        closed = download_url or "http://127.0.0.1:%d/model.bin" % free_port()
        env = dict(os.environ)
        env.update({
            "TALLOWMERE_DATA": self.data,
            "TALLOWMERE_PORT": str(self.port),
            "TALLOWMERE_MODELS": models,
            "HOME": self.dir,
            "XDG_CACHE_HOME": os.path.join(self.dir, "cache"),
        })
        # Every download address the backend reads from the environment, named
        # in the program itself, so a model address added later is covered too.
        with open(BACKEND, "rb") as f:
            named = set(re.findall(rb"TALLOWMERE_[A-Z0-9_]*_URL", f.read()))
        named = {n.decode() for n in named} | set(DOWNLOAD_VARIABLES)
        named |= {k for k in env if k.startswith("TALLOWMERE_") and k.endswith("_URL")}
        for key in named:
            env[key] = closed
        self.env = env
        self.log = open(os.path.join(self.dir, "backend-output.log"), "ab")
        self.url = "http://127.0.0.1:%d" % self.port
        self.proc = None
        self.start()

    def start(self):
        """Starts the program on this backend's port and data folder and waits until it answers."""
        self.proc = subprocess.Popen([BACKEND, "--server-only"], env=self.env, stdout=self.log,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        wait_for(self._answers, timeout=30, what="the backend to answer")

    def halt(self):
        """Ends the program and keeps its data folder, as a backend that went away would."""
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def _answers(self):
        if self.proc.poll() is not None:
            raise AssertionError("the backend exited with status %s" % self.proc.returncode)
        try:
            self.get("/api/record")
            return True
        except (OSError, urllib.error.URLError):
            return False

    def lacks(self, path):
        """Whether the backend has no route at all for path (a GET answers 404).
        A route for other methods only answers 405, so probing with GET never
        starts any work."""
        try:
            self.get(path)
        except urllib.error.HTTPError as e:
            return e.code == 404
        return False

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.halt()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    # -- plain HTTP, as the page's own requests would be made --
    def request(self, method, path, body=None, headers=None):
        data = None
        hdrs = dict(headers or {})
        if body is not None and not isinstance(body, bytes):
            data = json.dumps(body).encode()
            hdrs["Content-Type"] = "application/json"
        elif body is not None:
            data = body
        req = urllib.request.Request(self.url + path, data=data, method=method, headers=hdrs)
        with urllib.request.urlopen(req, timeout=30) as res:
            raw = res.read()
            if "json" in (res.headers.get("Content-Type") or ""):
                return json.loads(raw)
            return raw

    def get(self, path):
        return self.request("GET", path)

    def put(self, path, body):
        return self.request("PUT", path, body)

    def import_file(self, path, name=None):
        boundary = uuid.uuid4().hex
        name = name or os.path.basename(path)
        with open(path, "rb") as f:
            content = f.read()
        body = (("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"%s\"\r\n"
                 "Content-Type: application/octet-stream\r\n\r\n") % (boundary, name)).encode()
        body += content + ("\r\n--%s--\r\n" % boundary).encode()
        return self.request("POST", "/api/import", body,
                            {"Content-Type": "multipart/form-data; boundary=" + boundary})["id"]

    def upload_part(self, path, group, part, offset, recovered=False):
        with open(path, "rb") as f:
            content = f.read()
        query = "?group=%s&part=%d&offset=%s&started=%d&final=0&recovered=%d" % (group, part, offset, int(time.time()),
                                                                                 recovered)
        return self.request("POST", "/api/upload-recording" + query, content,
                            {"Content-Type": "audio/wav"})["id"]

    def session(self, sid):
        return self.get("/api/sessions/" + sid)

    def page_secrets(self):
        """What the engine gives a page the user opened, as the window's own requests get it: the engine's
        public key ("engine"), the page key ("key"), the token of this start ("page") and a ticket."""
        page = self.get("/").decode()
        return {name: value for name, value in re.findall(r'<meta name="velatone-(\w+)" content="([^"]*)">', page)}

    def edit_record(self, sid, **changes):
        """Changes a session's record on disk behind the program's back, as a job's end or
        another process would; the program reads it again on its next look."""
        path = os.path.join(self.data, sid, "session.json")
        with open(path, encoding="utf-8") as f:
            record = json.load(f)
        record.update(changes)
        # A name of its own: the program removes its own temporaries (session.json.tmp) when a job ends.
        staged = path + ".test-edit"
        with open(staged, "w", encoding="utf-8") as f:
            json.dump(record, f, indent=2, ensure_ascii=False)
        os.replace(staged, path)

    def wait_settled(self, sid, timeout=60):
        """Waits until the session's job has ended (here it ends in an error: no models)."""
        return wait_for(lambda: (lambda s: s if s["status"] != "processing" else None)(self.session(sid)),
                        timeout=timeout, step=0.2, what="the job of " + sid + " to end")

    def log_lines(self):
        path = os.path.join(self.data, "logs", "engine.log")
        if not os.path.exists(path):
            return []
        out = []
        with open(path, encoding="utf-8") as f:
            for line in f:
                try:
                    out.append(json.loads(line))
                except ValueError:
                    pass
        return out


class Browser:
    """Headless chromium at the window's minimum size, 820 x 520."""

    def __init__(self, downloads, bridge=False, extra_js=None, width=820, height=520):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        self.profile = tempfile.mkdtemp(prefix="velatone-chromium-")
        opts = webdriver.ChromeOptions()
        opts.binary_location = CHROMIUM
        for arg in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update", "--disable-sync",
                    "--disable-dev-shm-usage", "--mute-audio", "--autoplay-policy=no-user-gesture-required",
                    "--user-data-dir=" + self.profile, "--window-size=%d,%d" % (width, height)):
            opts.add_argument(arg)
        opts.add_experimental_option("prefs", {
            "download.default_directory": downloads,
            "download.prompt_for_download": False,
            "safebrowsing.enabled": False,
        })
        opts.set_capability("unhandledPromptBehavior", "ignore")
        opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=opts)
        self.driver.set_window_size(width, height)
        # The page's viewport is the window's content: exactly the size asked for.
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                    {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
        self.driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                                    {"behavior": "allow", "downloadPath": downloads, "eventsEnabled": False})
        script = TOASTS_JS + (BRIDGE_JS if bridge else "") + (extra_js or "")
        self.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": script})

    def quit(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)


class PageTest(unittest.TestCase):
    """One backend and one browser for a group of tests; each test loads the page afresh."""

    bridge = False
    extra_js = None
    routes = ()  # routes every test of the group needs; the group skips while one is missing
    model_server = False  # model downloads go to a ModelServer instead of a closed port
    standin_models = False  # the model folder holds the stand-in models (from the shared test folder)

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="velatone-page-files-")
        cls.downloads = os.path.join(cls.tmp, "downloads")
        os.makedirs(cls.downloads)
        cls.models = ModelServer() if cls.model_server else None
        cls.backend = cls.browser = None
        try:
            cls.backend = Backend(cls.models.url if cls.models else None, cls.standin_models)
            missing = [p for p in cls.routes if cls.backend.lacks(p)]
            if missing:
                raise unittest.SkipTest("the backend has no route for %s yet" % ", ".join(missing))
            cls.browser = Browser(cls.downloads, bridge=cls.bridge, extra_js=cls.extra_js)
        except BaseException:
            cls.tearDownClass()
            raise
        cls.driver = cls.browser.driver

    def require(self, *paths):
        """Skips the test while the backend lacks a route it needs."""
        missing = [p for p in paths if self.backend.lacks(p)]
        if missing:
            raise unittest.SkipTest("the backend has no route for %s yet" % ", ".join(missing))

    @classmethod
    def tearDownClass(cls):
        if cls.browser:
            cls.browser.quit()
        if cls.backend:
            cls.backend.stop()
        if cls.models:
            cls.models.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def tearDown(self):
        # A script failure in the page is a fault even when the flow under test went through.
        faults = [e["message"] for e in self.driver.get_log("browser")
                  if e["level"] == "SEVERE" and "Uncaught" in e["message"] and "page-fault-for-test" not in e["message"]]
        self.assertEqual(faults, [])

    # -- page helpers --
    def load(self, setup_done=True):
        if setup_done:
            self.backend.put("/api/settings", {"setup_done": True})
        self.driver.get(self.backend.url + "/")
        wait_for(lambda: self.driver.execute_script("return document.readyState") == "complete", what="page load")

    def holds(self, condition, seconds=1.0, what="condition"):
        """Asserts that condition() stays true for a while: the check for something that
        must not happen, which no event announces."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.assertTrue(condition(), what + " changed")
            time.sleep(0.05)

    def wait_started(self):
        """Waits until the page's start-up has run to its end: the system check is the
        last request it makes, after the terms, the sample and the first-run flow."""
        wait_for(lambda: self.requested("/api/system"), what="the page to start")

    def find(self, css):
        from selenium.webdriver.common.by import By
        return self.driver.find_element(By.CSS_SELECTOR, css)

    def find_all(self, css):
        from selenium.webdriver.common.by import By
        return self.driver.find_elements(By.CSS_SELECTOR, css)

    def wait_css(self, css, timeout=20, visible=True):
        from selenium.common.exceptions import StaleElementReferenceException

        def found():
            try:
                for e in self.find_all(css):
                    if not visible or e.is_displayed():
                        return e
            except StaleElementReferenceException:
                pass  # replaced while looked at: look again
            return None
        return wait_for(found, timeout=timeout, what=css)

    def click(self, css, timeout=20):
        """Clicks the first shown match, found again when the page replaced it meanwhile."""
        from selenium.common.exceptions import StaleElementReferenceException

        def clicked():
            try:
                self.wait_css(css, timeout=timeout).click()
                return True
            except StaleElementReferenceException:
                return False
        return wait_for(clicked, timeout=timeout, what="a click on " + css)

    def wait_text(self, css, text, timeout=20):
        from selenium.common.exceptions import StaleElementReferenceException

        def shown():
            try:
                return any(text in e.text for e in self.find_all(css) if e.is_displayed())
            except StaleElementReferenceException:
                return False
        return wait_for(shown, timeout=timeout, what="%r in %s" % (text, css))

    def wait_toast(self, text, error=None, timeout=20):
        """The first toast shown since the page loaded that holds text (and is an error toast or not,
        when asked), as {text, error, role}; it may have gone by itself meanwhile."""
        def seen():
            return [t for t in self.js("return window.__toastsSeen || []")
                    if text in t["text"] and (error is None or t["error"] == error)]
        return wait_for(seen, timeout=timeout, what="a toast with %r" % text)[0]

    def texts(self, css):
        """The text of every match, shown or scrolled out of view."""
        return self.js("return Array.from(document.querySelectorAll(arguments[0])).map(e => e.textContent)", css)

    def replace_text(self, field, text):
        from selenium.webdriver.common.keys import Keys
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys(Keys.BACKSPACE)
        if text:
            field.send_keys(text)

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def asks_before_leaving(self):
        """Whether the page would have the browser ask before it is left (the driver itself
        answers the browser's question, so the page's answer to the event is read instead)."""
        return self.js("const e = new Event('beforeunload', { cancelable: true });"
                       "window.dispatchEvent(e); return e.defaultPrevented;")

    def posted(self, cmd=None):
        items = self.js("return window.__posted || []")
        return [m for m in items if cmd is None or m.get("cmd") == cmd]

    def requested(self, path):
        """Whether the page has fetched a path since it was loaded."""
        return self.js("""return performance.getEntriesByType('resource')
            .some(e => new URL(e.name).pathname === arguments[0])""", path)

    def host_event(self, event):
        self.js("window.onNative(arguments[0])", event)

    def screenshot(self, name):
        if OUT_DIR:
            self.driver.save_screenshot(os.path.join(OUT_DIR, name))

    def wait_download(self, suffix, timeout=20):
        def done():
            names = [n for n in os.listdir(self.downloads) if n.endswith(suffix)]
            return names[0] if names else None
        return wait_for(done, timeout=timeout, what="a download ending in " + suffix)


def main():
    global BACKEND, OUT_DIR, SHARED_DIR
    args = sys.argv[1:]
    while args and args[0].startswith("--"):
        key, value = args[0], args[1]
        args = args[2:]
        if key == "--backend":
            BACKEND = value
        elif key == "--out":
            OUT_DIR = value
        elif key == "--shared":
            SHARED_DIR = value
    why = missing_tools()
    if why:
        print("SKIPPED: " + why)
        sys.exit(SKIP)
    program = unittest.main(module="__main__", argv=[sys.argv[0], "-v"] + args, exit=False)
    result = program.result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.skipped and len(result.skipped) >= result.testsRun:
        sys.exit(SKIP)
