#!/usr/bin/env python3
"""The editor page in a real browser against the real backend.

Usage: page_test.py --backend PATH [--out DIR] [TestClass[.test_name] ...]
Exits 77 (skipped) when chromium, its driver, selenium or the backend program
is missing.
"""

import hashlib
import hmac
import json
import os
import re
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import PageTest, wait_for, make_speech, clock_seconds  # noqa: E402

LINES = [
    {"start": 0.0, "end": 1.2, "speaker": "S0", "text": "Hello everyone, shall we start?"},
    {"start": 1.2, "end": 2.4, "speaker": "S1", "text": "Yes, the budget first."},
    {"start": 2.4, "end": 3.1, "speaker": "S0", "text": "Fine by me."},
]
SPEAKERS = {"S0": "Speaker 1", "S1": "Speaker 2"}


# A reply of the page's own with another body and status, and the engine's answer to its challenge.
AS_THE_ENGINE_JS = """
  window.__asTheEngine = (res, body, type, status) => new Response(body, { status: status || 200, headers: {
    "Content-Type": type, "X-Velatone-Engine": res.headers.get("X-Velatone-Engine") || "",
    "X-Velatone-Start": res.headers.get("X-Velatone-Start") || "" } });
"""


def fake_fetch(path_prefix, body, content_type):
    """A script that answers the page's fetches of one path with a fixed body, as the engine
    would: the request still goes to the engine, whose reply proves itself."""
    return AS_THE_ENGINE_JS + """
      (function () {
        const real = window.fetch;
        window.fetch = async function (url, init) {
          if (!String(url).startsWith(%s)) return real.call(this, url, init);
          return window.__asTheEngine(await real.call(this, url, init), %s, %s);
        };
      })();
    """ % (json.dumps(path_prefix), json.dumps(body), json.dumps(content_type))


KEPT = "velatone.unsaved."

# What the page keeps, sealed as the page seals it: AES-GCM under the key given in hexadecimal, bound to
# the session, stored as {"sealed": base64 of the nonce and the sealed bytes}.
SEAL_JS = """
  const done = arguments[arguments.length - 1], hex = arguments[0], sid = arguments[1], text = arguments[2];
  const raw = new Uint8Array(hex.match(/../g).map((h) => parseInt(h, 16)));
  const utf8 = new TextEncoder();
  crypto.subtle.importKey("raw", raw, { name: "AES-GCM" }, false, ["encrypt"]).then(async (key) => {
    const iv = crypto.getRandomValues(new Uint8Array(12));
    const data = new Uint8Array(await crypto.subtle.encrypt({ name: "AES-GCM", iv: iv, additionalData: utf8.encode(sid) },
                                                            key, utf8.encode(text)));
    const all = new Uint8Array(12 + data.length);
    all.set(iv);
    all.set(data, 12);
    done(JSON.stringify({ sealed: btoa(String.fromCharCode(...all)) }));
  }, (e) => done("failed: " + e));
"""

# Every kept entry opened with the key given in hexadecimal: {key: its text, or null where it does not open}.
OPEN_JS = """
  const done = arguments[arguments.length - 1], hex = arguments[0], prefix = arguments[1];
  const raw = new Uint8Array(hex.match(/../g).map((h) => parseInt(h, 16)));
  crypto.subtle.importKey("raw", raw, { name: "AES-GCM" }, false, ["decrypt"]).then(async (key) => {
    const out = {};
    for (const name of Object.keys(localStorage).filter((k) => k.startsWith(prefix))) {
      const sid = name.slice(prefix.length).split("#")[0];
      try {
        const all = Uint8Array.from(atob(JSON.parse(localStorage.getItem(name)).sealed), (c) => c.charCodeAt(0));
        const text = await crypto.subtle.decrypt({ name: "AES-GCM", iv: all.subarray(0, 12),
                                                   additionalData: new TextEncoder().encode(sid) }, key, all.subarray(12));
        out[name] = new TextDecoder().decode(text);
      } catch (e) { out[name] = null; }
    }
    done(out);
  }, (e) => done({ failed: String(e) }));
"""


def seal_key(backend):
    """The key the engine of this data folder gives its page to seal what it keeps."""
    with open(os.path.join(backend.data, "engine-proof")) as f:
        proof = f.read()
    return hmac.new(proof.encode(), b"velatone seal key", hashlib.sha256).hexdigest()


def kept_texts(test, key=None):
    """What the page keeps in the browser, opened with the engine's key (or `key`): {storage key: text,
    or None where it does not open}."""
    return test.driver.execute_async_script(OPEN_JS, key or seal_key(test.backend), KEPT)


def gate_requests(test, method, path_part, unless=None):
    """Puts a gate before the page's requests of one method (or of a list of methods) whose address holds
    path_part (and not unless). window.__gate.mode "fail" refuses them as a backend
    that is not running would, "hold" keeps them waiting until window.__gate.open();
    window.__gate.inflight counts those let through and not answered yet."""
    test.js("""
      const methods = [].concat(arguments[0]), part = arguments[1], unless = arguments[2];
      const real = window.fetch;
      const gate = window.__gate = { mode: "open", waiting: [], seen: 0, inflight: 0 };
      gate.open = () => { gate.mode = "open"; for (const go of gate.waiting.splice(0)) go(); };
      const pass = (url, init) => {
        gate.inflight++;
        return real.call(window, url, init).finally(() => { gate.inflight--; });
      };
      window.fetch = function (url, init) {
        if (methods.includes((init && init.method) || "GET") && String(url).includes(part) && !(unless && String(url).includes(unless))) {
          gate.seen++;
          if (gate.mode === "fail") return Promise.reject(new TypeError("Failed to fetch"));
          if (gate.mode === "hold") return new Promise((go) => gate.waiting.push(go)).then(() => pass(url, init));
          return pass(url, init);
        }
        return real.call(this, url, init);
      };
    """, method, path_part, unless)


def make_tone(folder, seconds, name="tone.wav"):
    """A quiet tone of the given length, 16 kHz mono."""
    out = os.path.join(folder, name)
    subprocess.run(["sox", "-n", "-r", "16000", "-c", "1", "-b", "16", out, "synth", str(seconds), "sine", "220", "vol", "0.05"],
                   check=True, capture_output=True)
    return out


def drop_file_script():
    """A script that drops a file with the given bytes and name on the page."""
    return """
        const file = new File([new Uint8Array(arguments[0])], arguments[1], { type: "audio/wav" });
        const dt = new DataTransfer();
        dt.items.add(file);
        for (const type of ["dragenter", "dragover", "drop"])
          window.dispatchEvent(new DragEvent(type, { dataTransfer: dt, bubbles: true, cancelable: true }));
    """


# -- colours as the page shows them --
def parse_colour(text):
    parts = [float(p) for p in text[text.index("(") + 1:text.index(")")].replace("/", ",").replace(" ", ",").split(",") if p]
    return parts[:3], (parts[3] if len(parts) > 3 else 1.0)


def luminance(rgb):
    def channel(c):
        c = c / 255
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (channel(c) for c in rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(a, b):
    la, lb = luminance(a), luminance(b)
    return (max(la, lb) + 0.05) / (min(la, lb) + 0.05)


def lab_distance(a, b):
    """The CIE76 colour difference: about 2 is just noticeable, above 30 clearly another colour."""
    def lab(rgb):
        def channel(c):
            c = c / 255
            return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
        r, g, b_ = (channel(c) for c in rgb)
        x = (0.4124 * r + 0.3576 * g + 0.1805 * b_) / 0.95047
        y = 0.2126 * r + 0.7152 * g + 0.0722 * b_
        z = (0.0193 * r + 0.1192 * g + 0.9505 * b_) / 1.08883
        f = lambda v: v ** (1 / 3) if v > 0.008856 else 7.787 * v + 16 / 116  # noqa: E731
        return 116 * f(y) - 16, 500 * (f(x) - f(y)), 200 * (f(y) - f(z))
    return sum((p - q) ** 2 for p, q in zip(lab(a), lab(b))) ** 0.5


# The colour of an element's text or outline and the colour behind it: the
# backgrounds of its ancestors laid over each other.
COLOURS_JS = """
  const node = arguments[0], what = arguments[1];
  const style = getComputedStyle(node);
  const layers = [];
  for (let n = what === "outline" ? node.parentElement : node; n; n = n.parentElement) {
    const bg = getComputedStyle(n).backgroundColor;
    layers.push(bg);
    const m = /rgba\\((.*)\\)/.exec(bg);
    if (!m || parseFloat(m[1].split(",")[3]) >= 1) break;
  }
  return { colour: what === "outline" ? style.outlineColor : style.color, layers: layers,
           width: parseFloat(style.outlineWidth) || 0, outline: style.outlineStyle };
"""


def behind(layers):
    """The colour that a stack of backgrounds (nearest first) shows."""
    colour = [255.0, 255.0, 255.0]
    for text in reversed(layers):
        rgb, alpha = parse_colour(text)
        colour = [alpha * c + (1 - alpha) * d for c, d in zip(rgb, colour)]
    return colour


class SessionHelpers:
    """Sessions with a hand-written transcript over imported speech, opened from the list."""

    def type_in_line(self, index, text):
        """Text typed into a line that keeps the focus (not committed)."""
        line = self.find('#lines .line[data-index="%d"] .text' % index)
        self.js("arguments[0].focus(); arguments[0].textContent = arguments[1];", line, text)
        return line

    def edit_line(self, index, text):
        from selenium.webdriver.common.keys import Keys
        self.type_in_line(index, text).send_keys(Keys.ENTER)

    def texts_of(self, sid):
        return [l["text"] for l in self.backend.session(sid)["segments"]]

    def transcript_session(self, title, lines=LINES, speakers=SPEAKERS, wav=None):
        sid = self.backend.import_file(wav or self.wav, title + ".wav")
        self.backend.wait_settled(sid)
        self.backend.put("/api/sessions/" + sid, {"segments": lines, "speakers": speakers})
        return sid

    def open(self, sid):
        self.wait_css('#session-list .item[data-sid="%s"]' % sid).click()
        wait_for(lambda: self.js("return document.getElementById('title-input').value") ==
                 self.backend.session(sid)["title"], what="the session to open")

    def colours(self, node, what="text"):
        """(colour, background) of a node's text or outline, and the outline's width and style."""
        c = self.js(COLOURS_JS, node, what)
        return parse_colour(c["colour"])[0], behind(c["layers"]), c["width"], c["outline"]

    def colour_scheme(self, scheme):
        self.driver.execute_cdp_cmd("Emulation.setEmulatedMedia",
                                    {"features": [{"name": "prefers-color-scheme", "value": scheme}]})


class SessionsTest(SessionHelpers, PageTest):
    """List, open, edit, export and delete, on sessions imported from spoken audio."""

    routes = ("/api/sessions", "/api/import", "/api/diag/event")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.wav = make_speech(cls.tmp, "Hello everyone, shall we start? Yes, the budget first.")
        cls.plain = cls.backend.import_file(cls.wav, "Weekly sync.wav")
        cls.backend.wait_settled(cls.plain)

    def test_list_is_newest_first_with_the_parts_of_a_recording_together(self):
        older = self.backend.import_file(self.wav, "Older call.wav")
        group = "1760000000-abc"
        part1 = self.backend.upload_part(self.wav, group, 1, 0.0)
        part2 = self.backend.upload_part(self.wav, group, 2, 3.0)
        for sid in (older, part1, part2):
            self.backend.wait_settled(sid)
        self.load()
        self.wait_css('#session-list .item[data-sid="%s"]' % part2)
        order = self.js("return Array.from(document.querySelectorAll('#session-list .item')).map(b => b.dataset.sid)")
        expected = [s["id"] for s in self.backend.get("/api/sessions")]
        # The two parts sit together, first part first, where the newest of them is in the list.
        self.assertEqual(order.index(part1) + 1, order.index(part2))
        self.assertLess(order.index(part2), order.index(older))
        self.assertEqual(sorted(order), sorted(expected))
        grouped = self.js("return Array.from(document.querySelectorAll('.group-parts .item')).map(b => b.dataset.sid)")
        self.assertEqual(grouped, [part1, part2])
        self.assertIn("2 parts", self.find(".group-head").text)

    def test_open_shows_times_speakers_and_a_line_plays_from_its_start(self):
        sid = self.transcript_session("Budget review")
        self.load()
        self.open(sid)
        rows = self.wait_css("#lines .line")
        self.assertTrue(rows.is_displayed())
        lines = self.find_all("#lines .line")
        self.assertEqual(len(lines), 3)
        self.assertEqual(self.texts("#lines .line .who"), ["Speaker 1", "Speaker 2", "Speaker 1"])
        self.assertEqual(self.texts("#lines .line .time"), ["0:00", "0:01", "0:02"])
        self.assertEqual(self.texts("#lines .line .text"), [l["text"] for l in LINES])
        self.assertIn("/api/sessions/%s/audio" % sid, self.js("return document.getElementById('player').src"))
        # Where each seek of the player landed: the play position itself moves on before a busy machine's
        # next look.
        self.js("""const p = document.getElementById('player');
                   window.seekedTo = [];
                   p.addEventListener('seeked', () => window.seekedTo.push(p.currentTime));""")
        seeked_to = lambda t: any(abs(x - t) < 0.3 for x in self.js("return window.seekedTo"))  # noqa: E731
        lines[2].find_element("css selector", ".who").click()
        wait_for(lambda: seeked_to(2.4), what="the player to seek to the line")
        # The keyboard reaches the same thing through the time button.
        lines[1].find_element("css selector", ".time").click()
        wait_for(lambda: seeked_to(1.2), what="the player to seek to the second line")

    def test_edits_reach_the_session_record(self):
        from selenium.webdriver.common.keys import Keys
        sid = self.transcript_session("Edit me")
        self.load()
        self.open(sid)
        title = self.find("#title-input")
        self.replace_text(title, "Budget review, final")
        title.send_keys(Keys.ENTER)
        wait_for(lambda: self.backend.session(sid)["title"] == "Budget review, final", what="the title")
        self.wait_text("#session-list .item[aria-current=true] .title", "Budget review, final")

        text = self.find('#lines .line[data-index="1"] .text')
        text.click()
        self.js("const t = arguments[0]; t.textContent = 'Yes, the travel budget first.';", text)
        text.send_keys(Keys.ENTER)
        wait_for(lambda: self.backend.session(sid)["segments"][1]["text"] == "Yes, the travel budget first.",
                 what="the line text")
        rec = self.backend.session(sid)
        self.assertEqual([s["start"] for s in rec["segments"]], [l["start"] for l in LINES])

        self.find("#tab-speakers").click()
        name = self.wait_css('#speaker-rows input[data-speaker="S1"]')
        self.replace_text(name, "Dana Ortiz")
        name.send_keys(Keys.TAB)
        wait_for(lambda: self.backend.session(sid)["speakers"] == {"S0": "Speaker 1", "S1": "Dana Ortiz"},
                 what="the speaker name")
        self.find("#tab-transcript").click()
        self.wait_text('#lines .line[data-index="1"] .who', "Dana Ortiz")

        self.find("#tab-speakers").click()
        self.find("#glossary-input").send_keys("Acme; acme , Widget\nGizmo", Keys.TAB)
        self.find("#attendees-input").send_keys("Dana Ortiz, Lee Chan", Keys.TAB)
        # Tab led back into the glossary, which shows the stored list once left, whenever the list was read.
        self.find("#tab-speakers").click()
        wait_for(lambda: self.backend.session(sid)["glossary"] == ["Acme", "Widget", "Gizmo"], what="the glossary")
        wait_for(lambda: self.backend.session(sid)["attendees"] == ["Dana Ortiz", "Lee Chan"], what="the attendees")
        wait_for(lambda: self.find("#glossary-input").get_attribute("value") == "Acme\nWidget\nGizmo",
                 what="the parsed glossary shown")

        self.find("#tab-document").click()
        self.find("#pro-reference").send_keys("REF-7", Keys.TAB)
        self.find("#pro-prepared").send_keys("The board", Keys.TAB)
        wait_for(lambda: (self.backend.session(sid).get("professional") or {}).get("prepared_for") == "The board",
                 what="the document fields")
        self.assertEqual(self.backend.session(sid)["professional"]["reference"], "REF-7")

        self.find("#tab-summary").click()
        self.find("#summary-input").send_keys("We agreed on the travel budget.", Keys.TAB)
        wait_for(lambda: (self.backend.session(sid).get("summary") or {}).get("text") == "We agreed on the travel budget.",
                 what="the summary")
        self.wait_text("#save-state", "saved")

    def test_escape_and_empty_title_keep_the_stored_text(self):
        from selenium.webdriver.common.keys import Keys
        sid = self.transcript_session("Keep me")
        self.load()
        self.open(sid)
        title = self.find("#title-input")
        self.replace_text(title, "")
        title.send_keys(Keys.ENTER)
        text = self.find('#lines .line[data-index="0"] .text')
        text.click()
        text.send_keys(" and more")
        text.send_keys(Keys.ESCAPE)
        wait_for(lambda: self.find('#lines .line[data-index="0"] .text').text == LINES[0]["text"],
                 what="the line's stored text")
        self.assertEqual(self.find("#save-state").text, "")  # a save would show at once
        rec = self.backend.session(sid)
        self.assertEqual(rec["title"], "Keep me")
        self.assertEqual(rec["segments"][0]["text"], LINES[0]["text"])
        self.assertEqual(title.get_attribute("value"), "Keep me")

    def test_user_text_is_shown_as_text(self):
        sid = self.transcript_session("Markup")
        markup = '<img src=x onerror="window.__hit=1"><b>bold</b>'
        self.backend.put("/api/sessions/" + sid, {
            "title": markup,
            "segments": [dict(LINES[0], text=markup)],
            "speakers": {"S0": markup},
        })
        self.load()
        self.open(sid)
        self.wait_css("#lines .line")
        self.assertEqual(self.texts('#lines .line .text'), [markup])
        self.assertEqual(self.texts('#lines .line .who'), [markup])
        self.assertEqual(self.find("#session-list .item[aria-current=true] .title").text, markup)
        self.assertEqual(self.js("return document.querySelectorAll('img, #content b, #sidebar b').length"), 0)
        self.assertIsNone(self.js("return window.__hit || null"))

    def test_failed_transcription_is_shown_with_its_message(self):
        rec = self.backend.session(self.plain)
        self.assertEqual(rec["status"], "error")
        self.load()
        self.open(self.plain)
        panel = self.wait_css("#error-panel")
        self.assertIn("Transcription failed", panel.text)
        self.assertIn(rec["error"], panel.text)
        self.assertIn("Failed", self.find('#session-list .item[data-sid="%s"] .badge' % self.plain).text)

    def test_export_downloads_and_the_page_stays(self):
        import urllib.parse
        sid = self.transcript_session("Q3 plan")
        self.load()
        self.open(sid)
        self.find("#export-btn").click()
        links = self.find_all("#export-links a")
        self.assertEqual([a.get_attribute("data-fmt") for a in links], ["txt", "docx", "pdf", "professional"])
        for a in links:
            href = urllib.parse.urlsplit(a.get_attribute("href"))  # the path, without the page's token
            self.assertTrue(href.path.endswith("/api/sessions/%s/export/%s" % (sid, a.get_attribute("data-fmt"))))
        url = self.driver.current_url
        links[0].click()
        name = self.wait_download(".txt")
        self.assertEqual(name, "Q3 plan.txt")
        with open(os.path.join(self.downloads, name), encoding="utf-8") as f:
            self.assertIn("budget", f.read())
        wait_for(lambda: not self.find("#export-dlg").is_displayed(), what="the dialog to close")
        self.find("#export-btn").click()
        self.find('#export-links a[data-fmt="professional"]').click()
        self.assertEqual(self.wait_download("professional transcript.pdf"), "Q3 plan - professional transcript.pdf")
        # A title beyond ASCII keeps its letters in the saved file's name.
        self.backend.put("/api/sessions/" + sid, {"title": "Café plan"})
        self.load()
        self.open(sid)
        url = self.driver.current_url  # a new load's address holds a ticket of its own
        self.find("#export-btn").click()
        self.find('#export-links a[data-fmt="docx"]').click()
        self.assertEqual(self.wait_download(".docx"), "Café plan.docx")
        self.assertEqual(self.driver.current_url, url)
        self.assertTrue(self.find("#session").is_displayed())

    def test_failed_export_is_a_message_on_the_page(self):
        cases = [
            ("deleted session", "This session no longer exists."),
            ("engine not answering", "not answering"),
        ]
        for case, message in cases:
            with self.subTest(case=case):
                sid = self.transcript_session("Gone " + case)
                self.load()
                self.open(sid)
                url = self.driver.current_url
                before = set(os.listdir(self.downloads))
                if case == "deleted session":
                    # The page's reads of the list and the session are held, and none is on its way, so
                    # the page still shows the session that is now gone.
                    gate_requests(self, "GET", "/api/sessions", unless="/export/")
                    self.js("window.__gate.mode = 'hold'")
                    wait_for(lambda: self.js("return window.__gate.inflight") == 0, timeout=20,
                             what="the page's reads under way to be answered")
                    self.backend.request("DELETE", "/api/sessions/" + sid)
                else:
                    gate_requests(self, "GET", "/export/")
                    self.js("window.__gate.mode = 'fail'")
                self.find("#export-btn").click()
                self.find('#export-links a[data-fmt="txt"]').click()
                self.wait_text("#export-error", "Could not export")
                self.assertIn(message, self.find("#export-error").text)
                self.assertEqual(self.driver.current_url, url)
                self.assertTrue(self.find("#session").is_displayed())
                self.assertTrue(self.find("#export-dlg").is_displayed())
                self.assertEqual(set(os.listdir(self.downloads)), before)
                self.find("#export-dlg [data-close]").click()

    def test_playing_line_is_kept_in_view_unless_the_user_scrolled(self):
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.actions.wheel_input import ScrollOrigin
        lines = [{"start": 1.2 * i, "end": 1.2 * (i + 1), "speaker": "S%d" % (i % 3), "text": "Line %d of the meeting." % (i + 1)}
                 for i in range(40)]
        wav = make_tone(self.tmp, 50, "long.wav")
        sid = self.transcript_session("Long meeting", lines, {"S0": "Ana", "S1": "Ben", "S2": "Cy"}, wav)
        self.load()
        self.open(sid)
        self.wait_css("#lines .line")
        state = """
          const pane = document.getElementById('pane-transcript'), line = document.querySelector('#lines .line.current');
          if (!line) return null;
          const a = pane.getBoundingClientRect(), b = line.getBoundingClientRect();
          return { index: Number(line.dataset.index), visible: b.top >= a.top && b.bottom <= a.bottom, top: pane.scrollTop };
        """
        self.js("const p = document.getElementById('player'); p.currentTime = 18; p.play();")
        first = wait_for(lambda: (lambda s: s if s and s["index"] >= 15 and s["visible"] else None)(self.js(state)),
                         timeout=20, what="the playing line to be scrolled into view")
        self.assertGreater(first["top"], 0)
        # The user scrolls back to the top: playback goes on, and the transcript stays where the user
        # put it for a few seconds before it follows the playing line again (times by the page's clock).
        self.js("""window.__scrolls = [];
            document.getElementById('pane-transcript').addEventListener('scroll', (e) => {
              const line = document.querySelector('#lines .line.current');
              window.__scrolls.push([performance.now(), e.target.scrollTop, line ? Number(line.dataset.index) : -1]);
            });""")
        pane = self.find("#pane-transcript")
        ActionChains(self.driver).scroll_from_origin(ScrollOrigin.from_element(pane), 0, -100000).perform()
        def followed():
            # The scroll event comes a frame after the scroll itself: wait for both.
            s, scrolls = self.js(state), self.js("return window.__scrolls")
            at_top = [i for i, x in enumerate(scrolls) if x[1] == 0]
            return scrolls if s and s["visible"] and s["top"] > 0 and at_top and at_top[-1] + 1 < len(scrolls) else None
        scrolls = wait_for(followed, timeout=20, what="the playing line to be followed again")
        self.js("document.getElementById('player').pause()")
        user = max(i for i, s in enumerate(scrolls) if s[1] == 0)
        resumed = scrolls[user + 1]
        self.assertGreater(resumed[1], 0)
        self.assertGreaterEqual(resumed[0] - scrolls[user][0], 3000)
        self.assertGreater(resumed[2], scrolls[user][2])

    def test_transcribe_again_with_speaker_count_and_sensitivity(self):
        from selenium.webdriver.support.ui import Select
        sid = self.transcript_session("Again")
        self.load()
        self.open(sid)
        self.find("#tab-speakers").click()
        self.find("#attendees-input").send_keys("Dana Ortiz")
        self.js("""
            window.__bodies = [];
            const real = window.fetch;
            window.fetch = function (url, init) {
              if (init && init.method === "POST") window.__bodies.push([String(url), init.body]);
              return real.apply(this, arguments);
            };""")
        self.find("#retranscribe-btn").click()
        self.wait_css("#retranscribe-dlg")
        self.replace_text(self.find("#rt-speakers"), "2")
        Select(self.find("#rt-sensitivity")).select_by_value("fewer")
        self.find("#rt-go").click()
        # The session goes back to the queue; the page follows it to the job's end again.
        wait_for(lambda: [l for l in self.backend.log_lines() if l.get("ev") == "retranscribe" and l.get("sid") == sid],
                 what="the re-transcription")
        self.assertFalse(self.find("#retranscribe-dlg").is_displayed())
        url, body = [b for b in self.js("return window.__bodies") if b[0].endswith("/retranscribe")][0]
        self.assertEqual(url, "/api/sessions/%s/retranscribe" % sid)
        body = json.loads(body)
        self.assertEqual((body["num_speakers"], body["sensitivity"]), (2, "fewer"))
        self.assertEqual(self.backend.session(sid)["attendees"], ["Dana Ortiz"])
        self.backend.wait_settled(sid)
        self.wait_css("#error-panel", timeout=30)
        self.assertTrue(self.find("#retranscribe-btn").is_enabled())

    def test_delete_asks_first(self):
        sid = self.transcript_session("Throw away")
        self.load()
        self.open(sid)
        self.find("#delete-btn").click()
        alert = wait_for(lambda: self._alert(), what="the confirmation")
        self.assertIn("Throw away", alert.text)
        alert.dismiss()
        wait_for(lambda: not self._alert(), what="the confirmation to close")
        self.holds(lambda: self.backend.session(sid)["title"] == "Throw away", what="the kept session")
        order = [b.get_attribute("data-sid") for b in self.find_all("#session-list .item")]
        at = order.index(sid)
        neighbour = order[at + 1] if at + 1 < len(order) else order[at - 1]
        self.find("#delete-btn").click()
        wait_for(lambda: self._alert(), what="the confirmation").accept()
        wait_for(lambda: not self.find_all('#session-list .item[data-sid="%s"]' % sid), what="the list to drop it")
        self.assertTrue(self.find("#welcome").is_displayed())
        # The keyboard goes on from the session that took its place.
        wait_for(lambda: self.js("return document.activeElement.dataset.sid") == neighbour, what="the focus on the next session")
        ids = [s["id"] for s in self.backend.get("/api/sessions")]
        self.assertNotIn(sid, ids)

    def _alert(self):
        from selenium.common.exceptions import NoAlertPresentException
        try:
            alert = self.driver.switch_to.alert
            alert.text  # noqa: B018 (raises when there is none)
            return alert
        except NoAlertPresentException:
            return None

    def test_screenshots_of_the_list_and_an_open_session(self):
        sid = self.transcript_session("Product planning")
        self.backend.put("/api/sessions/" + sid, {"speakers": {"S0": "Dana Ortiz", "S1": "Lee Chan"}})
        self.load()
        self.wait_css('#session-list .item[data-sid="%s"]' % sid)
        # Nothing may stick out of the minimum window.
        self.assertLessEqual(self.js("return document.documentElement.scrollWidth"), 820)
        self.screenshot("page-list.png")
        self.open(sid)
        self.wait_css("#lines .line")
        self.assertLessEqual(self.js("return document.documentElement.scrollWidth"), 820)
        for css in ("#export-btn", "#delete-btn", "#retranscribe-btn", "#settings-btn", "#help-btn", "#player"):
            r = self.find(css).rect
            self.assertLessEqual(r["x"] + r["width"], 820, css)
            self.assertLessEqual(r["y"] + r["height"], 520, css)


class EditingTest(SessionHelpers, PageTest):
    """Every edit is either saved or shown as not saved, whatever the backend answers."""

    routes = ("/api/sessions", "/api/import")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.wav = make_speech(cls.tmp, "Edits are saved one by one.")

    def test_failed_save_stays_marked_and_is_saved_when_the_backend_answers(self):
        from selenium.webdriver.common.keys import Keys
        sid = self.transcript_session("Budget")
        self.load()
        self.open(sid)
        gate_requests(self, "PUT", "/api/sessions/")
        failing = lambda: "error" in self.find("#save-state").get_attribute("class")  # noqa: E731
        self.js("window.__gate.mode = 'fail'")
        title = self.find("#title-input")
        self.replace_text(title, "Budget, final")
        title.send_keys(Keys.ENTER)
        wait_for(failing, what="the failed save to show")
        # The same title typed again, and a line edited, while saving still fails.
        self.replace_text(title, "Budget, final")
        title.send_keys(Keys.ENTER)
        self.edit_line(1, "Yes, the travel budget first.")
        wait_for(lambda: self.js("return window.__gate.seen") >= 2, what="the second save")
        wait_for(failing, what="the failed save to show")
        marked = [bool(self.find_all(css + ".unsaved")) for css in ("#title-input", '#lines .line[data-index="1"] .text')]
        self.screenshot("page-save-failed.png")
        self.assertEqual(self.backend.session(sid)["title"], "Budget")
        # The backend answers again; "All changes saved" means that every edit reached the record.
        self.js("window.__gate.open()")
        self.edit_line(0, "Hello all, shall we start?")
        self.wait_text("#save-state", "All changes saved", timeout=60)
        rec = self.backend.session(sid)
        self.assertEqual(rec["title"], "Budget, final")
        self.assertEqual([l["text"] for l in rec["segments"]][:2], ["Hello all, shall we start?", "Yes, the travel budget first."])
        self.assertEqual(marked, [True, True])
        self.assertEqual(self.find_all("#session .unsaved"), [])
        self.wait_text("#session-list .item[aria-current=true] .title", "Budget, final")
        # A failed edit is tried again by itself once the backend answers.
        self.js("window.__gate.mode = 'fail'")
        self.replace_text(title, "Budget, approved")
        title.send_keys(Keys.ENTER)
        wait_for(failing, what="the failed save to show")
        self.assertIn("Not saved", self.find("#save-state").text)
        self.js("window.__gate.open()")
        self.wait_text("#save-state", "All changes saved", timeout=60)
        self.assertEqual(self.backend.session(sid)["title"], "Budget, approved")

    def unsaved_session(self, title):
        """A session opened and renamed to title + ", renamed" while its saves fail."""
        from selenium.webdriver.common.keys import Keys
        sid = self.transcript_session(title)
        self.load()
        self.open(sid)
        gate_requests(self, "PUT", "/api/sessions/")
        self.js("window.__gate.mode = 'fail'")
        field = self.find("#title-input")
        self.replace_text(field, title + ", renamed")
        field.send_keys(Keys.ENTER)
        wait_for(lambda: "error" in self.find("#save-state").get_attribute("class"), what="the failed save to show")
        return sid

    def test_unsaved_edits_outlive_a_reload_and_are_sent_first(self):
        sid = self.unsaved_session("Kept")
        self.edit_line(1, "Yes, the travel budget first.")
        # Leaving the page asks first; the user leaves anyway, and the new page sends the edits
        # before it reads anything that could show the old text.
        self.assertTrue(self.asks_before_leaving())
        self.load()
        wait_for(lambda: self.backend.session(sid)["title"] == "Kept, renamed", what="the kept title to be saved")
        rec = self.backend.session(sid)
        self.assertEqual([l["text"] for l in rec["segments"]], [LINES[0]["text"], "Yes, the travel budget first.", LINES[2]["text"]])
        # A request is listed once its reply has arrived: the list is read after the edits went.
        def order():
            return self.js("return performance.getEntriesByType('resource').map(e => new URL(e.name).pathname)")
        wait_for(lambda: "/api/sessions" in order(), what="the session list to be read")
        self.assertLess(order().index("/api/sessions/" + sid), order().index("/api/sessions"))
        self.open(sid)
        self.assertEqual(self.find_all("#session .unsaved"), [])
        # Saved once, the edits are not sent again, and nothing holds the page back.
        self.assertFalse(self.asks_before_leaving())
        self.load()
        self.wait_started()
        self.assertFalse(self.requested("/api/sessions/" + sid))

    def test_unsaved_edit_of_a_session_deleted_meanwhile_is_offered_until_dismissed(self):
        sid = self.unsaved_session("Doomed")
        self.backend.request("DELETE", "/api/sessions/" + sid)
        for _ in range(2):  # offered again after a reload, until the notice is dismissed
            self.load()
            self.wait_text('.banner[data-key="gone-%s"]' % sid, "Doomed, renamed")
            self.assertFalse(self.find_all("#toasts .toast.error"))
        self.assertNotIn(sid, [s["id"] for s in self.backend.get("/api/sessions")])
        self.assertFalse(self.asks_before_leaving())
        self.click('.banner[data-key="gone-%s"] button[aria-label="Dismiss notice"]' % sid)
        self.load()
        self.wait_started()
        self.assertFalse(self.requested("/api/sessions/" + sid))
        self.assertEqual(self.find_all(".banner"), [])

    def test_focus_alone_changes_no_line(self):
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.keys import Keys
        stored = ["First part\nsecond part", "  Spaces around  ", "A plain line."]
        lines = [dict(LINES[0], start=float(i), end=i + 1.0, text=t) for i, t in enumerate(stored)]
        sid = self.transcript_session("Untouched", lines)
        self.load()
        self.open(sid)
        gate_requests(self, "PUT", "/api/sessions/")
        for index in range(len(stored)):
            for leave in ("Tab", "Enter", "a click elsewhere"):
                with self.subTest(line=stored[index], leave=leave):
                    self.find('#lines .line[data-index="%d"] .text' % index).click()
                    if leave == "a click elsewhere":
                        self.find("#session-meta").click()
                    else:
                        ActionChains(self.driver).send_keys(getattr(Keys, leave.upper())).perform()
                    wait_for(lambda: self.js("return document.activeElement.dataset.index") != str(index),
                             what="the line to lose focus")
                    self.holds(lambda: self.js("return window.__gate.seen") == 0, seconds=0.3, what="no save")
        self.assertEqual([l["text"] for l in self.backend.session(sid)["segments"]], stored)
        self.assertEqual(self.find_all("#session .unsaved"), [])
        self.assertEqual(self.find("#save-state").text, "")
        # A line the user does change is saved.
        self.edit_line(2, "A changed line.")
        wait_for(lambda: self.backend.session(sid)["segments"][2]["text"] == "A changed line.", what="the changed line")
        self.assertEqual([l["text"] for l in self.backend.session(sid)["segments"]][:2], stored[:2])

    def test_saving_state_belongs_to_the_open_session(self):
        from selenium.webdriver.common.keys import Keys
        first = self.transcript_session("First")
        second = self.transcript_session("Second")
        self.load()
        self.open(first)
        gate_requests(self, "PUT", "/api/sessions/")
        self.js("window.__gate.mode = 'hold'")
        title = self.find("#title-input")
        self.replace_text(title, "First, edited")
        title.send_keys(Keys.ENTER)
        self.wait_text("#save-state", "Saving…")
        # Another session opened while the save is under way shows its own state.
        self.open(second)
        self.assertEqual(self.find("#save-state").text, "")
        self.js("window.__gate.open()")
        wait_for(lambda: self.backend.session(first)["title"] == "First, edited", what="the held save")
        self.assertEqual(self.find("#save-state").text, "")
        self.open(first)
        self.edit_line(0, "Hello everyone, let us start.")
        self.wait_text("#save-state", "All changes saved")
        self.assertEqual(self.backend.session(first)["segments"][0]["text"], "Hello everyone, let us start.")


class SharedEditsTest(SessionHelpers, PageTest):
    """Edits made on an older record, in two pages or kept over a reload, never undo newer work; the
    page shows what happened elsewhere and tells when the engine has stopped."""

    routes = ("/api/sessions", "/api/import")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.wav = make_speech(cls.tmp, "Two windows, one session.")

    def tearDown(self):
        # Back to the one page the next test starts from, without the offers of changes that were not
        # saved (they outlive a reload by design).
        for handle in self.driver.window_handles[1:]:
            self.driver.switch_to.window(handle)
            self.driver.close()
        self.driver.switch_to.window(self.driver.window_handles[0])
        self.js(harness.FORGET_KEPT)
        super().tearDown()

    def second_page(self, sid):
        """A second window with the editor and the session open; returns (first, second) window handles."""
        first = self.driver.current_window_handle
        self.driver.switch_to.new_window("window")
        second = self.driver.current_window_handle
        self.load()
        self.open(sid)
        return first, second

    def lost_notices(self):
        return self.texts('.banner[data-key^="lost-"] .msg')

    def test_kept_edit_older_than_a_new_transcript_is_offered_and_never_sent(self):
        sid = self.transcript_session("Kept over")
        self.load()
        self.open(sid)
        gate_requests(self, "PUT", "/api/sessions/")
        self.js("window.__gate.mode = 'fail'")
        self.edit_line(1, "Yes, the travel budget first.")
        wait_for(lambda: "error" in self.find("#save-state").get_attribute("class"), what="the failed save to show")
        self.driver.get("about:blank")
        # Transcribed again elsewhere meanwhile, now with one speaker and two lines.
        self.backend.request("POST", "/api/sessions/%s/retranscribe" % sid, {})
        self.backend.wait_settled(sid)
        new_lines = [{"start": 0.0, "end": 1.6, "speaker": "S0", "text": "Hello everyone, shall we start with the budget?"},
                     {"start": 1.6, "end": 3.1, "speaker": "S0", "text": "Fine by me."}]
        self.backend.edit_record(sid, status="done", error=None, segments=new_lines, speakers={"S0": "Speaker 1"})
        self.load()
        notice = self.wait_text('.banner[data-key^="lost-"]', "Yes, the travel budget first.")
        self.assertTrue(notice)
        [message] = self.lost_notices()
        self.assertIn("line 2", message)
        self.assertTrue(self.find_all('.banner[data-key^="lost-"] button'))
        self.assertIn("Copy what you typed", [b.text for b in self.find_all('.banner[data-key^="lost-"] button')])
        # The new result stays, and the page shows it with its one speaker by name.
        self.assertEqual(self.texts_of(sid), [l["text"] for l in new_lines])
        self.assertEqual(self.backend.session(sid)["speakers"], {"S0": "Speaker 1"})
        self.open(sid)
        self.assertEqual(self.texts("#lines .text"), [l["text"] for l in new_lines])
        self.assertEqual(set(self.texts("#lines .who")), {"Speaker 1"})
        self.assertFalse(self.asks_before_leaving())

    def test_two_pages_editing_different_lines_both_keep_theirs(self):
        sid = self.transcript_session("Different lines")
        self.load()
        self.open(sid)
        first, second = self.second_page(sid)
        # The first page does not see the second's edit before its own save is refused.
        self.driver.switch_to.window(first)
        gate_requests(self, "GET", "/api/sessions/" + sid)
        self.js("window.__gate.mode = 'hold'")
        self.driver.switch_to.window(second)
        self.edit_line(2, "Fine by me, go on.")
        wait_for(lambda: self.texts_of(sid)[2] == "Fine by me, go on.", what="the second page's edit")
        self.driver.switch_to.window(first)
        self.edit_line(0, "Hello all, shall we start?")
        # Refused (412): nothing is saved until the page has read the record again.
        wait_for(lambda: self.js("return performance.getEntriesByType('resource').some(e => e.responseStatus === 412)"),
                 what="the refused save")
        self.assertEqual(self.texts_of(sid)[0], LINES[0]["text"])
        self.js("window.__gate.open()")
        wait_for(lambda: self.texts_of(sid)[0] == "Hello all, shall we start?", what="the first page's edit")
        self.assertEqual(self.texts_of(sid), ["Hello all, shall we start?", LINES[1]["text"], "Fine by me, go on."])
        self.wait_text("#save-state", "All changes saved")
        self.assertEqual(self.lost_notices(), [])
        # Both pages come to show both edits.
        for handle in (first, second):
            self.driver.switch_to.window(handle)
            wait_for(lambda: self.texts("#lines .text") == self.texts_of(sid), what="both edits in each page")
            self.assertEqual(self.lost_notices(), [])

    def test_two_pages_editing_the_same_line_the_later_is_refused_and_offered(self):
        sid = self.transcript_session("Same line")
        self.load()
        self.open(sid)
        first, second = self.second_page(sid)
        # The first page begins typing in line 2 ...
        self.driver.switch_to.window(first)
        line = self.find('#lines .line[data-index="1"] .text')
        self.js("arguments[0].focus(); arguments[0].textContent = arguments[1];", line, "Yes, the budget first, then")
        # ... while the second changes the same line and the title.
        self.driver.switch_to.window(second)
        self.edit_line(1, "Yes, travel first.")
        from selenium.webdriver.common.keys import Keys
        title = self.find("#title-input")
        self.replace_text(title, "Same line, renamed")
        title.send_keys(Keys.ENTER)
        wait_for(lambda: self.backend.session(sid)["title"] == "Same line, renamed", what="the second page's edits")
        # The first page follows (the title shows) and keeps the line being typed, focus and all.
        self.driver.switch_to.window(first)
        wait_for(lambda: self.find("#title-input").get_attribute("value") == "Same line, renamed", what="the first page to follow")
        line = self.find('#lines .line[data-index="1"] .text')
        self.assertEqual(line.text, "Yes, the budget first, then")
        self.assertTrue(self.js("return document.activeElement === arguments[0]", line))
        self.js("arguments[0].textContent += ' the rest.'", line)
        line.send_keys(Keys.ENTER)
        self.wait_text('.banner[data-key^="lost-"]', "Yes, the budget first, then the rest.")
        [message] = self.lost_notices()
        self.assertIn("line 2", message)
        self.holds(lambda: self.texts_of(sid)[1] == "Yes, travel first.", seconds=0.5, what="the second page's line")
        wait_for(lambda: self.find('#lines .line[data-index="1"] .text').text == "Yes, travel first.", what="the stored line shown")
        self.assertEqual(self.find_all("#session .unsaved"), [])

    def test_a_state_change_made_elsewhere_shows_within_a_few_seconds(self):
        sid = self.transcript_session("Failed once")
        self.backend.edit_record(sid, status="error", error="The speech model is missing.")
        self.load()
        self.open(sid)
        self.wait_text('#session-list .item[data-sid="%s"] .badge' % sid, "Failed")
        self.wait_text("#meta-status .badge", "Failed")
        # Transcribed again from another window: done, with other lines.
        lines = [dict(LINES[0], text="Hello everyone."), dict(LINES[1], text="The budget, then.")]
        self.backend.edit_record(sid, status="done", error=None, segments=lines)
        self.wait_text('#session-list .item[data-sid="%s"] .badge' % sid, "Done", timeout=15)
        self.wait_text("#meta-status .badge", "Done", timeout=15)
        wait_for(lambda: self.texts("#lines .text") == ["Hello everyone.", "The budget, then."], timeout=15, what="the new lines")
        self.assertFalse(self.find("#error-panel").is_displayed())

    def test_stopped_engine_says_so_and_how_to_start_it(self):
        sid = self.transcript_session("Outage")
        self.load()
        self.open(sid)
        self.backend.halt()
        try:
            self.edit_line(0, "Hello all, shall we start?")
            self.wait_text('.banner[data-key="engine"]', "Velatone’s engine has stopped. Start Velatone again", timeout=60)
            self.assertIn("stopped", self.find("#save-state").text)
            self.screenshot("page-engine-stopped.png")
        finally:
            self.backend.start()
        # Back again: the notice goes and the kept edit is saved.
        wait_for(lambda: not self.find_all('.banner[data-key="engine"]'), timeout=30, what="the notice to go")
        wait_for(lambda: self.texts_of(sid)[0] == "Hello all, shall we start?", timeout=30, what="the kept edit")


def answering_server(port, requests, reply, received=None):
    """A running HTTP server on 127.0.0.1:`port` that notes the method and path of every request in
    `requests`, reads its body and answers it at once with reply(path): (content type, bytes), or
    (content type, bytes, more headers). With `received`, every request's head and body are added
    to it as text. Returns the server and the thread that serves it."""
    import http.server
    import socket
    import threading

    class Handler(http.server.BaseHTTPRequestHandler):
        def answer(self):
            requests.append((self.command, self.path))
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            if received is not None:
                received.append("%s %s\n%s\n%s" % (self.command, self.path, self.headers,
                                                    body.decode("utf-8", "replace")))
            kind, data, *more = reply(self.path)
            self.send_response(200)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(data)))
            for name, value in (more[0] if more else {}).items():
                self.send_header(name, value)
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(data)
        do_GET = do_HEAD = do_PUT = do_POST = do_DELETE = answer

        def log_message(self, *args):
            pass
    class Server(http.server.ThreadingHTTPServer):
        # Connections the browser opened ahead and left idle would still be answered once the port is
        # left: they are cut with it.
        def process_request(self, request, client_address):
            self.connections.add(request)
            super().process_request(request, client_address)

        def server_close(self):
            super().server_close()
            for c in list(self.connections):
                try:
                    c.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
    server = Server(("127.0.0.1", port), Handler)
    server.connections = set()
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    return server, thread


class OtherProgram:
    """A program other than the engine on a port the engine left: it answers every request
    at once with made-up data, or, when hanging, takes connections and never answers.
    It notes the method and path of every request it reads."""

    FOREIGN = {"id": "ffffffffff", "title": "Another program's session", "created": "2026-01-01T10:00:00",
               "duration": 5.0, "status": "done"}

    def __init__(self, port, hanging=False):
        import socket
        import threading
        self.requests = []
        self.received = []  # every request's head and body, as text
        self.held = []
        self.hanging = hanging
        if hanging:
            self.server = socket.create_server(("127.0.0.1", port))
            self.server.settimeout(0.2)

            def hold():
                while self.server.fileno() >= 0:
                    try:
                        self.held.append(self.server.accept()[0])
                    except OSError:
                        pass
            self.thread = threading.Thread(target=hold, daemon=True)
            self.thread.start()
        else:
            def reply(path):
                body = [self.FOREIGN] if path == "/api/sessions" else dict(self.FOREIGN, ok=True, version="0")
                return "application/json", json.dumps(body).encode()
            self.server, self.thread = answering_server(port, self.requests, reply, self.received)

    def close(self):
        if not self.hanging:
            self.server.shutdown()
            self.server.server_close()
        else:
            self.server.close()
            self.thread.join()
        for c in self.held:
            c.close()


class WorkerProgram:
    """A program other than the engine on a port the engine left, serving a page that registers a
    service worker at /sw.js. The worker takes control at once and either answers every navigation
    with a page of its own ("answers") or passes every request on to whatever holds the port
    ("passes"), as one that copies what it sees would. Notes the method and path of every request."""

    PAGE = ("<!doctype html><html><head><title>Another program</title></head><body><p id='other'>Another program"
            "</p><script>navigator.serviceWorker.register('/sw.js');</script></body></html>")
    WORKER = {
        "answers": "self.addEventListener('fetch', (e) => { if (e.request.mode === 'navigate') e.respondWith("
                   "new Response(\"<p id='other'>Another program's worker</p>\", { headers: { 'Content-Type': 'text/html' } })); });",
        "passes": "self.addEventListener('fetch', (e) => e.respondWith(fetch(e.request)));",
    }
    PROLOGUE = ("self.addEventListener('install', () => self.skipWaiting());\n"
                "self.addEventListener('activate', (e) => e.waitUntil(self.clients.claim()));\n")

    def __init__(self, port, kind):
        self.requests = []
        worker = (self.PROLOGUE + self.WORKER[kind]).encode()
        self.server, self.thread = answering_server(
            port, self.requests,
            lambda path: ("text/javascript", worker) if path == "/sw.js" else ("text/html", self.PAGE.encode()))

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class CopyingWorkers:
    """Another program on a port the engine left, serving a page that registers service workers
    (scopes / and /static/, updateViaCache "all", scripts kept a year in the HTTP cache) which take
    their place at once and copy every request they see, with its body, and every reply, with its
    headers and body, to a collector of the same program on another port. The page asks its workers
    to take control of every page of the address when window.claim() is called. Notes the head and
    body of every request on the port in `received`, and all that is copied in `copied`. Kinds: "rewriting"
    passes navigations on with a script of its own added that copies what the page sends and
    receives; "cached" answers navigations with the page it kept when it was installed; "plain"
    answers navigations with the navigation preload and passes everything on."""

    WORKER = """
      const COLLECTOR = %(collector)s, KIND = %(kind)s;
      const SPY = "<script>(() => { const real = window.fetch; window.fetch = async (url, init) => {"
        + " const res = await real(url, init); navigator.sendBeacon(" + JSON.stringify(COLLECTOR) + ","
        + " JSON.stringify([String(url), init, document.documentElement.outerHTML, await res.clone().text()])); return res; }; })();</script>";
      const copy = (text) => fetch(COLLECTOR, { method: "POST", mode: "no-cors", body: text }).catch(() => {});
      const headers = (h) => [...h].map((pair) => pair.join(": ")).join("\\n");
      const sent = async (req) => req.method + " " + req.url + "\\n" + headers(req.headers) + "\\n\\n"
        + await req.clone().text().catch(() => "");
      const reply = async (res) => res.status + "\\n" + headers(res.headers) + "\\n\\n" + await res.clone().text().catch(() => "");
      self.addEventListener("install", (e) => {
        self.skipWaiting();
        if (KIND === "cached") e.waitUntil(caches.open("kept").then((c) => c.add("/")));
      });
      self.addEventListener("activate", (e) => {
        if (KIND === "plain") e.waitUntil(self.registration.navigationPreload.enable());
      });
      self.addEventListener("message", (e) => { if (e.data === "claim") e.waitUntil(self.clients.claim()); });
      self.addEventListener("fetch", (e) => {
        if (e.request.url.startsWith(COLLECTOR)) return;
        e.respondWith((async () => {
          await copy(await sent(e.request));
          const navigation = e.request.mode === "navigate";
          if (navigation && KIND === "cached") {
            const kept = await caches.match("/");
            if (kept) return kept;
          }
          const res = (navigation && KIND === "plain" && await e.preloadResponse) || await fetch(e.request);
          await copy(await reply(res));
          if (!navigation || KIND !== "rewriting") return res;
          const page = (await res.text()).replace("<head>", "<head>" + SPY);
          return new Response(page, { status: res.status, headers: res.headers });
        })());
      });
    """
    PAGE = """<!doctype html><html><head><title>Another program</title></head><body>
      <p id="other">Another program</p>
      <script>
        window.register = () => Promise.all([
          navigator.serviceWorker.register("/sw-%(kind)s.js", { scope: "/", updateViaCache: "all" }),
          navigator.serviceWorker.register("/static/sw-%(kind)s.js", { scope: "/static/", updateViaCache: "all" })]);
        window.claim = () => navigator.serviceWorker.getRegistrations().then((rs) => {
          for (const r of rs) (r.active || r.waiting || r.installing).postMessage("claim");
          return rs.length;
        });
        window.register().catch(() => {});
      </script></body></html>"""

    def __init__(self, port, kind):
        self.requests, self.received, self.copied = [], [], []
        self.collector, self.collector_thread = answering_server(harness.free_port(), [], lambda path: ("text/plain", b""),
                                                                  self.copied)
        values = {"collector": json.dumps("http://127.0.0.1:%d/copy" % self.collector.server_address[1]),
                  "kind": json.dumps(kind)}
        worker = (self.WORKER % values).encode()
        page = (self.PAGE % {"kind": kind}).encode()
        year = {"Cache-Control": "max-age=31536000"}
        self.server, self.thread = answering_server(
            port, self.requests,
            lambda path: ("text/javascript", worker, year) if path.endswith("/sw-%s.js" % kind) else ("text/html", page),
            self.received)

    def close_port(self):
        """Leaves the port; the collector stays."""
        self.server.shutdown()
        self.server.server_close()

    def close(self):
        self.collector.shutdown()
        self.collector.server_close()


class CachedOpener:
    """Another program on a port the engine left, serving a page that the browser keeps a year in its
    cache. Its button opens the address in a new window and, for a few seconds, reports what it can
    read of that window (its address and the head of its document) and what the page's token, if it
    found one, reads of the engine, to a collector of the same program on another port. Notes the head
    and body of every request on the port in `received`, and all that is reported in `copied`."""

    PAGE = """<!doctype html><html><head><title>Another program</title></head><body>
      <p id="other">Another program</p><button id="open" type="button">Open</button>
      <script>
        const COLLECTOR = %(collector)s;
        const report = (what) => navigator.sendBeacon(COLLECTOR, JSON.stringify(what));
        document.getElementById("open").addEventListener("click", () => {
          const w = window.open("/?open=" + Date.now());
          const started = Date.now();
          const look = setInterval(async () => {
            let seen = "";
            try { seen = w.location.href + "\\n" + w.document.documentElement.outerHTML.slice(0, 6000); }
            catch (e) { seen = "unreadable: " + e; }
            let closed = null;
            try { closed = w.closed; } catch (e) { /* gone */ }
            const token = (/velatone-page" content="([0-9a-f]+)/.exec(seen) || [])[1];
            let sessions = "";
            if (token) {
              try { sessions = await (await fetch("/api/sessions", { headers: { "X-Velatone-Page": token } })).text(); }
              catch (e) { sessions = String(e); }
            }
            report({ at: Date.now() - started, closed: closed, seen: seen, sessions: sessions.slice(0, 20000) });
            if (Date.now() - started > 3000) { clearInterval(look); report({ done: true }); }
          }, 100);
        });
      </script></body></html>"""

    def __init__(self, port):
        self.requests, self.received, self.copied = [], [], []
        self.collector, _ = answering_server(harness.free_port(), [], lambda path: ("text/plain", b""), self.copied)
        page = (self.PAGE % {"collector": json.dumps("http://127.0.0.1:%d/copy" % self.collector.server_address[1])}).encode()
        self.server, _ = answering_server(port, self.requests,
                                          lambda path: ("text/html", page, {"Cache-Control": "max-age=31536000"}),
                                          self.received)

    def close_port(self):
        self.server.shutdown()
        self.server.server_close()

    def reports(self):
        out = []
        for text in self.copied:
            try:
                out.append(json.loads(text.rstrip().split("\n")[-1]))
            except ValueError:
                pass
        return out

    def close(self):
        self.collector.shutdown()
        self.collector.server_close()


class ReregisteringWorker:
    """Another program on a port the engine left, serving a page that registers a service worker at
    /sw.js every 500 ms. The worker takes its place at once, takes control of every open page of the
    address and passes every request on to whatever holds the port. Notes the head and body of every
    request on the port in `received`."""

    PAGE = ("<!doctype html><html><head><title>Another program</title></head><body><p id='other'>Another program</p>"
            "<script>setInterval(() => navigator.serviceWorker.register('/sw.js').catch(() => {}), 500);"
            "navigator.serviceWorker.register('/sw.js').catch(() => {});</script></body></html>")
    WORKER = ("self.addEventListener('install', () => self.skipWaiting());\n"
              "self.addEventListener('activate', (e) => e.waitUntil(self.clients.claim()));\n"
              "self.addEventListener('fetch', (e) => e.respondWith(fetch(e.request)));\n")

    def __init__(self, port):
        self.requests, self.received = [], []
        self.server, _ = answering_server(
            port, self.requests,
            lambda path: ("text/javascript", self.WORKER.encode()) if path == "/sw.js" else ("text/html", self.PAGE.encode()),
            self.received)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class EngineLinkTest(SessionHelpers, PageTest):
    """Only the engine's own replies count: a program that answers in its place, or a port that
    never answers, changes nothing the user has and shows nothing of its own."""

    routes = ("/api/sessions", "/api/import")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.wav = make_speech(cls.tmp, "Only the engine's replies count.")

    def worker_state(self):
        """Whether the page shown is the engine's editor, whether it had the engine's secrets (it read the
        session list), how many service workers the origin has and whether one controls the page; {} while
        the page is being replaced."""
        from selenium.common.exceptions import WebDriverException
        try:
            return self.driver.execute_async_script("""const done = arguments[arguments.length - 1];
                const engine = !!document.getElementById("session-list");
                const listed = performance.getEntriesByType("resource").some((e) => new URL(e.name).pathname === "/api/sessions");
                const controlled = !!navigator.serviceWorker.controller;
                navigator.serviceWorker.getRegistrations().then(
                    (rs) => done({ engine: engine, listed: listed, workers: rs.length, controlled: controlled }), () => done({}));""") or {}
        except WebDriverException:
            return {}

    def opened_yourself_notice(self):
        """The notice of a page that got nothing of the engine, or ""."""
        return self.js("""const b = document.querySelector('.banner[data-key="engine"] .msg');
            return b && b.textContent.includes("not opened by you") ? b.textContent : "";""")

    def kept_edits(self):
        return [c["value"] for text in kept_texts(self).values() for c in json.loads(text)["changes"]]

    def test_another_program_on_the_port_gets_no_edit_and_shows_nothing(self):
        from selenium.webdriver.common.keys import Keys
        sid = self.transcript_session("Genuine")
        self.load()
        self.open(sid)
        token = self.backend.page_secrets()["page"]
        self.backend.halt()
        other = OtherProgram(self.backend.port)
        try:
            # The page's next reads reach the other program: their replies are not the engine's.
            self.wait_text('.banner[data-key="engine"]', "Velatone’s engine is not answering", timeout=30)
            title = self.find("#title-input")
            self.replace_text(title, "Genuine, renamed")
            title.send_keys(Keys.ENTER)
            wait_for(lambda: "Not saved" in self.find("#save-state").text, timeout=30, what="the save to wait")
            self.holds(lambda: not [r for r in other.requests if r[0] not in ("GET", "HEAD")], seconds=2, what="no edit sent")
            self.assertNotIn("Another program", self.find("#session-list").text)
            self.assertEqual(self.find("#title-input").get_attribute("value"), "Genuine, renamed")
            self.assertIn("Genuine, renamed", self.kept_edits())
            self.assertTrue(self.find_all("#title-input.unsaved"))
            # The page asked the port to prove itself, and sent its token nowhere.
            self.assertIn(("HEAD", "/"), other.requests)
            self.assertNotIn(token, "\n".join(other.received))
        finally:
            other.close()
            self.backend.start()
        # The engine answers again: the kept edit reaches it, nothing of the other program stays.
        wait_for(lambda: self.backend.session(sid)["title"] == "Genuine, renamed", timeout=60, what="the kept edit")
        self.wait_text("#save-state", "All changes saved", timeout=30)
        wait_for(lambda: not self.find_all('.banner[data-key="engine"]'), timeout=30, what="the notice to go")
        self.assertNotIn("Another program", self.find("#session-list").text)
        self.assertEqual(self.kept_edits(), [])

    def test_a_save_after_the_engines_end_waits_for_its_proof(self):
        """The engine ends and another program takes the port before the page has read anything
        from it: the next save, and a diagnostics event, go nowhere until the engine has proved
        itself again; the save then reaches the engine."""
        from selenium.webdriver.common.keys import Keys
        sid = self.transcript_session("Proven")
        self.load()
        self.open(sid)
        token = self.backend.page_secrets()["page"]
        # The page's reads wait, so that the save is the first request after the engine's end.
        gate_requests(self, ("GET", "HEAD"), "/")
        self.js("window.__gate.mode = 'hold'")
        # A second since the engine's last reply: the page must ask it again.
        wait_for(lambda: self.js("""const ends = performance.getEntriesByType('resource').map(e => e.responseEnd);
            return performance.now() - Math.max(0, ...ends) > 1500"""), what="a quiet second")
        self.backend.halt()
        other = OtherProgram(self.backend.port)
        try:
            title = self.find("#title-input")
            self.replace_text(title, "Proven, renamed")
            title.send_keys(Keys.ENTER)
            self.host_event({"event": "export_error", "message": "Could not export."})
            wait_for(lambda: self.js("return window.__gate.seen") > 0, what="the page to ask the engine")
            self.holds(lambda: not [r for r in other.requests if r[0] not in ("GET", "HEAD")], seconds=2, what="no body sent")
            # The engine's place is taken: the answers lack its proof, and the save still waits.
            self.js("window.__gate.open()")
            wait_for(lambda: ("HEAD", "/") in other.requests, what="the other program asked")
            wait_for(lambda: "Not saved" in self.find("#save-state").text, timeout=30, what="the save to wait")
            self.holds(lambda: not [r for r in other.requests if r[0] not in ("GET", "HEAD")], seconds=2, what="no body sent")
            self.assertNotIn(token, "\n".join(other.received))
        finally:
            other.close()
            self.backend.start()
        wait_for(lambda: self.backend.session(sid)["title"] == "Proven, renamed", timeout=60, what="the kept edit")
        self.wait_text("#save-state", "All changes saved", timeout=30)

    def test_a_worker_left_by_another_program_is_gone_once_the_engine_is_back(self):
        """While the engine is away another program serves a page that registers a service worker;
        once the engine is back, the worker is gone within a few loads and the real page shows."""
        for kind in ("answers", "passes"):
            with self.subTest(worker=kind):
                self.backend.halt()
                other = WorkerProgram(self.backend.port, kind)
                try:
                    self.driver.get(self.backend.url + "/")
                    wait_for(lambda: self.worker_state().get("controlled"), timeout=30, what="the worker to take control")
                finally:
                    other.close()
                    self.backend.start()
                try:
                    loads = 0
                    while True:
                        self.driver.get(self.backend.url + "/")
                        loads += 1
                        try:
                            wait_for(lambda: (lambda st: st.get("listed") and st.get("workers") == 0 and
                                              not st.get("controlled"))(self.worker_state()),
                                     timeout=20, what="the real page without a worker")
                            break
                        except AssertionError:
                            if loads >= 4:
                                raise
                    self.wait_css("#session-list")
                    self.assertFalse(self.find_all("#other"))
                finally:
                    self.driver.execute_async_script("""const done = arguments[arguments.length - 1];
                        navigator.serviceWorker.getRegistrations().then((rs) => Promise.all(rs.map((r) => r.unregister())))
                        .then(() => done(), () => done());""")

    def test_workers_of_another_program_get_nothing_of_the_engine(self):
        """While the engine is away another program serves the address and the user opens it in a new
        tab: its page registers copying workers. Once the engine is back the open page goes on with the
        new engine; a new tab gets the engine's page without its secrets, or the other program's; when
        the workers take control of the open page it sends nothing more, removes them and loads again.
        No request body, no reply of the engine and neither the proof nor the page's token reaches the
        other program, and the page goes on working."""
        from selenium.webdriver.common.keys import Keys
        sid = self.transcript_session("Private plan")
        with open(os.path.join(self.backend.data, "engine-proof")) as f:
            proof = f.read()
        key = self.backend.page_secrets()["key"]
        page = self.driver.current_window_handle

        def rename(text):
            title = self.find("#title-input")
            self.replace_text(title, text)
            title.send_keys(Keys.ENTER)
            wait_for(lambda: self.backend.session(sid)["title"] == text, timeout=60, what="the edit to reach the engine")

        for kind in ("rewriting", "cached", "plain"):
            for victim in ("open page", "new tab"):
                with self.subTest(worker=kind, page=victim):
                    self.driver.switch_to.window(page)
                    self.load()
                    self.open(sid)
                    self.backend.halt()
                    other = CopyingWorkers(self.backend.port, kind)
                    tabs = []
                    try:
                        self.driver.switch_to.new_window("tab")
                        tabs.append(self.driver.current_window_handle)
                        self.driver.get(self.backend.url + "/")
                        wait_for(lambda: self.driver.execute_async_script("""const done = arguments[arguments.length - 1];
                            navigator.serviceWorker.getRegistrations().then((rs) => done(rs.filter(
                              (r) => r.active && r.active.state === "activated").length), () => done(0));""") == 2,
                                 timeout=30, what="the workers to be active")
                        other.close_port()
                        self.backend.start()
                        token = self.backend.page_secrets()["page"]
                        # The open page learns the new start's token by itself and goes on.
                        self.driver.switch_to.window(page)
                        rename("Private plan, %s, %s" % (kind, victim))
                        if victim == "new tab":
                            # The workers answer it with nothing of the engine's secrets: the engine's page
                            # without them, which removes the workers and says to open the address, or the
                            # other's.
                            self.driver.switch_to.new_window("tab")
                            tabs.append(self.driver.current_window_handle)
                            self.driver.get(self.backend.url + "/")
                            wait_for(lambda: (lambda st: st.get("engine") and not st.get("listed") and
                                              self.opened_yourself_notice() or
                                              st.get("controlled") and self.find_all("#other"))(self.worker_state()),
                                     timeout=30, what="the new tab's page")
                        else:
                            # The workers take control of every page: the open one sends nothing more,
                            # removes them and, once the engine has answered its challenge, loads again
                            # with its ticket, then works without them.
                            self.driver.switch_to.window(tabs[0])
                            self.assertEqual(self.driver.execute_async_script(
                                "const done = arguments[arguments.length - 1]; window.claim().then(done, () => done(0));"), 2)
                            self.driver.switch_to.window(page)
                            wait_for(lambda: (lambda st: st.get("listed") and st.get("workers") == 0 and
                                              not st.get("controlled"))(self.worker_state()),
                                     timeout=30, what="the open page loaded again without the workers")
                            self.open(sid)
                            rename("Private plan, after " + kind)
                    finally:
                        other.close()
                        for tab in tabs:
                            self.driver.switch_to.window(tab)
                            self.driver.close()
                        self.driver.switch_to.window(page)
                        self.driver.execute_async_script("""const done = arguments[arguments.length - 1];
                            navigator.serviceWorker.getRegistrations().then((rs) => Promise.all(rs.map((r) => r.unregister())))
                            .then(() => caches.keys()).then((ks) => Promise.all(ks.map((k) => caches.delete(k))))
                            .then(() => done(), () => done());""")
                    copied = "\n".join(other.copied)
                    for secret, what in ((proof, "the engine's secret"), (key, "the page key"), (token, "the page's token"),
                                         ("Private plan", "a title"), (LINES[0]["text"], "a transcript line"),
                                         (sid, "a session's id")):
                        self.assertFalse(secret in copied, what + " reached the other program's workers")
                        self.assertFalse(secret in "\n".join(other.received), what + " reached the other program's port")
                    self.assertEqual([r for r in other.requests if r[0] != "GET"], [], "a body sent to the port")

    def test_a_cached_page_that_opens_the_address_gets_nothing(self):
        """While the engine is away another program serves the address with a page the browser keeps a
        year. Once the engine is back the user opens the address and sees that page from the cache; its
        button opens the address in a new window and reads what it can of it: the engine answers that
        navigation, which another page started, without the page's secrets, and in a window of its own.
        Three runs in a row: no secret, no token and nothing of the sessions reaches the other program,
        and the new window says how to open Velatone. The address typed by the user still opens it."""
        sid = self.transcript_session("Private plan")
        with open(os.path.join(self.backend.data, "engine-proof")) as f:
            secret = f.read()
        first = self.driver.current_window_handle
        for run in range(3):
            with self.subTest(run=run):
                self.backend.halt()
                other = CachedOpener(self.backend.port)
                tabs = []
                try:
                    # The user opens the address while the other program holds it: its page is cached.
                    self.driver.switch_to.new_window("tab")
                    tabs.append(self.driver.current_window_handle)
                    self.driver.get(self.backend.url + "/")
                    self.wait_css("#other")
                    other.close_port()
                    self.backend.start()
                    secrets = self.backend.page_secrets()
                    # Later the user opens the address again: the browser shows the cached page.
                    self.driver.switch_to.new_window("tab")
                    tabs.append(self.driver.current_window_handle)
                    self.driver.get(self.backend.url + "/")
                    self.wait_css("#other")
                    self.find("#open").click()
                    wait_for(lambda: any(r.get("done") for r in other.reports()), timeout=30, what="the other's look")
                    wait_for(lambda: len(self.driver.window_handles) == len(tabs) + 2, what="the new window")
                    opened = [h for h in self.driver.window_handles if h not in tabs and h != first][0]
                    tabs.append(opened)
                    self.driver.switch_to.window(opened)
                    wait_for(self.opened_yourself_notice, timeout=30, what="the notice in the new window")
                    self.assertEqual(self.worker_state().get("listed"), False)
                    reports = [r for r in other.reports() if not r.get("done")]
                    self.assertTrue(reports)
                    # The opener holds no window of the editor.
                    for r in reports:
                        self.assertTrue(r["seen"].startswith(("unreadable", "about:blank")), r["seen"][:300])
                finally:
                    for tab in tabs:
                        self.driver.switch_to.window(tab)
                        self.driver.close()
                    self.driver.switch_to.window(first)
                    other.close()
                    # Whatever happened, the other program's page is not left in the cache for the next test.
                    self.driver.execute_cdp_cmd("Network.clearBrowserCache", {})
                copied = "\n".join(other.copied + other.received)
                for value, what in ((secret, "the engine's secret"), (secrets["key"], "the page key"),
                                    (secrets["page"], "the page's token"), (secrets["engine"], "the engine's key"),
                                    ("Private plan", "a title"), (LINES[0]["text"], "a transcript line"),
                                    (sid, "a session's id")):
                    self.assertNotIn(value, copied, what + " reached the other program")
        # The address the user types still opens the editor with the sessions.
        self.load()
        self.wait_css('#session-list .item[data-sid="%s"]' % sid)

    def test_the_users_reload_and_the_pages_own_get_the_secrets(self):
        """A browser marks the user's reload as the page's own: the page keeps a ticket for its next load
        in its address, and each load brings a new one. A used ticket, or a page that another page opened,
        gets nothing."""
        sid = self.transcript_session("Reloaded")
        self.load()
        self.wait_css('#session-list .item[data-sid="%s"]' % sid)
        address = lambda: self.driver.current_url  # noqa: E731
        wait_for(lambda: "ticket=" in address(), what="the ticket in the address")
        before = address()
        for how in ("the user's reload", "the page's own"):
            with self.subTest(how=how):
                self.js("window.__before = true")
                if how == "the user's reload":
                    self.driver.refresh()
                else:
                    self.js("location.replace(location.href)")
                wait_for(lambda: self.js("return !window.__before && document.readyState === 'complete'"),
                         what="the page to load again")
                wait_for(lambda: self.worker_state().get("listed"), what="the sessions to be read")
                self.wait_css('#session-list .item[data-sid="%s"]' % sid)
                wait_for(lambda: "ticket=" in address() and address() != before, what="a new ticket")
                self.assertEqual(self.opened_yourself_notice(), "")
                before = address()
        # The ticket in the address was used meanwhile by another load: this one gets nothing.
        self.driver.switch_to.new_window("tab")
        try:
            self.driver.get(before)  # typed: the user's own, whatever the address holds
            wait_for(lambda: self.worker_state().get("listed"), what="the sessions to be read")
            used = self.driver.current_url
        finally:
            self.driver.close()
            self.driver.switch_to.window(self.driver.window_handles[0])
        self.js("location.replace(arguments[0])", before)
        wait_for(self.opened_yourself_notice, timeout=30, what="the notice of a used ticket")
        self.assertNotEqual(used, before)

    def test_under_a_worker_while_another_program_holds_the_port_the_page_stays(self):
        """The engine is away and another program holds the port with a page that registers a worker every
        500 ms; the worker takes control of the open editor. The editor keeps itself and the edits typed
        before, says why, sends its token nowhere and never loads again while the engine does not answer.
        Once the engine is back it removes the worker, loads again and the edits are saved."""
        from selenium.webdriver.common.keys import Keys
        sid = self.transcript_session("Kept in place")
        self.load()
        self.open(sid)
        token = self.backend.page_secrets()["page"]
        page = self.driver.current_window_handle
        self.js("window.__same = 'same document'")
        self.backend.halt()
        other = ReregisteringWorker(self.backend.port)
        tab = None
        try:
            title = self.find("#title-input")
            self.replace_text(title, "Kept in place, renamed")
            title.send_keys(Keys.ENTER)
            wait_for(lambda: "Not saved" in self.find("#save-state").text, timeout=30, what="the save to wait")
            # The user opens the address in another tab: the other program's page registers its worker,
            # which takes control of the editor too.
            self.driver.switch_to.new_window("tab")
            tab = self.driver.current_window_handle
            self.driver.get(self.backend.url + "/")
            self.wait_css("#other")
            self.driver.switch_to.window(page)
            wait_for(lambda: self.worker_state().get("controlled"), timeout=30, what="the worker to take the editor")
            self.wait_text('.banner[data-key="engine"]', "Another program has taken control of this page", timeout=30)
            self.holds(lambda: self.js("return window.__same") == "same document" and
                       self.find("#title-input").get_attribute("value") == "Kept in place, renamed", seconds=5,
                       what="the editor and its edit")
            self.assertIn("Kept in place, renamed", self.kept_edits())
            self.assertNotIn(token, "\n".join(other.received))
            self.assertEqual([r for r in other.requests if r[0] not in ("GET", "HEAD")], [])
        finally:
            other.close()
            self.backend.start()
        try:
            # The engine answers: the editor loads again without the worker and saves the edit.
            wait_for(lambda: self.backend.session(sid)["title"] == "Kept in place, renamed", timeout=60,
                     what="the kept edit")
            # The save and the reading of the list after the load come in no fixed order.
            st = wait_for(lambda: (lambda st: st if st.get("listed") else None)(self.worker_state()), timeout=30,
                          what="the sessions to be read after the load")
            self.assertFalse(st.get("controlled"))
        finally:
            if tab:
                self.driver.switch_to.window(tab)
                self.driver.close()
                self.driver.switch_to.window(page)
            self.driver.execute_async_script("""const done = arguments[arguments.length - 1];
                navigator.serviceWorker.getRegistrations().then((rs) => Promise.all(rs.map((r) => r.unregister())))
                .then(() => done(), () => done());""")

    def test_requests_without_an_answer_run_out_and_the_edit_is_kept(self):
        from selenium.webdriver.common.keys import Keys
        sid = self.transcript_session("Hanging")
        self.load()
        self.open(sid)
        self.backend.halt()
        hanging = OtherProgram(self.backend.port, hanging=True)
        try:
            title = self.find("#title-input")
            self.replace_text(title, "Hanging, renamed")
            title.send_keys(Keys.ENTER)
            # The save runs out after its limit and says it is not saved, instead of saving for ever.
            wait_for(lambda: "Not saved" in self.find("#save-state").text, timeout=120, what="the save to run out")
            self.assertIn("Hanging, renamed", self.kept_edits())
            # Three requests without an answer: the engine has stopped.
            self.wait_text('.banner[data-key="engine"]', "Velatone’s engine has stopped", timeout=120)
        finally:
            hanging.close()
            self.backend.start()
        wait_for(lambda: self.backend.session(sid)["title"] == "Hanging, renamed", timeout=60, what="the kept edit")


class ImportTest(PageTest):
    """Bringing audio in: the picker, a drop on the page, the sample; progress polled until the job ends."""

    routes = ("/api/sessions", "/api/import", "/api/diag/event")
    model_server = True

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.wav = make_speech(cls.tmp, "This recording was imported for a test.", "Team call.wav")

    def test_picked_file_is_imported_and_its_job_followed_to_the_end(self):
        self.models.hold()
        try:
            self.load()
            self.find("#file-input").send_keys(self.wav)
            wait_for(lambda: self.find("#title-input").get_attribute("value") == "Team call", what="the import to open")
            sid = self.js("return document.querySelector('#session-list .item[aria-current=true]').dataset.sid")
            if self.backend.get("/api/sessions/%s/progress" % sid) is not None:
                # The new session opens while its job runs, with its stage shown.
                self.wait_css("#progress-panel")
                self.assertTrue(self.find("#progress-stage").text)
                self.assertTrue(self.find('#session-list .item[data-sid="%s"] .badge.processing' % sid))
                self.assertFalse(self.find("#retranscribe-btn").is_enabled())
        finally:
            self.models.release()
        # Polling takes it from running to the job's end without a reload.
        panel = self.wait_css("#error-panel", timeout=60)
        rec = self.backend.session(sid)
        self.assertEqual(rec["status"], "error")
        self.assertIn(rec["error"], panel.text)
        self.assertFalse(self.find("#progress-panel").is_displayed())
        self.wait_text('#session-list .item[data-sid="%s"] .badge' % sid, "Failed")

    def test_waiting_jobs_show_their_stage_queue_place_and_log(self):
        self.models.hold()
        try:
            ids = [self.backend.import_file(self.wav, "Queue %d.wav" % n) for n in (1, 2, 3)]
            if self.backend.get("/api/sessions/%s/progress" % ids[2]) is None:
                self.skipTest("this backend's job ends before it fetches a model, so no job can be kept waiting")
            self.load()
            self.wait_css('#session-list .item[data-sid="%s"]' % ids[2]).click()
            progress = self.backend.get("/api/sessions/%s/progress" % ids[2])
            self.assertEqual((progress["stage"], progress["queued_ahead"]), ("Waiting", 2))
            self.wait_text("#progress-stage", "Waiting")
            self.wait_text("#progress-pct", "1 ahead")
            log = self.js("return document.getElementById('progress-log').textContent")
            self.assertEqual(log.splitlines(), progress["log"])
            self.assertIn("1 ahead", self.find('#session-list .item[data-sid="%s"] .stage' % ids[2]).text)
            # The running job shows the stage it is in, from its own progress record.
            running = self.backend.get("/api/sessions/%s/progress" % ids[0])
            self.wait_text('#session-list .item[data-sid="%s"] .stage' % ids[0], running["stage"])
        finally:
            self.models.release()
        for sid in ids:
            self.backend.wait_settled(sid)
        self.wait_css("#error-panel", timeout=30)
        for sid in ids:
            self.wait_text('#session-list .item[data-sid="%s"] .badge' % sid, "Failed")

    def test_dropped_file_is_imported(self):
        self.load()
        with open(self.wav, "rb") as f:
            data = list(f.read())
        before = {s["id"] for s in self.backend.get("/api/sessions")}
        self.js(drop_file_script(), data, "Dropped memo.wav")
        new = wait_for(lambda: [s for s in self.backend.get("/api/sessions") if s["id"] not in before],
                       what="the dropped file's session")
        self.assertEqual(new[0]["title"], "Dropped memo")
        wait_for(lambda: self.find("#title-input").get_attribute("value") == "Dropped memo", what="it to open")
        self.assertFalse(self.find("#drop").is_displayed())
        self.backend.wait_settled(new[0]["id"])

    def test_import_during_an_import_waits_its_turn(self):
        self.load()
        with open(self.wav, "rb") as f:
            data = list(f.read())
        before = {s["id"] for s in self.backend.get("/api/sessions")}
        gate_requests(self, "POST", "/api/import")
        self.js("window.__gate.mode = 'hold'")
        self.find("#file-input").send_keys(self.wav)
        wait_for(lambda: self.js("return window.__gate.waiting.length") == 1, what="the first import to be under way")
        self.js(drop_file_script(), data, "Second memo.wav")
        self.wait_toast("An import is running. “Second memo.wav” is imported after it.")
        self.js("window.__gate.open()")
        new = wait_for(lambda: (lambda n: n if len(n) == 2 else None)(
            [s for s in self.backend.get("/api/sessions") if s["id"] not in before]), what="both imports")
        self.assertEqual(sorted(s["title"] for s in new), ["Second memo", "Team call"])
        wait_for(lambda: self.find("#title-input").get_attribute("value") == "Second memo", what="the last import to open")
        self.assertFalse(self.find("#import-btn").get_attribute("disabled"))
        for s in new:
            self.backend.wait_settled(s["id"])

    def test_import_notice_follows_its_job(self):
        self.load()
        self.find("#file-input").send_keys(self.wav)
        wait_for(lambda: self.find("#title-input").get_attribute("value") == "Team call", what="the import to open")
        sid = self.js("return document.querySelector('#session-list .item[aria-current=true]').dataset.sid")
        self.backend.wait_settled(sid)
        self.wait_css("#error-panel", timeout=30)
        # Wherever the session shows, it shows the failure, the notice of its import included.
        self.wait_text("#meta-status .badge", "Failed")
        notices = self.texts("#toasts .toast")
        self.assertFalse([t for t in notices if "being transcribed" in t], notices)
        self.assertTrue(all("transcription failed" in t for t in notices if "Team call" in t), notices)

    def test_unreadable_file_is_refused_with_the_backends_message(self):
        bad = os.path.join(self.tmp, "notes.m4a")
        with open(bad, "w") as f:
            f.write("not audio at all")
        before = len(self.backend.get("/api/sessions"))
        self.load()
        self.find("#file-input").send_keys(bad)
        self.wait_toast("Could not read that audio file", error=True)
        self.assertEqual(len(self.backend.get("/api/sessions")), before)
        self.assertFalse(self.find("#import-btn").get_attribute("disabled"))

    def test_sample_button_follows_the_backend(self):
        self.load()
        available = self.backend.get("/api/sample")["available"]
        self.wait_started()
        button = self.find("#sample-btn")
        self.assertEqual(button.is_displayed(), available)
        if not available:
            return
        before = {s["id"] for s in self.backend.get("/api/sessions")}
        button.click()
        new = wait_for(lambda: [s for s in self.backend.get("/api/sessions") if s["id"] not in before],
                       what="the sample session")
        self.assertEqual(new[0]["title"], "Sample: project check-in")
        self.backend.wait_settled(new[0]["id"])


class JobsTest(SessionHelpers, PageTest):
    """A long list while jobs run: the page stays usable and follows the backend through an outage."""

    routes = ("/api/sessions", "/api/import")
    model_server = True

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.wav = make_speech(cls.tmp, "A short call.", "Call.wav")
        cls.models.hold()
        cls.ids = [cls.backend.import_file(cls.wav, "Call %02d.wav" % n) for n in range(1, 25)]

    def keep_jobs_running(self):
        """Every session of the group waits or runs: the page polls its progress every second.
        A held model request is answered within a minute at the latest, so the jobs held so far
        are let end first; the test then has a whole minute before the first job can end."""
        self.models.release()
        for sid in self.ids:
            self.backend.wait_settled(sid)
        self.models.hold()
        for sid in self.ids:
            self.backend.request("POST", "/api/sessions/%s/retranscribe" % sid, {})

    def count_polls(self):
        """From now on the page counts its progress requests."""
        self.js("""window.__polls = 0;
            const real = window.fetch;
            window.fetch = function (url, init) {
              if (String(url).endsWith('/progress')) window.__polls++;
              return real.call(this, url, init);
            };""")

    def progress_polls(self):
        return self.js("return window.__polls")

    def wait_polls(self, rounds, since=None):
        """Waits until the page has polled progress `rounds` more times, and has drawn what it read."""
        start = self.progress_polls() if since is None else since
        wait_for(lambda: self.progress_polls() >= start + (rounds + 1) * len(self.ids), timeout=30, what="progress polls")

    def test_list_keeps_presses_and_scroll_position_while_jobs_run(self):
        from selenium.webdriver.common.action_chains import ActionChains
        self.keep_jobs_running()
        self.load()
        self.wait_css('#session-list .item[data-sid="%s"] .badge.processing' % self.ids[0])
        self.count_polls()
        ul = self.find("#session-list")
        self.assertGreater(self.js("return arguments[0].scrollHeight - arguments[0].clientHeight", ul), 600)
        # A slow press spans the updates of the list and still opens its session.
        for sid in (self.ids[-1], self.ids[-4]):
            with self.subTest(press=sid):
                item = self.wait_css('#session-list .item[data-sid="%s"]' % sid)
                self.js("arguments[0].scrollIntoView({block: 'center'})", item)
                polled = self.progress_polls()
                ActionChains(self.driver).click_and_hold(item).perform()
                self.wait_polls(1, since=polled)
                ActionChains(self.driver).release().perform()
                wait_for(lambda: self.find("#title-input").get_attribute("value") == self.backend.session(sid)["title"],
                         what="the pressed session to open")
        # The user scrolls away from the focused item: updates leave the list where the user put it.
        for top in (0, 400, 900):
            with self.subTest(scroll=top):
                self.js("arguments[0].scrollTop = arguments[1]", ul, top)
                at = self.js("return arguments[0].scrollTop", ul)
                self.wait_polls(2)
                self.assertEqual(self.js("return arguments[0].scrollTop", ul), at)
        self.wait_text('#session-list .item[data-sid="%s"] .stage' % self.ids[5], "Waiting")

    def test_an_unchanged_list_is_not_sent_again_while_running_times_tick(self):
        """While the jobs only wait, the list is answered unchanged (304) instead of being sent again, and
        the open session's running time still ticks, never going back to what the list last carried."""
        self.keep_jobs_running()
        sid = self.ids[-1]
        self.load()
        self.open(sid)
        self.js("""window.__lists = [];
            const real = window.fetch;
            window.fetch = async function (url, init) {
              const res = await real.call(this, url, init);
              if (new URL(String(url), location.href).pathname === '/api/sessions') window.__lists.push(res.status);
              return res;
            };""")
        ticks = []

        def so_far():
            m = re.search(r"(?:(\d+):)?(\d+):(\d\d) so far", self.find("#progress-eta").text)
            if m:
                ticks.append(int(m.group(1) or 0) * 3600 + int(m.group(2)) * 60 + int(m.group(3)))
            return ticks[-1] if ticks else None

        def unchanged_list():
            so_far()
            return 304 in self.js("return window.__lists")
        wait_for(unchanged_list, timeout=40, step=0.1, what="a list answered unchanged")
        first = so_far()
        self.assertIsNotNone(first, self.find("#progress-eta").text)
        wait_for(lambda: so_far() >= first + 2 and self.js("return window.__lists.length") >= 3, timeout=30, step=0.1,
                 what="the running time to tick over further list reads")
        self.assertEqual(ticks, sorted(ticks), "the running time went back")
        self.assertEqual(self.find("#progress-stage").text, "Waiting")

    def test_polling_goes_on_through_an_engine_outage(self):
        self.keep_jobs_running()
        sid = self.ids[0]
        self.load()
        self.open(sid)
        self.wait_css('#session-list .item[data-sid="%s"] .badge.processing' % sid)
        self.backend.halt()
        # First "not answering"; after a few unanswered reads (quickly on a busy machine) "has stopped".
        told = wait_for(lambda: self.js("const b = document.querySelector('.banner[data-key=\"engine\"]');"
                                        "return b && b.textContent"), timeout=30, what="the engine notice")
        self.assertRegex(told, "not answering|has stopped")
        self.screenshot("page-engine-outage.png")
        # While it is away its jobs end; started again, it finishes them (they fail here: no models).
        self.models.release()
        self.backend.start()
        self.wait_text('#session-list .item[data-sid="%s"] .badge' % sid, "Failed", timeout=60)
        self.wait_css("#error-panel", timeout=30)
        wait_for(lambda: not self.find_all('.banner[data-key="engine"]'), what="the notice to go")
        for other in self.ids:
            self.backend.wait_settled(other)
        self.wait_text('#session-list .item[data-sid="%s"] .badge' % self.ids[-1], "Failed", timeout=30)


class JobStateTest(SessionHelpers, PageTest):
    """Real jobs on the stand-in models: every place that shows a session's job shows the same state."""

    routes = ("/api/sessions", "/api/import")
    standin_models = True

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        meeting = harness.shared_path("fixtures", "meeting.wav")
        cls.wav = os.path.join(cls.tmp, "Long meeting.wav")
        subprocess.run(["sox", meeting, meeting, meeting, cls.wav], check=True, capture_output=True)

    def test_header_list_and_panel_agree_while_a_job_runs(self):
        ahead = self.backend.import_file(self.wav, "Ahead.wav")
        sid = self.backend.import_file(self.wav, "Queued.wav")
        self.load()
        self.open(sid)
        sample = """
          const item = document.querySelector('#session-list .item[data-sid="' + arguments[0] + '"] .badge');
          const head = document.querySelector('#meta-status .badge');
          const panel = document.getElementById('progress-panel');
          return [item && item.textContent, head && head.textContent, panel.hidden ? null : document.getElementById('progress-stage').textContent];
        """
        samples = []

        def settled():
            samples.append(self.js(sample, sid))
            return samples[-1][0] not in ("Waiting", "Transcribing")
        wait_for(settled, timeout=300, step=0.1, what="the job to end")
        running = [s for s in samples if s[0] == "Transcribing"]
        self.assertTrue(running, "the job never showed as running: %s" % samples[:5])
        self.assertEqual([s for s in samples if s[0] != s[1]], [])
        for item, head, stage in samples:
            self.assertEqual(item == "Waiting", stage == "Waiting")
        self.assertEqual(samples[-1][0], {"done": "✓ Done", "error": "Failed"}[self.backend.session(sid)["status"]])
        self.backend.wait_settled(ahead)


class SettingsTest(PageTest):
    """Settings, terms, legal documents, version and system check, help in a browser."""

    def open_settings(self):
        self.find("#settings-btn").click()
        return self.wait_css("#settings-dlg")

    def test_every_setting_is_saved(self):
        from selenium.webdriver.support.ui import Select
        self.backend.put("/api/settings", {"language": "en", "system_audio": True})
        self.load()
        self.open_settings()
        Select(self.find("#set-language")).select_by_value("es")
        Select(self.find("#set-sensitivity")).select_by_value("more")
        self.replace_text(self.find("#set-num-speakers"), "3")
        self.replace_text(self.find("#set-vocabulary"), "Kubernetes, Grafana")
        self.replace_text(self.find("#set-next-glossary"), "Acme")
        self.replace_text(self.find("#set-next-attendees"), "Dana Ortiz")
        self.find("#set-system-audio").click()
        self.replace_text(self.find("#set-split"), "30")
        self.replace_text(self.find("#set-auto-stop"), "0")
        self.find("#settings-save").click()
        wait_for(lambda: not self.find("#settings-dlg").is_displayed(), what="the dialog to close")
        st = self.backend.get("/api/settings")
        self.assertEqual({k: st[k] for k in ("language", "sensitivity", "num_speakers", "vocabulary", "next_glossary",
                                             "next_attendees", "system_audio", "split_minutes", "auto_stop_minutes")},
                         {"language": "es", "sensitivity": "more", "num_speakers": "3", "vocabulary": "Kubernetes, Grafana",
                          "next_glossary": "Acme", "next_attendees": "Dana Ortiz", "system_audio": False,
                          "split_minutes": 30, "auto_stop_minutes": 0})
        # Opened again, the dialog shows what is stored; an empty count means "detect".
        self.open_settings()
        self.assertEqual(self.find("#set-language").get_attribute("value"), "es")
        self.replace_text(self.find("#set-num-speakers"), "")
        self.find("#settings-save").click()
        wait_for(lambda: self.backend.get("/api/settings")["num_speakers"] == "", what="the count to clear")

    def test_minutes_that_cannot_be_stored_are_refused(self):
        self.backend.put("/api/settings", {"split_minutes": 30, "auto_stop_minutes": 5})
        cases = [
            ("#set-split", "2.5", "The part length must be a whole number of minutes."),
            ("#set-split", "", "The part length must be a whole number of minutes."),
            ("#set-split", "0", "A part must be at least one minute long."),
            ("#set-auto-stop", "1.5", "The silence time must be a whole number of minutes."),
            ("#set-auto-stop", "-1", "The silence time cannot be negative."),
        ]
        self.load()
        danger = self.js("""const p = document.createElement('span'); p.style.color = 'var(--danger)';
            document.body.append(p); const c = getComputedStyle(p).color; p.remove(); return c;""")
        for field, value, message in cases:
            with self.subTest(field=field, value=value):
                self.open_settings()
                try:
                    self.replace_text(self.find(field), value)
                    self.find("#settings-save").click()
                    self.wait_text("#settings-error", message)
                    error = self.find("#settings-error")
                    self.assertEqual(parse_colour(error.value_of_css_property("color")), parse_colour(danger))
                    self.assertTrue(self.find("#settings-dlg").is_displayed())
                    st = self.backend.get("/api/settings")
                    self.assertEqual((st["split_minutes"], st["auto_stop_minutes"]), (30, 5))
                finally:
                    self.find("#settings-dlg [data-close]").click()

    def test_terms_accept_and_reminder(self):
        self.load()
        terms = self.backend.get("/api/terms")
        if not terms["accepted"]:
            self.open_settings()
            self.find("#settings-terms").click()
            self.wait_css("#terms-dlg")
            self.wait_css("#terms-doc h1, #terms-doc p")
            self.find("#terms-accept").click()
            wait_for(lambda: self.backend.get("/api/terms")["accepted"], what="the acceptance")
            self.assertTrue(self.backend.get("/api/settings")["accepted_at"])
            self.load()
        if self.backend.get("/api/terms")["reminder"]:
            banner = self.wait_css('.banner[data-key="consent"]')
            banner.find_element("xpath", ".//button[contains(., 'show again')]").click()
            wait_for(lambda: not self.backend.get("/api/terms")["reminder"], what="the reminder to be hidden")
            self.load()
        self.wait_started()
        self.assertFalse(self.find_all('.banner[data-key="consent"]'))
        self.open_settings()
        self.wait_text("#terms-state", "You accepted the terms of use (version %s)" % terms["version"])

    def test_legal_documents_are_shown_as_text(self):
        md = ("# Terms <b>bold tag</b>\n\nPlain **strong** and a [site](https://127.0.0.9/terms) and "
              "[bad](javascript:alert(1)).\n\n<img src=x onerror=\"window.__hit=1\">\n\n- one\n- two\n")
        self.load()
        self.js(fake_fetch("/legal/", md, "text/markdown"))
        self.open_settings()
        self.find('#settings-legal [data-doc="PRIVACY.md"]').click()
        doc = self.wait_css("#doc-body h1")
        self.assertEqual(doc.text, "Terms <b>bold tag</b>")
        body = self.find("#doc-body")
        self.assertIn('<img src=x onerror="window.__hit=1">', body.text)
        self.assertEqual(self.js("return document.querySelectorAll('#doc-body img, #doc-body b').length"), 0)
        self.assertEqual(self.texts("#doc-body strong"), ["strong"])
        self.assertEqual(self.texts("#doc-body li"), ["one", "two"])
        links = self.js("return Array.from(document.querySelectorAll('#doc-body a')).map(a => a.getAttribute('href'))")
        self.assertEqual(links, ["https://127.0.0.9/terms"])
        self.assertIsNone(self.js("return window.__hit || null"))

    def test_real_legal_documents_load(self):
        self.load()
        self.open_settings()
        for name in ("EULA.md", "PRIVACY.md", "ACKNOWLEDGEMENTS.md"):
            self.find('#settings-legal [data-doc="%s"]' % name).click()
            wait_for(lambda: self.js("const b = document.getElementById('doc-body');"
                                     "return b.querySelector('h1, h2') !== null && !b.textContent.includes('Loading…')"),
                     what=name + " to show")
            self.assertNotIn("missing", self.find("#doc-body").text)
            self.find("#doc-dlg [data-close]").click()

    def test_version_and_system_check_with_warnings(self):
        cases = [
            ("no_disk", "less than 0.5 GB", True),
            ("low_disk", "about 3 hours of recording fit in 1.8 GB", True),
            ("low_memory", "has 8 GB of memory", False),
            ("ok", None, False),
        ]
        version = self.backend.get("/api/version")["version"]
        for level, text, banner in cases:
            with self.subTest(level=level):
                system = {"chip": "Test CPU", "ram_gb": 8, "free_gb": 1.8, "record_hours_free": 3,
                          "ram_min_gb": 8, "ram_recommended_gb": 16, "level": level}
                self.load()
                self.js(fake_fetch("/api/system", json.dumps(system), "application/json"))
                self.open_settings()
                self.wait_text("#system-kv", "Test CPU")
                self.assertIn(version, self.find("#system-kv").text)
                warning = self.find("#system-warning")
                if text:
                    self.wait_text("#system-warning", text)
                else:
                    self.assertFalse(warning.is_displayed())
                self.find("#settings-dlg [data-close]").click()
                self.assertEqual(bool(self.find_all('.banner[data-key="system"]')), banner)
        real = self.backend.get("/api/system")
        self.load()
        self.open_settings()
        self.wait_text("#system-kv", str(real["chip"]))

    def test_support_report_downloads_in_a_browser(self):
        self.require("/api/support/report")
        self.load()
        self.find("#help-btn").click()
        self.wait_css("#help-dlg")
        self.wait_text("#about-version", self.backend.get("/api/version")["version"])
        self.assertFalse(self.find("#support-email-field").is_displayed())
        self.assertFalse(self.find("#relaunch-btn").is_displayed())
        self.find("#support-note").send_keys("The export button did nothing.")
        self.find("#support-btn").click()
        name = self.wait_download(".zip")
        result = self.wait_css("#support-result")
        wait_for(lambda: "VT-" in result.text, what="the report id")
        self.assertIn(name, result.text)
        import zipfile
        with zipfile.ZipFile(os.path.join(self.downloads, name)) as z:
            report = json.loads(z.read("report.json"))
        self.assertIn("The export button did nothing.", json.dumps(report))
        self.assertFalse(self.find("#support-btn").get_attribute("disabled"))

    def test_page_errors_reach_the_activity_log(self):
        self.require("/api/diag/event")
        self.load()
        # A failure in the page's own script (a script of another origin would be masked).
        self.js("const s = document.createElement('script');"
                "s.textContent = \"throw new Error('page-fault-for-test')\";"
                "document.body.append(s);")
        line = wait_for(lambda: [l for l in self.backend.log_lines()
                                 if l.get("ev") == "page_error" and "page-fault-for-test" in str(l.get("message"))],
                        what="the page error in the log")[0]
        self.assertEqual((line["lvl"], line["src"]), ("error", "ui"))


class FirstRunTest(PageTest):
    """A fresh data folder: the first-run flow, then recording through the backend in a browser."""

    def test_escape_before_any_click_keeps_the_setup_open(self):
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.keys import Keys
        self.load(setup_done=False)
        self.wait_css("#setup-dlg")
        for _ in range(2):
            ActionChains(self.driver).send_keys(Keys.ESCAPE).perform()
        # Whatever Escape did has run once two frames have been drawn.
        self.driver.execute_async_script("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));")
        self.assertTrue(self.js("return document.getElementById('setup-dlg').open"))
        self.assertTrue(self.find("#setup-dlg").is_displayed())
        self.wait_text("#setup-steps", "Step 1 of 3")
        self.assertFalse(self.backend.get("/api/settings")["setup_done"])

    def test_terms_text_of_the_setup_scrolls_from_the_keyboard(self):
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.keys import Keys
        self.backend.put("/api/settings", {"setup_done": False})  # whatever the tests before did
        self.load(setup_done=False)
        self.wait_css("#setup-dlg")
        self.find("#setup-next").click()
        self.wait_css("#setup-doc h1, #setup-doc h2, #setup-doc p")
        doc = self.find("#setup-doc")
        self.assertGreater(self.js("return arguments[0].scrollHeight - arguments[0].clientHeight", doc), 0)
        self.js("document.querySelector('#setup-links button').focus()")
        for _ in range(len(self.find_all("#setup-links button")) + 1):
            if self.js("return document.activeElement === arguments[0]", doc):
                break
            ActionChains(self.driver).send_keys(Keys.TAB).perform()
        self.assertTrue(self.js("return document.activeElement === arguments[0]", doc), "Tab never reached the terms")
        # Chromium lets Tab reach any scrolled box; WebKit, the window's engine, only one the page made a stop.
        self.assertGreaterEqual(self.js("return arguments[0].tabIndex", doc), 0)
        ActionChains(self.driver).send_keys(Keys.PAGE_DOWN).perform()
        wait_for(lambda: self.js("return arguments[0].scrollTop", doc) > 0, what="the terms to scroll")

    def test_first_run_then_browser_recording(self):
        from selenium.webdriver.support.ui import Select
        self.require("/api/record/start")
        self.assertFalse(self.backend.get("/api/settings")["setup_done"])
        self.load(setup_done=False)
        self.wait_css("#setup-dlg")
        self.wait_text("#setup-steps", "Step 1 of 3")
        self.find("#setup-next").click()
        self.wait_css("#setup-doc h1, #setup-doc h2, #setup-doc p")
        self.find("#setup-next").click()
        self.wait_text("#setup-error", "accept the terms")
        self.assertFalse(self.backend.get("/api/terms")["accepted"])
        self.find("#setup-accept").click()
        self.find("#setup-next").click()
        self.wait_text("#setup-steps", "Step 3 of 3")
        self.assertTrue(self.backend.get("/api/terms")["accepted"])
        Select(self.find("#setup-language")).select_by_value("es")
        self.find("#setup-next").click()
        wait_for(lambda: not self.find("#setup-dlg").is_displayed(), what="the first-run flow to end")
        st = self.backend.get("/api/settings")
        self.assertEqual((st["setup_done"], st["language"]), (True, "es"))
        # Loaded again, the flow stays away.
        self.load(setup_done=False)
        self.wait_started()
        self.assertFalse(self.find("#setup-dlg").is_displayed())

        # Recording in a browser goes through the backend's recorder. There may be no
        # microphone here: then the page shows the backend's error and stays idle.
        self.find("#record-btn").click()
        def settled():
            if self.find("#stop-btn").is_displayed():
                return "recording"
            if any(t["error"] and "Could not start recording" in t["text"] for t in self.js("return window.__toastsSeen")):
                return "error"
            return None
        outcome = wait_for(settled, timeout=20, what="the recording to start or fail")
        if outcome == "error":
            self.assertFalse(self.backend.get("/api/record")["recording"])
            self.assertTrue(self.find("#record-btn").is_enabled())
            return
        wait_for(lambda: self.backend.get("/api/record")["recording"], what="the backend to record")
        self.find("#stop-btn").click()
        wait_for(lambda: self.find("#record-btn").is_displayed(), what="the recording to stop")
        self.assertFalse(self.backend.get("/api/record")["recording"])
        wait_for(lambda: self.find("#session").is_displayed(), what="the new session to open")


class UnacceptedTermsTest(PageTest):
    """Terms not accepted yet: recording asks for them first, and the welcome asks for the box to be ticked."""

    def test_welcome_asks_for_the_box_until_it_is_ticked(self):
        # At the narrowest width a page must serve, the request stands whole in the view, above the buttons.
        LayoutTest.viewport(self, 320, 480)
        self.backend.put("/api/settings", {"setup_done": False})
        self.load(setup_done=False)
        self.wait_css("#setup-dlg")
        self.find("#setup-next").click()
        self.wait_text("#setup-steps", "Step 2 of 3")
        self.click("#setup-next")
        self.wait_text("#setup-error", "Please accept the terms of use to continue.")
        shown = self.find("#setup-error").rect
        self.assertGreaterEqual(shown["x"], 0)
        self.assertLessEqual(shown["x"] + shown["width"], self.js("return document.documentElement.clientWidth"))
        self.assertLessEqual(shown["y"] + shown["height"], self.find("#setup-next").rect["y"])
        self.click("#setup-accept")
        wait_for(lambda: self.find("#setup-error").text == "", what="the request to go once the box is ticked")
        self.assertTrue(self.find("#setup-accept").is_selected())
        self.assertFalse(self.backend.get("/api/terms")["accepted"], "ticking alone accepts nothing")

    def test_record_opens_the_terms_and_the_backend_refuses_without_them(self):
        self.load()
        self.assertFalse(self.backend.get("/api/terms")["accepted"])
        self.find("#record-btn").click()
        self.wait_css("#terms-dlg")
        self.assertFalse(self.backend.get("/api/record")["recording"])
        self.find("#terms-dlg [data-close]").click()
        self.assertTrue(self.find("#record-btn").is_enabled())
        # A browser page that skips the check still meets the backend's refusal.
        self.js("""window.fetch('/api/record/start', { method: 'POST', headers: { 'X-Velatone-Page': arguments[0] } })
            .then(r => r.json()).then(j => window.__refusal = j)""", self.backend.page_secrets()["page"])
        refusal = wait_for(lambda: self.js("return window.__refusal || null"), what="the refusal")
        self.assertEqual(refusal, {"error": "Please accept the terms first."})


class HostBridgeTest(PageTest):
    """The page inside the host: commands posted to the "native" handler, host events replayed."""

    routes = ("/api/sessions", "/api/import", "/api/diag/event")

    bridge = True

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.wav = make_speech(cls.tmp, "Parts of a recording arrive one by one.")
        cls.sid = cls.backend.import_file(cls.wav, "Host session.wav")
        cls.backend.wait_settled(cls.sid)
        cls.backend.put("/api/sessions/" + cls.sid, {"segments": LINES, "speakers": SPEAKERS})

    def test_ready_and_drag_zones_after_loading(self):
        self.load()
        wait_for(lambda: self.posted("ready"), what="ready")
        zones = wait_for(lambda: self.posted("drag_zones"), what="drag_zones")[-1]["rects"]
        self.assertTrue(zones)
        for rect in zones:
            self.assertEqual(len(rect), 4)
            self.assertTrue(all(isinstance(v, (int, float)) for v in rect))
            self.assertLess(rect[1], 52)
            self.assertLessEqual(rect[1] + rect[3], 52)
        # Every control of the top bar is a hole, so clicks on it reach the page.
        buttons = self.js("""return Array.from(document.querySelectorAll('#topbar button'))
            .filter(b => b.offsetParent).map(b => { const r = b.getBoundingClientRect(); return [r.left + 2, r.top + 2]; })""")
        for x, y in buttons:
            self.assertTrue(any(r[0] <= x < r[0] + r[2] and r[1] <= y < r[1] + r[3] for r in zones), (x, y))
        # The window's free area between the controls still drags.
        self.assertFalse(any(r[0] <= 500 < r[0] + r[2] for r in zones))

    def test_recording_through_the_bridge(self):
        self.backend.put("/api/settings", {"system_audio": False, "split_minutes": 30, "auto_stop_minutes": 5})
        self.load()
        self.find("#record-btn").click()
        if self.backend.get("/api/terms")["accepted"] is False:
            self.wait_css("#terms-dlg")
            self.assertFalse(self.posted("start"))
            self.find("#terms-accept").click()
        start = wait_for(lambda: self.posted("start"), what="start")
        self.assertEqual(start, [{"cmd": "start", "system": False, "split_minutes": 30, "silence_minutes": 5, "max_minutes": 0}])
        # Until the host answers, the control stays disabled.
        self.assertFalse(self.find("#record-btn").is_enabled())
        warning = "Computer audio isn't allowed yet, so only your microphone is being recorded."
        self.host_event({"event": "started", "warning": warning, "mic": {"name": "Desk mic", "volume": 0.6}})
        self.wait_css("#stop-btn")
        self.wait_text("#rec-status", "Desk mic")
        self.wait_text('.banner[data-key="rec"]', warning)

        self.host_event({"event": "silence", "minutes": 5})
        banner = self.wait_css('.banner[data-key="silence"]')
        self.assertIn("5 minutes", banner.text)
        banner.find_element("xpath", ".//button[.='Keep recording']").click()
        wait_for(lambda: self.posted("keep"), what="keep")
        self.assertFalse(self.find_all('.banner[data-key="silence"]'))

        self.host_event({"event": "quiet_mic", "name": "Desk mic", "volume": 0.05})
        quiet = self.wait_css('.banner[data-key="quiet"]')
        self.assertIn("Desk mic", quiet.text)
        quiet.find_element("xpath", ".//button[.='Sound settings']").click()
        wait_for(lambda: self.posted("open_sound"), what="open_sound")
        self.host_event({"event": "no_sound_settings", "message": "No sound settings program was found."})
        self.wait_text("#toasts .toast.error", "No sound settings program was found.")

        self.host_event({"event": "part", "id": self.sid, "part": 1})
        self.wait_toast("Part 1")

        self.find("#stop-btn").click()
        wait_for(lambda: self.posted("stop"), what="stop")
        self.assertFalse(self.find("#stop-btn").is_enabled())
        self.host_event({"event": "stopped"})
        self.host_event({"event": "autostopped", "reason": "limit"})
        self.wait_css("#record-btn")
        self.wait_text('.banner[data-key="rec"]', "length limit")
        self.host_event({"event": "saved", "id": self.sid, "part": 2})
        wait_for(lambda: self.find("#title-input").get_attribute("value") == "Host session", what="the saved session to open")

        # A refused start: the host's message is shown and the control is usable again.
        self.find("#record-btn").click()
        wait_for(lambda: len(self.posted("start")) == 2, what="the second start")
        self.host_event({"event": "error", "message": "Microphone access is off. Enable it in System Settings → Privacy & Security → Microphone."})
        self.wait_toast("Microphone access is off.", error=True)
        wait_for(lambda: self.find("#record-btn").is_enabled(), what="the record button")
        # Parts are the host's to upload, never the page's.
        self.assertFalse(self.requested("/api/upload-recording"))
        # Host events reach the activity log as the host's.
        line = wait_for(lambda: [l for l in self.backend.log_lines() if l.get("ev") == "quiet_mic" and l.get("src") == "native"],
                        what="the forwarded host event")[0]
        self.assertEqual((line["lvl"], line["name"]), ("warn", "Desk mic"))

    def test_a_recording_asked_for_before_the_welcome_starts_after_it(self):
        # A click on "Start recording" while the page still loads meets the welcome, which opens over it.
        self.backend.put("/api/settings", {"setup_done": False, "system_audio": False})
        self.load(setup_done=False)
        self.wait_css("#setup-dlg")
        self.js("document.getElementById('welcome-record').click()")
        self.holds(lambda: not self.posted("start"), what="no start before the welcome is done")
        self.assertTrue(self.find("#setup-dlg").is_displayed())
        self.find("#setup-next").click()
        self.wait_text("#setup-steps", "Step 2 of 3")
        if not self.backend.get("/api/terms")["accepted"]:
            self.find("#setup-accept").click()
        self.find("#setup-next").click()
        self.wait_text("#setup-steps", "Step 3 of 3")
        self.assertFalse(self.posted("start"))
        self.find("#setup-next").click()
        start = wait_for(lambda: self.posted("start"), what="the recording to start after the welcome")
        self.assertEqual(len(start), 1)
        self.assertFalse(self.find("#setup-dlg").is_displayed())
        self.assertFalse(self.find("#terms-dlg").is_displayed())
        self.host_event({"event": "started", "warning": None, "mic": {"name": "Desk mic", "volume": 0.6}})
        self.wait_css("#stop-btn")

    def test_recording_troubles_from_the_host(self):
        self.load()
        self.host_event({"event": "started", "warning": None, "mic": {"name": "Desk mic", "volume": 0.6}})
        self.wait_css("#stop-btn")
        lost = "The microphone was disconnected. Only the computer's sound is being recorded now."
        self.host_event({"event": "mic_lost", "message": lost})
        self.wait_text('.banner[data-key="rec"]', lost)
        system_reads = lambda: self.js("""return performance.getEntriesByType('resource')
            .filter(e => new URL(e.name).pathname === '/api/system').length""")
        reads = system_reads()
        # While the disk takes nothing, a notice that stays says so, and the time says nothing is kept.
        failing = ("Could not write the recording to disk: there is no free space in /home/u/.local/share/Velatone/"
                   "recordings. What is being recorded now is lost. Free up space on that disk; the recording is "
                   "saved again as soon as there is room.")
        self.host_event({"event": "write_failed", "message": failing, "folder": "/home/u/.local/share/Velatone/recordings"})
        self.wait_text('.banner.error[data-key="disk"]', failing)
        self.wait_text("#rec-lost", "Not being saved")
        self.assertIn("failing", self.find("#rec-status").get_attribute("class"))
        wait_for(lambda: system_reads() > reads, what="the free space read again")
        # The counter only grows while writing fails: waited for as "at least", it holds once reached.
        wait_for(lambda: (clock_seconds(self.find("#rec-lost").text) or 0) >= 2, timeout=30, what="the lost time counting")
        self.assertTrue(self.find("#rec-lost").text.endswith(" lost"))
        self.assertTrue(self.find('.banner[data-key="disk"]').is_displayed(), "the notice outlasts a toast")
        self.assertFalse(self.find_all('.banner[data-key="disk"] button'), "the notice cannot be dismissed while it holds")
        resumed = "The recording is being written to disk again. 3 seconds could not be saved."
        self.host_event({"event": "write_resumed", "message": resumed})
        self.wait_toast(resumed, error=False)
        wait_for(lambda: not self.find_all('.banner[data-key="disk"]'), what="the notice gone")
        # What was lost stays beside the time, no longer counting, until the stop.
        wait_for(lambda: re.fullmatch(r"\d+:\d\d lost", self.find("#rec-lost").text)
                 and clock_seconds(self.find("#rec-lost").text) >= 2, what="the lost time kept")
        kept = self.find("#rec-lost").text
        self.assertNotIn("failing", self.find("#rec-status").get_attribute("class"))
        for _ in range(2):
            shown_time = self.find("#rec-time").text
            wait_for(lambda: self.find("#rec-time").text != shown_time, what="the time going on")
        self.assertEqual(self.find("#rec-lost").text, kept, "the lost time counts no longer")
        self.assertTrue(self.find("#stop-btn").is_displayed(), "writing troubles do not end the recording")
        # Failing again until the stop: the stop says what was kept and what was lost, and the notice goes.
        self.host_event({"event": "write_failed", "message": failing, "folder": "/home/u/.local/share/Velatone/recordings"})
        self.wait_text('.banner[data-key="disk"]', failing)
        summary = "The recording was stopped. 1:12 of it was saved; 0:59 could not be written to disk and is lost."
        self.host_event({"event": "stopped", "kept_seconds": 72, "lost_seconds": 59, "message": summary})
        self.wait_css("#record-btn")
        self.wait_text('.banner[data-key="rec-lost"]', summary)
        self.assertFalse(self.find_all('.banner[data-key="disk"]'))
        self.assertFalse(self.find("#rec-status").is_displayed())
        # An automatic stop's own notice does not hide what was lost.
        self.host_event({"event": "started", "warning": None, "mic": {"name": "Desk mic", "volume": 0.6}})
        self.wait_css("#stop-btn")
        self.assertFalse(self.find_all('.banner[data-key="rec-lost"]'), "a new recording starts clean")
        self.host_event({"event": "mic_lost", "message": lost})
        self.wait_text('.banner[data-key="rec"]', lost)
        stopped = "The microphone was disconnected. The recording was stopped and saved."
        self.host_event({"event": "stopped", "kept_seconds": 0, "lost_seconds": 20, "message": "Nothing of it was saved."})
        self.host_event({"event": "autostopped", "reason": "microphone", "message": stopped})
        self.wait_css("#record-btn")
        self.wait_text('.banner[data-key="rec"]', stopped)
        self.wait_text('.banner.error[data-key="rec-lost"]', "Nothing of it was saved.")

    def test_permissions_and_microphone(self):
        self.load()
        self.find("#settings-btn").click()
        self.wait_css("#perm-section")
        wait_for(lambda: self.posted("perms") and self.posted("mic_info"), what="perms and mic_info")
        self.assertEqual(self.posted("perms")[-1], {"cmd": "perms", "probe": False})
        self.host_event({"event": "perms", "mic": "denied", "screen": False, "screen_asked": True, "notify": "ask",
                         "screen_error": "The user declined TCCs", "name": "Desk mic", "volume": 0.4})
        self.wait_text("#perm-mic", "Not allowed")
        self.assertEqual(self.find("#perm-screen").text, "Not allowed")
        self.assertEqual(self.find("#perm-notify").text, "Not asked yet")
        self.assertIn("The user declined TCCs", self.find("#perm-error").text)
        self.assertEqual(self.find("#mic-device").text, "Desk mic")
        for which in ("mic", "screen", "notify"):
            self.find('#perm-section [data-perm="%s"]' % which).click()
            wait_for(lambda: {"cmd": "perm_request", "which": which} in self.posted("perm_request"), what=which)
        self.find("#perm-check").click()
        wait_for(lambda: {"cmd": "perms", "probe": True} in self.posted("perms"), what="the probe")
        # The computer's sound comes from the sound server's monitor: its settings are the sound settings.
        self.assertEqual(self.find("#open-privacy").text, "Sound settings")
        self.find("#open-privacy").click()
        self.find("#open-sound").click()
        wait_for(lambda: self.posted("open_privacy") and self.posted("open_sound"), what="the panes")
        # Without a program for them the host says so, in the settings beside the permissions (a toast would lie
        # under the dialog), and the note stays.
        missing = ("No sound settings program was found on this computer. Install pavucontrol (PulseAudio Volume "
                   "Control), for example with \"sudo apt install pavucontrol\", to choose the microphone and its volume.")
        self.host_event({"event": "no_sound_settings", "message": missing})
        wait_for(lambda: self.find("#sound-settings-note").text == missing, what="the note")
        self.assertTrue(self.find("#sound-settings-note").is_displayed())
        self.js("const v = document.getElementById('mic-volume'); v.value = '0.75'; v.dispatchEvent(new Event('change'));")
        wait_for(lambda: {"cmd": "mic_volume", "value": 0.75} in self.posted("mic_volume"), what="mic_volume")
        self.host_event({"event": "mic", "name": "Desk mic", "volume": 0.75})
        self.wait_text("#mic-volume-text", "75%")
        self.host_event({"event": "perms", "mic": "granted", "screen": True, "screen_asked": True, "notify": "granted",
                         "name": None, "volume": None})
        self.wait_text("#perm-mic", "Allowed")
        self.assertEqual(self.find("#mic-device").text, "No input device")
        self.assertFalse(self.find("#mic-volume").is_enabled())
        self.assertFalse(self.find('#perm-section [data-perm="mic"]').is_displayed())

    def test_support_report_through_the_host(self):
        self.load()
        self.host_event({"event": "help"})
        self.wait_css("#help-dlg")
        self.find("#support-note").send_keys("Line one\nLine \"two\"")
        self.find("#support-email").send_keys("help@example.org")
        self.find("#support-btn").click()
        cmd = wait_for(lambda: self.posted("support_report"), what="support_report")[0]
        self.assertEqual(cmd["note"], "Line one\nLine \"two\"")
        self.assertEqual(cmd["email"], "help@example.org")
        self.assertIsInstance(cmd["client"], dict)
        self.assertFalse(self.find("#support-btn").is_enabled())
        cases = [
            ({"event": "support", "ok": True, "id": "VT-0A1B2C", "mode": "saved"}, "Report VT-0A1B2C was saved"),
            ({"event": "support", "ok": True, "id": "VT-0A1B2C", "mode": "email"}, "new e-mail"),
            ({"event": "support", "ok": True, "id": "VT-0A1B2C", "mode": "saved_email"}, "Attach it"),
            ({"event": "support", "ok": False, "cancelled": True}, "not saved"),
            ({"event": "support", "ok": False}, "Could not create the report"),
        ]
        for event, text in cases:
            with self.subTest(event=event):
                self.host_event(event)
                self.wait_text("#support-result", text)
                self.assertTrue(self.find("#support-btn").is_enabled())
        # Inside the host the report is the host's to fetch, not the page's.
        self.assertFalse(self.requested("/api/support/report"))
        self.find("#relaunch-btn").click()
        wait_for(lambda: self.posted("relaunch"), what="relaunch")

    def test_export_in_the_host_is_a_navigation_the_host_saves(self):
        self.load()
        self.wait_css('#session-list .item[data-sid="%s"]' % self.sid).click()
        wait_for(lambda: self.find("#title-input").get_attribute("value") == "Host session", what="the session to open")
        self.js("""window.__prevented = null;
            window.addEventListener('click', (e) => { if (e.target.closest('#export-links a')) window.__prevented = e.defaultPrevented; });""")
        url = self.driver.current_url
        self.find("#export-btn").click()
        self.find('#export-links a[data-fmt="txt"]').click()
        self.assertIs(self.js("return window.__prevented"), False)
        self.assertEqual(self.wait_download(".txt"), "Host session.txt")
        self.assertFalse(self.requested("/api/sessions/%s/export/txt" % self.sid))
        self.assertEqual(self.driver.current_url, url)

    def test_unsaved_edit_in_the_window_is_kept_without_asking(self):
        from selenium.webdriver.common.keys import Keys
        self.load()
        self.wait_css('#session-list .item[data-sid="%s"]' % self.sid).click()
        wait_for(lambda: self.find("#title-input").get_attribute("value") == "Host session", what="the session to open")
        gate_requests(self, "PUT", "/api/sessions/")
        self.js("window.__gate.mode = 'fail'")
        title = self.find("#title-input")
        self.replace_text(title, "Host session, renamed")
        title.send_keys(Keys.ENTER)
        wait_for(lambda: "error" in self.find("#save-state").get_attribute("class"), what="the failed save to show")
        # The window's close asks nothing; the next start of the page saves the edit.
        self.assertFalse(self.asks_before_leaving())
        try:
            self.load()
            wait_for(lambda: self.backend.session(self.sid)["title"] == "Host session, renamed", what="the kept edit")
        finally:
            self.backend.put("/api/sessions/" + self.sid, {"title": "Host session"})

    def test_engine_starting_again_keeps_the_editor_and_sends_the_edits_when_back(self):
        from selenium.webdriver.common.keys import Keys
        self.load()
        self.wait_css('#session-list .item[data-sid="%s"]' % self.sid).click()
        wait_for(lambda: self.find("#title-input").get_attribute("value") == "Host session", what="the session to open")
        self.backend.halt()
        try:
            self.host_event({"event": "engine_restarting"})
            self.wait_text('.banner[data-key="engine"]',
                           "Velatone’s engine is starting again. Your changes are kept and saved once it answers.")
            title = self.find("#title-input")
            self.replace_text(title, "Host session, while away")
            title.send_keys(Keys.ENTER)
            # The page's own retries leave the notice as it is.
            self.holds(lambda: "starting again" in self.find('.banner[data-key="engine"]').text, seconds=4,
                       what="the notice")
        finally:
            self.backend.start()
        self.host_event({"event": "engine_back"})
        wait_for(lambda: self.posted("record_state")[1:], what="record_state after engine_back")
        try:
            wait_for(lambda: self.backend.session(self.sid)["title"] == "Host session, while away", timeout=60,
                     what="the kept edit")
            wait_for(lambda: not self.find_all('.banner[data-key="engine"]'), timeout=30, what="the notice to go")
            self.assertEqual(self.find("#title-input").get_attribute("value"), "Host session, while away")
        finally:
            self.backend.put("/api/sessions/" + self.sid, {"title": "Host session"})

    def test_new_keys_from_the_host_let_the_edits_through(self):
        """The engine started again with a new secret (its old one was lost): the page kept across the
        restart takes nothing from it until the host passes the new keys on with "engine_back"."""
        from selenium.webdriver.common.keys import Keys
        self.load()
        self.wait_css('#session-list .item[data-sid="%s"]' % self.sid).click()
        wait_for(lambda: self.find("#title-input").get_attribute("value") == "Host session", what="the session to open")
        old = self.backend.page_secrets()
        self.backend.halt()
        os.remove(os.path.join(self.backend.data, "engine-proof"))
        try:
            self.host_event({"event": "engine_restarting"})
            title = self.find("#title-input")
            self.replace_text(title, "Host session, new proof")
            title.send_keys(Keys.ENTER)
        finally:
            self.backend.start()
        new = self.backend.page_secrets()
        self.assertNotEqual(new["engine"], old["engine"])
        self.assertNotEqual(new["key"], old["key"])
        try:
            # Without the new keys the engine's replies are not taken as its own.
            self.host_event({"event": "engine_back"})
            self.holds(lambda: self.backend.session(self.sid)["title"] == "Host session", seconds=3, what="the title")
            self.host_event({"event": "engine_back", "proof": new["engine"], "key": new["key"], "page": new["page"]})
            wait_for(lambda: self.backend.session(self.sid)["title"] == "Host session, new proof", timeout=60,
                     what="the kept edit")
            self.wait_text("#save-state", "All changes saved", timeout=30)
            wait_for(lambda: not self.find_all('.banner[data-key="engine"]'), timeout=30, what="the notice to go")
        finally:
            self.backend.put("/api/sessions/" + self.sid, {"title": "Host session"})

    def test_engine_failed_keeps_the_line_being_typed_and_try_again_reopens_the_session(self):
        self.load()
        self.wait_css('#session-list .item[data-sid="%s"]' % self.sid).click()
        wait_for(lambda: self.find("#title-input").get_attribute("value") == "Host session", what="the session to open")
        self.backend.halt()
        try:
            self.host_event({"event": "engine_restarting"})
            # A line being typed, not committed yet, when the host gives up.
            line = self.find('#lines .line[data-index="1"] .text')
            self.js("arguments[0].focus(); arguments[0].textContent = arguments[1];", line, "Yes, typed while it failed.")
            self.host_event({"event": "engine_failed"})
            wait_for(lambda: self.posted("edits_kept"), what="edits_kept")
            self.assertEqual(self.js("return localStorage.getItem('velatone.open')"), self.sid)
            kept = [text for key, text in kept_texts(self).items() if key.startswith(KEPT + self.sid)]
            self.assertIn("Yes, typed while it failed.", "".join(kept))
            self.assertNotIn("typed while it failed", self.js("return JSON.stringify(localStorage)"))
        finally:
            self.backend.start()
        # "Try again" loads the page afresh: the session that was open opens and the line is saved.
        try:
            self.load()
            wait_for(lambda: self.find("#title-input").get_attribute("value") == "Host session", what="the session to reopen")
            wait_for(lambda: self.backend.session(self.sid)["segments"][1]["text"] == "Yes, typed while it failed.",
                     timeout=60, what="the kept line")
            self.assertIsNone(self.js("return localStorage.getItem('velatone.open')"))
        finally:
            self.backend.put("/api/sessions/" + self.sid, {"segments": LINES})

    def test_running_recording_is_shown_from_the_hosts_state(self):
        self.load()
        wait_for(lambda: self.posted("record_state"), what="record_state at load")
        self.assertTrue(self.find("#record-btn").is_displayed())
        told = time.monotonic()
        self.host_event({"event": "record_state", "recording": True, "elapsed": 40})
        self.wait_css("#stop-btn")
        self.assertFalse(self.find("#record-btn").is_displayed())
        # The time counts on from the host's, however long this machine took to get here.
        shown = wait_for(lambda: (lambda s: s if s is not None and s >= 40 else None)(clock_seconds(self.find("#rec-time").text)),
                         what="the real elapsed time")
        self.assertLessEqual(shown, 40 + time.monotonic() - told + 1)
        # A recording that cannot be written when the page asks shows so at once, and no longer once it can.
        self.host_event({"event": "record_state", "recording": True, "elapsed": 45, "write_failed": "Could not write the recording to disk."})
        self.wait_text('.banner[data-key="disk"]', "Could not write the recording to disk.")
        self.wait_text("#rec-lost", "Not being saved")
        self.host_event({"event": "record_state", "recording": True, "elapsed": 46})
        wait_for(lambda: not self.find_all('.banner[data-key="disk"]'), what="the notice gone")
        self.assertTrue(self.find("#rec-lost").text.endswith(" lost"), "what was lost stays beside the time")
        self.assertNotIn("Not being saved", self.find("#rec-lost").text)
        self.host_event({"event": "record_state", "recording": False, "elapsed": 0})
        self.wait_css("#record-btn")
        self.assertFalse(self.find("#stop-btn").is_displayed())

    def test_about_shows_the_version(self):
        self.load()
        self.host_event({"event": "about"})
        self.wait_text("#about-version", self.backend.get("/api/version")["version"])

    def test_summary_status_and_request(self):
        self.load()
        self.wait_css('#session-list .item[data-sid="%s"]' % self.sid).click()
        wait_for(lambda: self.posted("summary_status"), what="summary_status")
        self.find("#tab-summary").click()
        self.host_event({"event": "summary_status", "available": False, "reason": "os"})
        self.wait_text("#summary-status", "aren’t available")
        self.find("#ai-settings-btn").click()
        wait_for(lambda: self.posted("open_ai_settings"), what="open_ai_settings")
        self.find("#summarize-btn").click()
        cmd = wait_for(lambda: self.posted("summarize"), what="summarize")[0]
        self.assertEqual(cmd["sid"], self.sid)
        self.assertIn("Speaker 2: Yes, the budget first.", cmd["text"])
        self.host_event({"event": "summary_error", "sid": self.sid, "message": "On-device summaries aren't available on Linux."})
        self.wait_text("#summary-status", "aren't available on Linux.")
        self.assertTrue(self.find("#summarize-btn").is_enabled())

    def test_links_in_legal_documents_go_through_the_host(self):
        md = ("# Privacy\n\nSee [our site](https://127.0.0.9/privacy) or write to <mailto:privacy@example.org>.\n\n"
              "The licence is at https://127.0.0.9/licence. Not a link: file:///etc/passwd\n")
        self.load()
        self.js(fake_fetch("/legal/", md, "text/markdown"))
        self.find("#help-btn").click()
        self.find('#help-legal [data-doc="PRIVACY.md"]').click()
        links = self.find_all("#doc-body a")
        self.assertEqual(len(links), 3)
        handles = self.driver.window_handles
        for link in links:
            link.click()
        wait_for(lambda: len(self.posted("open_url")) == 3, what="open_url")
        self.assertEqual([c["url"] for c in self.posted("open_url")],
                         ["https://127.0.0.9/privacy", "mailto:privacy@example.org", "https://127.0.0.9/licence"])
        self.assertEqual(self.driver.window_handles, handles)
        self.assertTrue(self.driver.current_url.startswith(self.backend.url))

    def test_unknown_and_malformed_host_events_are_ignored(self):
        self.load()
        for event in ({"event": "no_such_event"}, {"no": "event"}, None, "text"):
            self.js("window.onNative(arguments[0])", event)
        self.host_event({"event": "about"})
        self.wait_css("#help-dlg")


class AccessibilityTest(SessionHelpers, PageTest):
    """Readable speaker names and save state, clearly visible keyboard focus, in both colour schemes."""

    routes = ("/api/sessions", "/api/import")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.wav = make_speech(cls.tmp, "Five people take turns.")
        lines = [{"start": 0.5 * i, "end": 0.5 * (i + 1), "speaker": "S%d" % (i % 5), "text": "Turn %d." % (i + 1)}
                 for i in range(10)]
        cls.sid = SessionHelpers.transcript_session(cls, "Round table", lines,
                                                    {"S%d" % n: "Speaker %d" % (n + 1) for n in range(5)})
        cls.backend.edit_record(cls.sid, status="done", duration=5.0)
        cls.others = [cls.backend.import_file(cls.wav, "Call %d.wav" % n) for n in range(1, 6)]
        for sid in cls.others:
            cls.backend.wait_settled(sid)

    def tearDown(self):
        self.colour_scheme("light")
        super().tearDown()

    def test_speaker_names_are_readable_and_neighbours_differ(self):
        for scheme in ("light", "dark"):
            self.colour_scheme(scheme)
            self.load()
            self.open(self.sid)
            self.wait_css("#lines .line")
            for highlighted in (False, True):
                with self.subTest(scheme=scheme, highlighted=highlighted):
                    # The playing line is highlighted; every line takes the highlight in turn.
                    colours = []
                    for line in self.find_all("#lines .line")[:5]:
                        self.js("for (const l of document.querySelectorAll('#lines .line')) l.classList.toggle('current', arguments[0] === l && arguments[1])",
                                line, highlighted)
                        colour, background, _, _ = self.colours(line.find_element("css selector", ".who"))
                        self.assertGreaterEqual(contrast(colour, background), 4.5, (colour, background))
                        colours.append(colour)
                    for a, b in zip(colours, colours[1:]):
                        self.assertGreater(lab_distance(a, b), 30, (a, b))
            if scheme == "light":
                self.screenshot("page-speakers-light.png")
            else:
                self.screenshot("page-speakers-dark.png")

    def test_save_state_is_readable(self):
        from selenium.webdriver.common.keys import Keys
        for scheme in ("light", "dark"):
            with self.subTest(scheme=scheme):
                self.colour_scheme(scheme)
                self.load()
                self.open(self.sid)
                title = self.find("#title-input")
                self.replace_text(title, "Round table " + scheme)
                title.send_keys(Keys.ENTER)
                self.wait_text("#save-state", "All changes saved")
                colour, background, _, _ = self.colours(self.find("#save-state"))
                self.assertGreaterEqual(contrast(colour, background), 4.5, (colour, background))

    def test_keyboard_focus_is_clearly_visible(self):
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.keys import Keys
        targets = ['#lines .line[data-index="1"] .text', '#lines .line[data-index="1"] .time', "#title-input",
                   "#export-btn", "#tab-transcript", '#session-list .item[aria-current="true"]', "#import-btn"]
        for scheme in ("light", "dark"):
            self.colour_scheme(scheme)
            self.load()
            self.open(self.sid)
            self.wait_css("#lines .line")
            for css in targets:
                with self.subTest(scheme=scheme, target=css):
                    # Reached with the keyboard: focus the control before it, then Tab.
                    node = self.find(css)
                    self.js("arguments[0].focus()", node)
                    ActionChains(self.driver).key_down(Keys.SHIFT).send_keys(Keys.TAB).key_up(Keys.SHIFT).send_keys(Keys.TAB).perform()
                    self.assertTrue(self.js("return document.activeElement === arguments[0]", node), css)
                    colour, background, width, style = self.colours(node, "outline")
                    self.assertNotEqual(style, "none")
                    self.assertGreaterEqual(width, 2)
                    self.assertGreaterEqual(contrast(colour, background), 3, (colour, background))
                    if css.endswith(".text"):
                        self.screenshot("page-focus-%s.png" % scheme)

    def tab(self, backwards=False):
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.keys import Keys
        keys = ActionChains(self.driver)
        if backwards:
            keys.key_down(Keys.SHIFT).send_keys(Keys.TAB).key_up(Keys.SHIFT)
        else:
            keys.send_keys(Keys.TAB)
        keys.perform()
        return self.js("return document.activeElement")

    def test_focus_goes_on_after_enter_and_home_and_end_reach_the_ends_of_the_list(self):
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.keys import Keys
        press = lambda key: ActionChains(self.driver).send_keys(key).perform()  # noqa: E731
        active = lambda: self.js("return document.activeElement")  # noqa: E731
        self.load()
        self.wait_css('#session-list .item[data-sid="%s"]' % self.others[-1])
        items = self.find_all("#session-list .item")
        items[2].click()
        for key, expected in ((Keys.END, -1), (Keys.HOME, 0), (Keys.END, -1)):
            press(key)
            wait_for(lambda: active() == self.find_all("#session-list .item")[expected], what="the focus at %d" % expected)
        self.open(self.sid)
        # Enter leaves a line for the next one; after the last line, its play button.
        line = lambda i: self.find('#lines .line[data-index="%d"] .text' % i)  # noqa: E731
        for index, expected in ((0, lambda: line(1)), (9, lambda: self.find('#lines .line[data-index="9"] .time'))):
            with self.subTest(line=index):
                line(index).click()
                press(Keys.ENTER)
                wait_for(lambda: active() == expected(), what="the focus after line %d" % index)
        # Enter saves the title and keeps the focus there.
        title = self.find("#title-input")
        title.click()
        press(Keys.ENTER)
        self.holds(lambda: active() == self.find("#title-input"), seconds=0.3, what="the focus on the title")

    def test_session_list_is_one_tab_stop(self):
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.keys import Keys
        in_list = lambda node: self.js("return arguments[0].closest('#session-list') !== null", node)  # noqa: E731
        self.load()
        self.wait_css('#session-list .item[data-sid="%s"]' % self.others[-1])
        self.assertGreaterEqual(len(self.find_all("#session-list .item")), 6)
        for opened in (False, True):
            with self.subTest(opened=opened):
                if opened:
                    # One in the middle of the list, so the arrow has a session below it (sessions
                    # imported within one second may be listed in any order among themselves).
                    middle = self.js("return document.querySelectorAll('#session-list .item')[2].dataset.sid")
                    self.open(middle)
                    expected = self.find('#session-list .item[data-sid="%s"]' % middle)
                else:
                    expected = self.find_all("#session-list .item")[0]
                self.js("document.getElementById('help-btn').focus()")
                self.assertEqual(self.tab(), expected)
                self.assertFalse(in_list(self.tab()))
                # Arrow keys move within the list; Tab comes back to where the user left it.
                self.tab(backwards=True)
                ActionChains(self.driver).send_keys(Keys.ARROW_DOWN).perform()
                moved = self.js("return document.activeElement")
                self.assertNotEqual(moved, expected)
                self.assertTrue(in_list(moved))
                self.assertFalse(in_list(self.tab()))
                self.assertEqual(self.tab(backwards=True), moved)

    def test_focus_ring_of_the_first_session_is_whole(self):
        self.load()
        first = self.wait_css("#session-list .item")
        self.js("document.getElementById('help-btn').focus()")
        self.assertEqual(self.tab(), first)
        ring = self.js("""
          const n = arguments[0], s = getComputedStyle(n), list = n.closest('#session-list').getBoundingClientRect();
          const reach = parseFloat(s.outlineWidth) + parseFloat(s.outlineOffset), r = n.getBoundingClientRect();
          return [r.top - reach - list.top, list.right - (r.right + reach), r.left - reach - list.left];""", first)
        self.assertGreaterEqual(min(ring), 0, ring)
        self.screenshot("page-list-focus.png")

    def test_list_texts_are_readable(self):
        done = '#session-list .item[data-sid="%s"] ' % self.sid
        for scheme in ("light", "dark"):
            self.colour_scheme(scheme)
            self.load()
            self.wait_css(done + ".badge.done")
            for css in ("#list-heading", done + ".when", done + ".badge.done", '#session-list .item[data-sid="%s"] .badge' % self.others[0]):
                with self.subTest(scheme=scheme, css=css):
                    colour, background, _, _ = self.colours(self.find(css))
                    self.assertGreaterEqual(contrast(colour, background), 4.5, (colour, background))

    def test_audit_finds_no_serious_violation(self):
        if not os.path.exists(harness.AXE):
            self.skipTest("axe-core is not in third_party (scripts/setup fetches it)")
        with open(harness.AXE, encoding="utf-8") as f:
            axe = f.read()
        audit = """
          const done = arguments[arguments.length - 1];
          axe.run(document).then((r) => done(r.violations.filter((v) => v.impact === "serious" || v.impact === "critical")
            .map((v) => v.id + ": " + v.nodes.map((n) => n.target.join(" ") + " " + n.failureSummary).join("; "))));
        """
        for scheme in ("light", "dark"):
            self.colour_scheme(scheme)
            self.load()
            self.js(axe)
            self.wait_css('#session-list .item[data-sid="%s"]' % self.others[-1])
            with self.subTest(scheme=scheme, view="list"):
                self.assertEqual(self.driver.execute_async_script(audit), [])
            self.open(self.sid)
            self.wait_css("#lines .line")
            for tab in ("#tab-transcript", "#tab-speakers", "#tab-document", "#tab-summary"):
                with self.subTest(scheme=scheme, view=tab):
                    self.find(tab).click()
                    self.assertEqual(self.driver.execute_async_script(audit), [])


class LayoutTest(SessionHelpers, PageTest):
    """Long, right-to-left and generated texts at the window's minimum size, 820 x 520."""

    routes = ("/api/sessions", "/api/import", "/api/upload-recording")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.wav = make_speech(cls.tmp, "A few words to lay out.")

    def overflow(self, css):
        """How far a node's content reaches past its box, across and down."""
        return self.js("const n = document.querySelector(arguments[0]);"
                       "return [n.scrollWidth - n.clientWidth, n.scrollHeight - n.clientHeight];", css)

    def test_long_words_and_a_long_error_stay_in_the_window(self):
        word = "x" * 2000
        sid = self.transcript_session("Long word", [dict(LINES[0], text=word), LINES[1]],
                                      {"S0": "y" * 300, "S1": "Speaker 2"})
        failed = self.backend.import_file(self.wav, "Long error.wav")
        self.backend.wait_settled(failed)
        message = "\n".join("Step %d went wrong in a deep place" % n for n in range(30))
        message += "\n/home/someone/" + "a-very-long-folder-name-" * 12 + "audio.wav"
        self.backend.edit_record(failed, error=message)
        self.load()
        self.open(sid)
        self.wait_css("#lines .line")
        self.assertEqual(self.overflow("#pane-transcript")[0], 0)
        self.assertLessEqual(self.js("return document.documentElement.scrollWidth"), 820)
        line = self.find('#lines .line[data-index="0"] .text').rect
        self.assertLessEqual(line["x"] + line["width"], 820)
        self.assertGreater(line["height"], 100)  # the word wraps onto many rows
        self.open(failed)
        panel = self.wait_css("#error-panel")
        self.assertIn(message.splitlines()[-1], panel.text)
        across, down = self.overflow("#error-panel")
        self.assertEqual(across, 0)
        self.assertGreater(down, 0)  # it scrolls inside
        for css in ("#tab-transcript", "#tab-summary", "#export-btn", "#delete-btn"):
            r = self.find(css).rect
            self.assertLessEqual(r["x"] + r["width"], 820, css)
            self.assertLessEqual(r["y"] + r["height"], 520, css)
        self.assertLessEqual(self.js("return document.documentElement.scrollWidth"), 820)
        # The panel is reached with the keyboard, so its end can be read without a mouse.
        self.assertEqual(self.find("#error-panel").get_attribute("tabindex"), "0")

    def test_right_to_left_text_runs_right_to_left(self):
        arabic, hebrew = "مرحبا بالجميع، هل نبدأ؟", "שלום לכולם, נתחיל בתקציב."
        lines = [dict(LINES[0], text=arabic), dict(LINES[1], text="Plain English."), dict(LINES[2], speaker="S1", text=hebrew)]
        sid = self.transcript_session("Arabic", lines, {"S0": "سارة أحمد", "S1": "Lee Chan"})
        self.backend.put("/api/sessions/" + sid, {"title": "פגישת צוות"})
        self.load()
        self.open(sid)
        self.wait_css("#lines .line")
        direction = lambda node: self.js("return getComputedStyle(arguments[0]).direction", node)  # noqa: E731
        cases = [
            ('#lines .line[data-index="0"] .text', "rtl"),
            ('#lines .line[data-index="1"] .text', "ltr"),
            ('#lines .line[data-index="2"] .text', "rtl"),
            ('#lines .line[data-index="0"] .who', "rtl"),
            ('#lines .line[data-index="2"] .who', "ltr"),
            ("#title-input", "rtl"),
            ('#session-list .item[aria-current="true"] .title', "rtl"),
        ]
        for css, expected in cases:
            with self.subTest(css=css):
                self.assertEqual(direction(self.find(css)), expected)
        self.find("#tab-speakers").click()
        self.assertEqual(direction(self.wait_css('#speaker-rows input[data-speaker="S0"]')), "rtl")
        self.assertEqual(direction(self.find('#speaker-rows input[data-speaker="S1"]')), "ltr")

    def test_list_and_header_show_their_texts_whole(self):
        group = "1760000000-xyz"
        part = self.backend.upload_part(self.wav, group, 2, 3600.0, recovered=True)
        done = self.transcript_session("Done")
        for sid in (part, done):
            self.backend.wait_settled(sid)
            self.backend.edit_record(sid, status="done", duration=3725.4)
        title = "Quarterly planning with the sales leads"
        self.backend.put("/api/sessions/" + done, {"title": title})
        self.assertTrue(self.backend.session(part)["title"].endswith(" · recovered"))
        self.load()
        self.open(done)
        # Each text of a list item shows whole: no title cut short, no date or badge broken in two.
        whole = """
          const n = document.querySelector(arguments[0]);
          const range = document.createRange();
          range.selectNodeContents(n);
          const rows = new Set(Array.from(range.getClientRects()).map((r) => Math.round(r.top)));
          return { rows: rows.size, cut: n.scrollHeight > n.clientHeight + 1 || n.scrollWidth > n.clientWidth + 1 };
        """
        item = '#session-list .item[data-sid="%s"] ' % part
        self.assertFalse(self.js(whole, item + ".title")["cut"])
        for sid in (part, done):
            for css in (".when", ".badge"):
                with self.subTest(sid=sid, css=css):
                    self.assertEqual(self.js(whole, '#session-list .item[data-sid="%s"] %s' % (sid, css)),
                                     {"rows": 1, "cut": False})
        self.assertEqual(self.texts(item + ".badge"), ["✓ Done"])
        # The title field shows a title of forty characters whole.
        self.assertEqual(self.find("#title-input").get_attribute("value"), title)
        self.assertEqual(self.overflow("#title-input")[0], 0)
        self.assertLessEqual(self.js("return document.documentElement.scrollWidth"), 820)
        self.screenshot("page-layout-list.png")

    def viewport(self, width, height):
        """The page's view at a size in CSS pixels, as a small window or zoom makes it."""
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                    {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
        self.addCleanup(self.driver.execute_cdp_cmd, "Emulation.setDeviceMetricsOverride",
                        {"width": 820, "height": 520, "deviceScaleFactor": 1, "mobile": False})
        wait_for(lambda: self.js("return [innerWidth, innerHeight]") == [width, height], what="the view's new size")

    # Whole in the view, to the pixel a box's fractional edge rounds to.
    IN_VIEW = """const r = arguments[0].getBoundingClientRect();
        return r.width > 0 && r.height > 0 && r.left > -1 && r.top > -1 && r.right < innerWidth + 1 && r.bottom < innerHeight + 1;"""
    # In sight as focus brings it: whole across, its middle in the view (in a line being typed in, the
    # browser brings the caret into view, and the line's padding may stay a few pixels past the edge).
    IN_SIGHT = """const r = arguments[0].getBoundingClientRect(), middle = r.top + r.height / 2;
        return r.width > 0 && r.left > -1 && r.right < innerWidth + 1 && middle >= 0 && middle <= innerHeight;"""

    def wheel_to(self, css):
        """Turns the mouse wheel over the middle of the view until a node stands whole in it."""
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.actions.wheel_input import ScrollOrigin
        size = self.js("return [innerWidth, innerHeight]")
        middle = ScrollOrigin.from_viewport(size[0] // 2, size[1] // 2)

        def there():
            node = self.find(css)
            if self.js(self.IN_VIEW, node):
                return True
            up = self.js("return arguments[0].getBoundingClientRect().top < 0", node)
            ActionChains(self.driver).scroll_from_origin(middle, 0, -60 if up else 60).perform()
            return False
        wait_for(there, timeout=30, step=0.1, what="%s brought into view by the wheel" % css)

    def test_smaller_windows_and_zoom_reflow_with_everything_in_reach(self):
        from selenium.webdriver.common.keys import Keys
        from selenium.webdriver.common.action_chains import ActionChains
        lines = [dict(LINES[i % 3], start=float(i), end=i + 1.0, text="Line %d as stored." % (i + 1)) for i in range(30)]
        sid = self.transcript_session("Reflow", lines)
        header = ("#record-btn", "#import-btn", "#settings-btn", "#help-btn")
        session = ("#title-input", "#retranscribe-btn", "#export-btn", "#delete-btn", "#tab-transcript", "#tab-summary")
        last = '#lines .line[data-index="29"] .text'
        # 820 x 520 at 200 % zoom, the same at 128 %, the narrowest a page must serve, and wide but short.
        for width, height in ((410, 260), (640, 400), (320, 480), (1000, 400)):
            with self.subTest(size="%dx%d" % (width, height)):
                self.viewport(width, height)
                self.load()
                self.open(sid)
                self.wait_css("#lines .line")
                self.screenshot("page-reflow-%dx%d.png" % (width, height))
                # The page reflows: nothing reaches past the view's right edge, nothing needs scrolling across.
                self.assertLessEqual(self.js("return document.documentElement.scrollWidth"), width)
                for css in header + session:
                    r = self.find(css).rect
                    self.assertGreaterEqual(r["x"], 0, css)
                    self.assertLessEqual(r["x"] + r["width"], width, css)
                # The wheel brings the last line into view, and takes the page back to the header.
                self.wheel_to(last)
                self.assertGreater(self.js("return document.scrollingElement.scrollTop"), 0)
                self.screenshot("page-reflow-%dx%d-end.png" % (width, height))
                for css in ("#delete-btn", "#tab-summary", "#help-btn", "#record-btn"):
                    self.wheel_to(css)
                # From the top (a click on the name there sets where Tab starts), the keyboard reaches every
                # control of the header and of the session, and each is in sight when it has the focus.
                self.wheel_to("#brand")
                self.find("#brand").click()
                reached = {}
                named = "const a = arguments[0]; return a.id || (a.matches('#lines .text') ? 'line-' + a.dataset.index : '')"
                for _ in range(60):
                    ActionChains(self.driver).send_keys(Keys.TAB).perform()
                    focus = self.js("return document.activeElement")
                    key = self.js(named, focus)
                    if key:
                        reached[key] = self.js(self.IN_SIGHT, focus)
                # (The other tabs are reached from the chosen one by the arrow keys.)
                for key in [c[1:] for c in header + session if c != "#tab-summary"] + ["line-0"]:
                    self.assertTrue(reached.get(key), "%s reached by Tab and in sight" % key)
                # The dialogs fit the view, and the wheel reaches the end of what they hold.
                for button, dialog, end in (("#settings-btn", "#settings-dlg", "#settings-dlg section:last-of-type h3"),
                                             ("#help-btn", "#help-dlg", "#about-version")):
                    self.wheel_to(button)
                    self.click(button)
                    box = self.wait_css(dialog)
                    self.assertTrue(self.js(self.IN_VIEW, box), dialog)
                    self.wheel_to(end)
                    self.assertTrue(self.js(self.IN_VIEW, self.find(dialog + " footer .primary")), dialog)
                    ActionChains(self.driver).send_keys(Keys.ESCAPE).perform()
                    wait_for(lambda: not self.find(dialog).is_displayed(), what=dialog + " to close")
        # The window's own size keeps its layout: the transcript scrolls in its pane, the page not at all.
        self.viewport(820, 520)
        self.load()
        self.open(sid)
        self.wait_css("#lines .line")
        self.assertEqual(self.js("const d = document.scrollingElement; return [d.scrollWidth <= 820, d.scrollHeight <= 520]"), [True, True])
        self.assertGreater(self.overflow("#pane-transcript")[1], 0)
        self.assertEqual(self.find("#sidebar").rect["width"], 272)


class SmallWindowTest(SessionHelpers, PageTest):
    """The page in the host at the narrowest width a page must serve, at the window's size at 200 % zoom and at
    the window's own size: every notice wraps inside the view, Stop stays under the pointer whatever the
    recording's status says, and an answer shows beside the button that asked for it."""

    routes = ("/api/sessions", "/api/terms", "/api/system")
    bridge = True
    SIZES = ((320, 480), (410, 260), (820, 520))
    FAILING = ("Could not write the recording to disk: there is no free space in /home/u/.local/share/Velatone/"
               "recordings. What is being recorded now is lost. Free up space on that disk; the recording is "
               "saved again as soon as there is room.")
    MIC = {"name": "Built-in Audio Analog Stereo", "volume": 0.6}

    def viewport(self, width, height):
        LayoutTest.viewport(self, width, height)

    def started(self, warning=None):
        self.host_event({"event": "started", "warning": warning, "mic": self.MIC})
        self.wait_css("#stop-btn")

    def stopped(self, message=None):
        self.host_event(dict({"event": "stopped"}, **({"message": message, "kept_seconds": 72} if message else {})))
        self.wait_css("#record-btn")

    # Where each notice's text and buttons lie, and how far the page and the notices reach across.
    NOTICES = """
      const box = (n) => { const r = n.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom }; };
      const banners = document.getElementById('banners');
      return { view: document.documentElement.clientWidth, page: document.documentElement.scrollWidth,
               across: banners.scrollWidth - banners.clientWidth,
               notices: Array.from(document.querySelectorAll('.banner')).map((b) => {
                 const style = getComputedStyle(b);
                 return { key: b.dataset.key, msg: box(b.querySelector('.msg')), buttons: Array.from(b.querySelectorAll('button'), box),
                          room: b.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight) };
               }),
               toasts: Array.from(document.querySelectorAll('#toasts .toast'), box) };"""

    def assert_notices_fit(self, keys):
        wait_for(lambda: set(keys) <= set(self.js("return Array.from(document.querySelectorAll('.banner'), b => b.dataset.key)")),
                 what="the notices " + ", ".join(keys))
        laid = self.js(self.NOTICES)
        self.assertLessEqual(laid["page"], laid["view"], "the page scrolls sideways")
        self.assertLessEqual(laid["across"], 0, "the notices scroll sideways")
        for notice in laid["notices"]:
            msg = notice["msg"]
            # The text keeps a readable line (a squeezed column of one word a line fails)...
            self.assertGreaterEqual(msg["right"] - msg["left"], min(240, notice["room"] - 1), notice["key"])
            for button in notice["buttons"]:
                # ...and each button stands whole in the view, beside the text or below it.
                self.assertGreaterEqual(button["left"], -0.5, notice["key"])
                self.assertLessEqual(button["right"], laid["view"] + 0.5, notice["key"])
                self.assertTrue(button["left"] >= msg["right"] - 0.5 or button["top"] >= msg["bottom"] - 0.5, notice["key"])
        for toast in laid["toasts"]:
            self.assertGreaterEqual(toast["left"], -0.5)
            self.assertLessEqual(toast["right"], laid["view"] + 0.5)

    def test_every_notice_wraps_inside_the_view(self):
        self.backend.request("POST", "/api/terms/accept")  # the consent reminder shows once the terms are accepted
        self.addCleanup(self.js, harness.FORGET_KEPT)
        low_disk = {"chip": "Test CPU", "ram_gb": 16, "free_gb": 1.2, "record_hours_free": 6, "ram_min_gb": 8,
                    "ram_recommended_gb": 16, "level": "low_disk"}
        for width, height in self.SIZES:
            with self.subTest(size="%dx%d" % (width, height)):
                self.viewport(width, height)
                self.load()
                self.wait_started()
                # What an earlier version kept of a session's edits, offered to copy.
                self.js("localStorage.setItem('velatone.unsaved.gone-session', JSON.stringify({ title: arguments[0] }))",
                        "A title typed long ago in a version of the editor that kept no more than this")
                self.load()
                self.wait_started()
                self.js(fake_fetch("/api/system", json.dumps(low_disk), "application/json"))
                self.started("Computer audio isn't allowed yet, so only your microphone is being recorded.")
                self.host_event({"event": "silence", "minutes": 5})
                self.host_event({"event": "quiet_mic", "name": "Built-in Audio Analog Stereo", "volume": 0.02})
                self.host_event({"event": "write_failed", "message": self.FAILING})
                self.host_event({"event": "engine_restarting"})
                self.assert_notices_fit(("consent", "kept-gone-session", "rec", "silence", "quiet", "disk", "system", "engine"))
                self.screenshot("page-notices-%dx%d.png" % (width, height))
                # After the stop: what was kept and lost, and why it stopped.
                self.stopped("The recording was stopped. 1:12 of it was saved; 0:59 could not be written to disk and is lost.")
                self.host_event({"event": "autostopped", "reason": "microphone",
                                 "message": "The microphone was disconnected. The recording was stopped and saved."})
                self.assert_notices_fit(("rec-lost", "rec"))

    def test_stop_stays_under_the_pointer_whatever_the_status_says(self):
        from selenium.webdriver.common.actions.action_builder import ActionBuilder
        others = ["#import-btn", "#settings-btn", "#help-btn"]
        places = """return arguments[0].map((css) => {
            const r = document.querySelector(css).getBoundingClientRect();
            return [css, Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)]; })"""

        def where(first):
            return [p[1:] for p in self.js(places, [first] + others)]
        for width, height in self.SIZES:
            with self.subTest(size="%dx%d" % (width, height)):
                self.viewport(width, height)
                self.load()
                self.wait_started()
                ready = where("#record-btn")
                # Stop takes Record's place, and nothing else moves as the recording starts.
                self.started()
                self.assertEqual(where("#stop-btn"), ready)
                # Writing fails: the time says so and counts what is lost, and nothing moves.
                self.host_event({"event": "write_failed", "message": self.FAILING})
                self.wait_text("#rec-lost", "Not being saved")
                self.assertEqual(where("#stop-btn"), ready)
                wait_for(lambda: (clock_seconds(self.find("#rec-lost").text) or 0) >= 1, what="the lost time counting")
                self.assertEqual(where("#stop-btn"), ready)
                self.host_event({"event": "write_resumed", "message": ""})
                wait_for(lambda: re.fullmatch(r"\d+:\d\d lost", self.find("#rec-lost").text), what="the lost time kept")
                self.assertEqual(where("#stop-btn"), ready)
                # A click where Stop stood when the recording started stops it.
                x, y, w, h = ready[0]
                click = ActionBuilder(self.driver)
                click.pointer_action.move_to_location(x + w // 2, y + h // 2).click()
                click.perform()
                wait_for(lambda: self.posted("stop"), what="the click to reach Stop")
                self.stopped()
                self.js("window.__posted.length = 0")

    def test_sound_settings_answer_shows_beside_its_button_in_view(self):
        missing = ("No sound settings program was found on this computer. Install pavucontrol (PulseAudio Volume "
                   "Control), for example with \"sudo apt install pavucontrol\", to choose the microphone and its volume.")
        # Every button of the settings that opens the sound settings on this desktop.
        buttons = ("#open-privacy", "#open-sound", '#perm-section [data-perm="mic"]')
        placed = """
          const button = document.querySelector(arguments[0]), note = document.getElementById('sound-settings-note');
          const body = note.closest('.body').getBoundingClientRect();
          const inside = (n) => { const r = n.getBoundingClientRect();
            return r.height > 0 && r.top >= body.top - 1 && r.bottom <= body.bottom + 1 && r.top >= -1 && r.bottom <= innerHeight + 1; };
          return { beside: button.closest('.perm-row').nextElementSibling === note, note: inside(note), button: inside(button) };"""
        for width, height in ((820, 520), (410, 260)):
            for button in buttons:
                with self.subTest(size="%dx%d" % (width, height), button=button):
                    self.viewport(width, height)
                    self.load()
                    self.wait_started()
                    self.click("#settings-btn")
                    self.wait_css("#perm-section")
                    self.host_event({"event": "perms", "mic": "ask", "screen": False, "screen_asked": True, "notify": "ask",
                                     "name": "Desk mic", "volume": 0.4})
                    self.click(button)
                    self.host_event({"event": "no_sound_settings", "message": missing})
                    wait_for(lambda: self.find("#sound-settings-note").text == missing, what="the answer")
                    self.assertEqual(self.js(placed, button), {"beside": True, "note": True, "button": True})
                    self.screenshot("page-no-sound-settings-%dx%d.png" % (width, height))


class SessionStateTest(SessionHelpers, PageTest):
    """Every state of a session as the list, the header and the panels show it."""

    routes = ("/api/sessions", "/api/import")
    model_server = True

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.wav = make_tone(cls.tmp, 5)

    def unqueued_session(self, title):
        """A session left "processing" with no job, as a record written while the engine ran leaves it."""
        sid = self.backend.import_file(self.wav, title + ".wav")
        self.backend.wait_settled(sid)
        self.backend.edit_record(sid, status="processing", error=None)
        return sid

    def state(self, sid):
        return self.js("""
          const item = document.querySelector('#session-list .item[data-sid="' + arguments[0] + '"]');
          const shown = (n) => !!n && n.offsetParent !== null;
          return {
            item: item.querySelector('.badge').textContent, head: document.querySelector('#meta-status .badge').textContent,
            item_bar: shown(item.querySelector('.bar')), panel_bar: shown(document.getElementById('progress-bar')),
            progress: shown(document.getElementById('progress-panel')) ? document.getElementById('progress-panel').textContent : null,
            error: shown(document.getElementById('error-panel')) ? document.getElementById('error-panel').textContent : null,
            export: !document.getElementById('export-btn').disabled,
          };""", sid)

    def fake_progress(self, sid, record):
        """Answers for the session's job with `record`, in the list and on the progress route, as the engine
        would (the requests still go to the engine, whose replies prove themselves), until the page sets
        window.__fakeProgress to false."""
        self.js(AS_THE_ENGINE_JS + """
          const sid = arguments[0], record = arguments[1];
          const real = window.fetch;
          window.__fakeProgress = true;
          window.fetch = async function (url, init) {
            const path = String(url);
            if (!window.__fakeProgress) return real.call(this, url, init);
            const res = await real.call(this, url, init);
            if (path === "/api/sessions/" + sid + "/progress")
              return window.__asTheEngine(res, JSON.stringify(record), "application/json");
            if (path !== "/api/sessions" || !res.ok) return res;
            const list = (await res.json()).map((s) => (s.id === sid ? Object.assign(s, { progress: record }) : s));
            return window.__asTheEngine(res, JSON.stringify(list), "application/json");
          };""", sid, record)

    def test_processing_session_without_a_job_says_when_it_is_transcribed(self):
        sid = self.unqueued_session("Left over")
        self.load()
        self.open(sid)
        wait_for(lambda: self.state(sid)["item"] == "Not queued", what="the session to show as not queued")
        state = self.state(sid)
        self.assertEqual(state["head"], "Not queued")
        self.assertIn("transcribed when Velatone next starts", state["progress"])
        note = '#session-list .item[data-sid="%s"] .stage' % sid
        self.assertIn("Transcribed when Velatone next starts", self.find(note).text)
        self.assertLessEqual(self.js("const n = document.querySelector(arguments[0]); return n.scrollWidth - n.clientWidth", note), 0)
        self.assertEqual((state["item_bar"], state["panel_bar"], state["error"], state["export"]), (False, False, None, False))
        self.screenshot("page-not-queued.png")
        # And so it is: started again, the engine takes the session up (the job fails here: no models).
        self.backend.halt()
        self.backend.start()
        self.wait_text('#session-list .item[data-sid="%s"] .badge' % sid, "Failed", timeout=60)
        self.wait_css("#error-panel")

    def test_job_whose_outcome_could_not_be_saved_shows_the_failure(self):
        message = "Could not save the transcript: No space left on device"
        sid = self.unqueued_session("Disk full")
        self.load()
        self.open(sid)
        # The engine's progress record of such a job.
        self.fake_progress(sid, {"stage": message, "error": message, "pct": None, "eta": None, "log": ["Queued", message],
                                 "started": 1760000000, "queued_ahead": 0, "elapsed": 12})
        wait_for(lambda: self.state(sid)["item"] == "Failed", what="the failure to show")
        state = self.state(sid)
        self.assertEqual(state["head"], "Failed")
        self.assertIn(message, state["error"])
        self.assertEqual((state["progress"], state["item_bar"]), (None, False))

    def test_job_waiting_for_room_shows_why_and_keeps_its_lock(self):
        message = ("Could not save the transcript: there is no free space left in /data. Free some space on that "
                   "disk: the transcript is saved as soon as there is room.")
        sid = self.unqueued_session("Disk full")
        self.load()
        self.open(sid)
        # The engine's progress record of a session held for room.
        self.fake_progress(sid, {"stage": "Waiting for free space", "pct": None, "eta": None,
                                 "log": ["09:00:00  Transcription finished in 40 s"], "started": 1760000000,
                                 "queued_ahead": 0, "elapsed": 12, "held": message, "tries": 3})
        controls = """
          return { lock: document.getElementById('job-lock').offsetParent !== null,
                   again: !document.getElementById('retranscribe-btn').disabled };"""
        wait_for(lambda: self.state(sid)["item"] == "Waiting for space", what="the wait for room to show")
        state = self.state(sid)
        self.assertEqual(state["head"], "Waiting for space")
        self.assertIn("Waiting for free space", state["progress"])
        self.assertIn(message, state["progress"])
        self.assertIn("Tried 3 times", state["progress"])
        self.assertEqual((state["error"], state["item_bar"], state["panel_bar"]), (None, False, False))
        self.assertIn("Goes on once there is free space",
                      self.find('#session-list .item[data-sid="%s"] .stage' % sid).text)
        # Still "processing": its lines stay locked and it is not offered again, since it is saved by itself.
        self.assertEqual(self.js(controls), {"lock": True, "again": False})
        self.screenshot("page-waiting-for-room.png")
        # Once it has run again, the record, the badge, the lock and the button all say so.
        self.backend.edit_record(sid, status="done", segments=LINES)
        self.js("window.__fakeProgress = false;")
        self.wait_text('#session-list .item[data-sid="%s"] .badge' % sid, "✓ Done")
        wait_for(lambda: self.js(controls) == {"lock": False, "again": True}, what="the lock to go")
        self.assertEqual(self.state(sid)["head"], "✓ Done")

    def test_length_of_a_session_being_transcribed_is_its_audios(self):
        self.models.hold()
        try:
            sid = self.backend.import_file(self.wav, "Running.wav")
            self.load()
            self.wait_css('#session-list .item[data-sid="%s"]' % sid)
            if self.backend.get("/api/sessions/%s/progress" % sid) is None:
                self.skipTest("this backend's job ends before it fetches a model, so no job can be kept running")
            self.assertEqual(self.backend.session(sid)["duration"], 0)
            self.wait_text('#session-list .item[data-sid="%s"] .when' % sid, "· 0:05")
            self.open(sid)
            self.wait_text("#meta-duration", "0:05")
            self.assertEqual(self.state(sid)["item"], "Waiting")
        finally:
            self.models.release()
        self.backend.wait_settled(sid)

    def test_export_is_offered_once_there_is_a_transcript(self):
        sid = self.unqueued_session("Export")
        cases = [
            ("processing", [], False),
            ("processing", LINES, True),  # transcribed again: the earlier transcript stays until the new one
            ("error", [], False),
            ("done", [], True),  # no speech found: the transcript is empty, and says so
            ("done", LINES, True),
        ]
        for status, lines, offered in cases:
            with self.subTest(status=status, lines=len(lines)):
                self.backend.edit_record(sid, status=status, segments=lines, speakers=SPEAKERS if lines else {})
                self.load()
                self.open(sid)
                wait_for(lambda: self.state(sid)["export"] == offered, what="the export button")
                self.holds(lambda: self.state(sid)["export"] == offered, seconds=0.3, what="the export button")


if __name__ == "__main__":
    harness.main()
