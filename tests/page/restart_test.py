#!/usr/bin/env python3
"""The editor page across the engine's end and new start: what it keeps in the
browser is sealed, its media go on with the new start's token, and the return
shows at once.

Usage: restart_test.py --backend PATH [--out DIR] [TestClass[.test_name] ...]
Exits 77 (skipped) when chromium, its driver, selenium or the backend program
is missing.
"""

import json
import os
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import PageTest, wait_for, make_speech  # noqa: E402
from page_test import AS_THE_ENGINE_JS, LINES, KEPT, SEAL_JS, kept_texts, SessionHelpers, gate_requests, make_tone, seal_key  # noqa: E402


class RestartHelpers(SessionHelpers):
    def tearDown(self):
        self.js(harness.FORGET_KEPT)
        super().tearDown()

    def rename(self, text):
        from selenium.webdriver.common.keys import Keys
        title = self.find("#title-input")
        self.replace_text(title, text)
        title.send_keys(Keys.ENTER)

    def storage(self):
        """Everything the browser keeps for the address, names and values, as one text."""
        return self.js("return Object.keys(localStorage).map((k) => k + '=' + localStorage.getItem(k)).join('\\n')")

    def sealed(self, sid, item, key=None):
        text = item if isinstance(item, str) else json.dumps(item)
        value = self.driver.execute_async_script(SEAL_JS, key or seal_key(self.backend), sid, text)
        self.assertFalse(value.startswith("failed"), value)
        return value

    def plant(self, name, value):
        self.js("localStorage.setItem(arguments[0], arguments[1])", KEPT + name, value)

    def notices(self):
        return self.texts(".banner .msg")


class SealedKeptTest(RestartHelpers, PageTest):
    """Any page at the address reads the browser's storage: the edits kept there are sealed with a key
    that only the engine's own page gets, the same at every start."""

    routes = ("/api/sessions", "/api/import")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.wav = make_speech(cls.tmp, "What is kept is sealed.")

    def test_edits_kept_while_the_engine_is_down_are_sealed_and_saved_after_its_new_start(self):
        sid = self.transcript_session("Board salaries")
        self.load()
        self.open(sid)
        self.assertFalse(self.find_all('meta[name="velatone-seal"]'), "the key's tag stays in the page")
        # This page's saves never go through, so that the page loaded after the engine's new start is the
        # one that opens what it kept.
        gate_requests(self, "PUT", "/api/sessions/")
        self.js("window.__gate.mode = 'fail'")
        self.backend.halt()
        try:
            self.rename("Board salaries, confidential")
            self.edit_line(1, "Yes, the salary of Ann first.")
            wait_for(lambda: "Not saved" in self.find("#save-state").text, timeout=30, what="the save to wait")
            wait_for(lambda: any(v and "salary of Ann" in v and "confidential" in v for v in kept_texts(self).values()),
                     what="both edits kept")
            stored = self.storage()
            for text in ("Board salaries", "salary of Ann", "confidential", LINES[1]["text"]):
                self.assertNotIn(text, stored)
        finally:
            self.backend.start()
        self.load()
        wait_for(lambda: self.backend.session(sid)["title"] == "Board salaries, confidential", timeout=60,
                 what="the kept title")
        self.assertEqual(self.texts_of(sid)[1], "Yes, the salary of Ann first.")
        wait_for(lambda: kept_texts(self) == {}, what="the kept edits to go once saved")

    def test_entries_kept_in_the_clear_are_still_saved_and_sealed_meanwhile(self):
        sid = self.transcript_session("Plain entries")
        change = {"what": "line", "index": 2, "start": LINES[2]["start"], "old": LINES[2]["text"], "value": "Fine by Ann."}
        # Edits of a page that was gone, kept in the clear; a list of earlier edits kept without what they
        # replaced, which is only offered to copy.
        self.load()
        self.wait_started()
        self.plant(sid + "#gonepage", json.dumps({"revision": None, "at": 1000, "changes": [change]}))
        other = self.transcript_session("Plain offer")
        self.plant(other, json.dumps({"title": "A title typed long ago"}))
        self.load()
        wait_for(lambda: self.texts_of(sid)[2] == "Fine by Ann.", what="the plain edit")
        self.wait_text('.banner[data-key="kept-%s"]' % other, "A title typed long ago")
        wait_for(lambda: "A title typed long ago" not in self.storage(), what="the offer to be sealed")
        self.assertEqual({k: json.loads(v) for k, v in kept_texts(self).items()}, {KEPT + other: {"title": "A title typed long ago"}})
        # Sealed, it is still offered, until dismissed.
        self.load()
        self.wait_text('.banner[data-key="kept-%s"]' % other, "A title typed long ago")
        self.click('.banner[data-key="kept-%s"] button[aria-label="Dismiss notice"]' % other)
        wait_for(lambda: kept_texts(self) == {}, what="the offer to go once dismissed")

    def test_entries_whose_seal_does_not_open_are_set_aside(self):
        sid = self.transcript_session("Broken seals")
        self.load()
        self.wait_started()
        change = lambda i, text: {"revision": None, "at": 1000, "sessionTitle": "Broken seals", "changes": [  # noqa: E731
            {"what": "line", "index": i, "start": LINES[i]["start"], "old": LINES[i]["text"], "value": text, "at": 1000}]}
        good = self.sealed(sid, change(2, "Fine by all of us."))
        altered = json.loads(self.sealed(sid, change(0, "Altered words.")))
        altered["sealed"] = ("B" if altered["sealed"][20] != "B" else "C").join([altered["sealed"][:20], altered["sealed"][21:]])
        cases = {
            "anotherkey": self.sealed(sid, change(0, "Words of another key."), "ab" * 32),
            "altered": json.dumps(altered),
            "moved": self.sealed("0123456789", change(0, "Words of another session.")),
            "notbase64": json.dumps({"sealed": "%%% not base64 %%%"}),
            "notjson": "{sealed",
        }
        for page, value in cases.items():
            self.plant(sid + "#" + page, value)
        self.plant(sid + "#goodpage", good)
        self.load()
        wait_for(lambda: self.texts_of(sid)[2] == "Fine by all of us.", what="the entry that opens")
        self.wait_started()
        self.holds(lambda: self.texts_of(sid)[:2] == [LINES[0]["text"], LINES[1]["text"]], seconds=1, what="the other lines")
        # Those that do not open stay as they were, unused; the page goes on.
        self.assertEqual(self.js("return Object.keys(localStorage).filter((k) => k.startsWith(arguments[0])).sort()", KEPT),
                         sorted(KEPT + sid + "#" + page for page in cases))
        for page, value in cases.items():
            self.assertEqual(self.js("return localStorage.getItem(arguments[0])", KEPT + sid + "#" + page), value, page)
        self.assertEqual(self.notices(), [])
        wait_for(lambda: [l for l in self.backend.log_lines() if l.get("ev") == "kept_edits_unopened"], what="the log line")
        self.open(sid)
        self.edit_line(1, "Yes, edited after all that.")
        wait_for(lambda: self.texts_of(sid)[1] == "Yes, edited after all that.", what="an edit after it")


# Every audio element the page makes for itself counts its failures in window.__audioFailures.
COUNT_AUDIO_FAILURES = """
  window.__audioFailures = 0;
  const RealAudio = window.Audio;
  window.Audio = function () {
    const a = new RealAudio(...arguments);
    a.addEventListener("error", () => { window.__audioFailures++; });
    return a;
  };
"""

# The session list, answered in the engine's place (with its proof, without the mark of its start) with
# the given sessions; every other request goes on as it is.
# The page's next read of the list answered with the list given, in the engine's own reply (so that it
# proves itself), which is held until the test releases it (window.__releaseList): the test can end the
# engine between the reply and the page's use of it.
LIST_JS = AS_THE_ENGINE_JS + """
  const list = arguments[0], real = window.fetch;
  window.__listHeld = false;
  const released = new Promise((resolve) => { window.__releaseList = resolve; });
  window.fetch = async function (url, init) {
    if (new URL(String(url), location.href).pathname !== "/api/sessions") return real.call(this, url, init);
    const res = await real.call(this, url, init);
    window.fetch = real;
    window.__listHeld = true;
    await released;
    return window.__asTheEngine(res, JSON.stringify(list), "application/json");
  };
"""


PLAYER_JS = """
  const p = document.getElementById('player'), note = document.getElementById('player-error');
  return { time: p.currentTime, paused: p.paused, error: p.error && p.error.code, src: p.getAttribute('src') || '',
           message: note && !note.hidden ? note.textContent : '' };
"""


class PlaybackReturnTest(RestartHelpers, PageTest):
    """The player's address, and those of the audio read for a session's length, carry the token of the
    engine's start: after a new start they are given anew, and playback goes on where it was."""

    routes = ("/api/sessions", "/api/import")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Ten minutes: far more than the browser reads ahead, so that a seek asks the engine again.
        cls.sid = cls.backend.import_file(make_tone(cls.tmp, 600, "long.wav"), "Long meeting.wav")
        cls.backend.wait_settled(cls.sid)

    def player(self):
        return self.js(PLAYER_JS)

    def play_from(self, seconds):
        self.js("const p = document.getElementById('player'); p.currentTime = arguments[0]; p.play().catch(() => {});", seconds)

    def plays_past(self, seconds):
        state = self.player()
        return not state["paused"] and state["time"] > seconds and state["error"] is None and not state["message"]

    def token(self):
        return self.backend.page_secrets()["page"]

    def test_playback_goes_on_from_its_place_after_a_new_start(self):
        self.load()
        self.open(self.sid)
        self.play_from(300)
        wait_for(lambda: self.plays_past(300.5), what="playback")
        place = self.player()["time"]
        self.backend.halt()
        self.backend.start()
        token = self.token()
        # The page learns the new start's token and gives the player its address anew: it plays on from
        # where it was (from its start it would need five minutes to get there).
        wait_for(lambda: "page=" + token in self.player()["src"], timeout=30, what="the new start's address")
        wait_for(lambda: self.plays_past(place + 1), timeout=30, what="playback from the same place")
        # A seek far ahead asks the new engine for the rest of the file.
        self.play_from(590)
        wait_for(lambda: self.plays_past(590.5), timeout=30, what="playback after a seek")

    def test_a_failure_while_the_engine_is_away_is_told_and_playback_goes_on_once_it_is_back(self):
        self.load()
        self.open(self.sid)
        self.play_from(60)
        wait_for(lambda: self.plays_past(60.5), what="playback")
        self.backend.halt()
        try:
            self.play_from(500)
            self.wait_text("#player-error", "Velatone’s engine is not answering. It goes on from here once the engine is back.",
                           timeout=60)
            self.screenshot("page-player-engine-away.png")
        finally:
            self.backend.start()
        wait_for(lambda: self.plays_past(500.5), timeout=60, what="playback from where it was asked for")

    def test_a_player_that_fails_with_the_engine_there_says_so_and_plays_when_asked_again(self):
        self.load()
        self.open(self.sid)
        audio = os.path.join(self.backend.data, self.sid, "audio.wav")
        os.rename(audio, audio + ".away")
        try:
            self.play_from(200)
            self.wait_text("#player-error", "The recording could not be played. Choose Try again")
            self.click("#player-retry")
            self.wait_text("#player-error", "The recording could not be played.")
        finally:
            os.rename(audio + ".away", audio)
        # Asked again, it plays from where it was asked to.
        self.click("#player-retry")
        wait_for(lambda: self.plays_past(200.5), timeout=30, what="playback after Try again")

    def test_lengths_read_from_the_audio_are_read_again_after_a_new_start(self):
        # The engine ends as the list shows a session being transcribed, whose length is read from its
        # audio: that read fails, and is made again with the new start's token.
        tone = self.backend.import_file(make_tone(self.tmp, 7, "short.wav"), "Short call.wav")
        self.backend.wait_settled(tone)
        [item] = [dict(s, status="processing", duration=0, progress=None) for s in self.backend.get("/api/sessions")
                  if s["id"] == tone]
        self.load()
        self.wait_started()
        self.js(COUNT_AUDIO_FAILURES)
        self.js(LIST_JS, [item])
        self.js("window.dispatchEvent(new Event('focus'))")
        wait_for(lambda: self.js("return window.__listHeld"), timeout=30, what="the page's read of the list")
        self.backend.halt()
        try:
            self.js("window.__releaseList()")
            wait_for(lambda: self.js("return window.__audioFailures") > 0, timeout=30, what="the length's read to fail")
            self.assertNotIn("0:07", self.find('#session-list .item[data-sid="%s"] .when' % tone).text)
        finally:
            self.backend.start()
        self.wait_text('#session-list .item[data-sid="%s"] .when' % tone, "· 0:07", timeout=30)


# The page's clock for timers of half a second or more, which moves only when the test moves it
# (window.__advance): shorter ones, and everything else, run as they are. Each of the page's requests is
# noted with the clock's time (window.__clock.starts); window.__settled() tells whether the page has no
# request under way and no short timer waiting.
FAKE_CLOCK_JS = """
(() => {
  const realSet = window.setTimeout.bind(window), realClear = window.clearTimeout.bind(window);
  const clock = window.__clock = { now: 0, held: new Map(), next: 1, inflight: 0, starts: [] };
  const short = new Map();
  const run = (fn, args) => { if (typeof fn === "function") fn(...args); };
  const soon = (fn, args, ms) => {
    const id = realSet(() => { short.delete(id); run(fn, args); }, ms);
    short.set(id, true);
    return id;
  };
  window.setTimeout = function (fn, delay, ...args) {
    const ms = Number(delay) || 0;
    if (ms < 500) return soon(fn, args, ms);
    const id = 1e9 + clock.next++;
    clock.held.set(id, { due: clock.now + ms, fn: fn, args: args });
    return id;
  };
  window.clearTimeout = function (id) {
    if (clock.held.delete(id)) return;
    short.delete(id);
    realClear(id);
  };
  // Moves the clock to the first timer due by `until` (else to `until`), runs those due then, and
  // answers the clock's time.
  window.__advance = (until) => {
    let to = until;
    for (const t of clock.held.values()) to = Math.min(to, t.due);
    clock.now = Math.max(clock.now, to);
    for (const [id, t] of Array.from(clock.held)) {
      if (t.due > clock.now) continue;
      clock.held.delete(id);
      soon(t.fn, t.args, 0);
    }
    return clock.now;
  };
  window.__settled = () => short.size === 0 && clock.inflight === 0;
  const realFetch = window.fetch;
  window.fetch = function (url, init) {
    clock.inflight++;
    clock.starts.push(clock.now);
    return realFetch.apply(this, arguments).finally(() => { clock.inflight--; });
  };
})();
"""


class ReturnNoticeTest(RestartHelpers, PageTest):
    """With edits waiting, the page looks for the engine at least every two seconds however long it was
    away, so that its return shows and saves them at once. The page's clock moves only as the test moves
    it, timer by timer, each timer's work done before the next."""

    routes = ("/api/sessions", "/api/import")
    extra_js = FAKE_CLOCK_JS

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.wav = make_speech(cls.tmp, "The return shows at once.")

    def run_clock(self, ms):
        """Moves the page's clock `ms` milliseconds on; answers its time."""
        until = self.js("return window.__clock.now") + ms
        while True:
            wait_for(lambda: self.js("return window.__settled()"), what="the page's work")
            now = self.js("return window.__advance(arguments[0])", until)
            if now >= until:
                wait_for(lambda: self.js("return window.__settled()"), what="the page's work")
                return now

    def test_while_edits_wait_the_engine_is_looked_for_every_two_seconds_and_its_return_shows(self):
        sid = self.transcript_session("Long outage")
        self.load()
        self.open(sid)
        self.backend.halt()
        try:
            self.rename("Long outage, renamed")
            wait_for(lambda: self.js("return window.__settled()"), what="the page's work")
            start = self.js("return window.__clock.now")
            end = self.run_clock(90000)
            self.assertIn("Velatone’s engine has stopped", self.find('.banner[data-key="engine"]').text)
            self.assertIn("Not saved", self.find("#save-state").text)
            tries = [t for t in self.js("return window.__clock.starts") if t >= start] + [end]
            self.assertLessEqual(max(b - a for a, b in zip(tries, tries[1:])), 2000, tries)
        finally:
            self.backend.start()
        self.run_clock(2000)
        self.assertFalse(self.find_all('.banner[data-key="engine"]'))
        self.assertEqual(self.backend.session(sid)["title"], "Long outage, renamed")
        self.assertIn("All changes saved", self.find("#save-state").text)

if __name__ == "__main__":
    harness.main()
