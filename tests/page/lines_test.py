#!/usr/bin/env python3
"""The transcript's lines in the editor page on a long session: what a screen
reader learns of them, how the keyboard reaches them, the size of their play
buttons, where a focused line stands, and lines drawn a slice at a time.

Usage: lines_test.py --backend PATH [--out DIR] [TestClass[.test_name] ...]
Exits 77 (skipped) when chromium, its driver, selenium or the backend program
is missing.
"""

import os
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import PageTest, wait_for, make_speech  # noqa: E402
from page_test import SessionHelpers  # noqa: E402

LONG = 4500
WORDS = "so the budget for next quarter is what we agreed on and I think deadline release customer".split()


def long_lines(count):
    return [{"start": round(i * 2.4, 2), "end": round(i * 2.4 + 2.3, 2), "speaker": "S%d" % (i % 3),
             "text": "Line %d: %s." % (i + 1, " ".join(WORDS[(i * 7 + w) % len(WORDS)] for w in range(9)))}
            for i in range(count)]


# The part of the window where a line is seen: inside the panes around it that scroll, and the view.
SEEN_BOX = """
  const node = arguments[0];
  let top = 0, bottom = innerHeight;
  for (let n = node.parentElement; n && n !== document.body; n = n.parentElement) {
    if (n.scrollHeight <= n.clientHeight || getComputedStyle(n).overflowY === "visible") continue;
    const r = n.getBoundingClientRect();
    top = Math.max(top, r.top + n.clientTop);
    bottom = Math.min(bottom, r.top + n.clientTop + n.clientHeight);
  }
  return [top, bottom];
"""
# Whether a line stands whole where it is seen (to the pixel its fractional edges round to), and nothing
# else is hit at its corners and its middle.
WHOLLY_SEEN = SEEN_BOX.replace("return [top, bottom];", """
  const r = node.getBoundingClientRect();
  if (r.top < top - 1 || r.bottom > bottom + 1 || r.left < -1 || r.right > innerWidth + 1) return false;
  const mine = (x, y) => { const hit = document.elementFromPoint(x, y); return !!hit && node.contains(hit); };
  return mine(r.left + 2, r.top + 2) && mine(r.right - 2, r.bottom - 2) && mine(r.left + r.width / 2, r.top + r.height / 2);
""")


class LongTranscriptTest(SessionHelpers, PageTest):
    """A session of 4,500 lines (and a short one) at the window's size and at 200 % zoom."""

    routes = ("/api/sessions", "/api/import")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            cls.wav = make_speech(cls.tmp, "A long meeting.")
            cls.sid = SessionHelpers.transcript_session(cls, "Long meeting", long_lines(LONG),
                                                        {"S0": "Ana", "S1": "Bo", "S2": "Cy"})
            cls.backend.edit_record(cls.sid, status="done")
        except BaseException:
            cls.tearDownClass()
            raise

    def viewport(self, width, height):
        """The page's view at a size in CSS pixels, as a small window or zoom makes it."""
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                    {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
        self.addCleanup(self.driver.execute_cdp_cmd, "Emulation.setDeviceMetricsOverride",
                        {"width": 820, "height": 520, "deviceScaleFactor": 1, "mobile": False})
        wait_for(lambda: self.js("return [innerWidth, innerHeight]") == [width, height], what="the view's new size")

    def drawn(self):
        """The index of the last line drawn so far (lines are drawn in order), -1 before any."""
        return self.js("const g = document.getElementById('lines').lastElementChild, l = g && g.lastElementChild;"
                       "return l ? Number(l.dataset.index) : -1;")

    def open_long(self):
        self.load()
        self.open(self.sid)
        wait_for(lambda: self.drawn() == LONG - 1, timeout=60, what="every line drawn")

    def time_button(self, index):
        return self.find('#lines .line[data-index="%d"] .time' % index)

    def press(self, *keys):
        from selenium.webdriver.common.action_chains import ActionChains
        chain = ActionChains(self.driver)
        for key in keys:
            chain.send_keys(key)
        chain.perform()

    def active_line(self):
        """The index of the line that holds the focus, or None."""
        return self.js("const l = document.activeElement.closest('#lines .line'); return l ? Number(l.dataset.index) : null;")

    def wholly_seen(self, index):
        return self.js(WHOLLY_SEEN, self.find('#lines .line[data-index="%d"]' % index))

    def test_screen_readers_learn_the_size_of_the_list_and_the_place_of_each_shown_line(self):
        for width, height in ((820, 520), (410, 260)):
            with self.subTest(size="%dx%d" % (width, height)):
                self.viewport(width, height)
                self.open_long()
                # Every line tells both, the lines out of view too.
                wrong = self.js("""
                  const out = [];
                  document.querySelectorAll('#lines .line').forEach((l, i) => {
                    if (l.getAttribute('aria-setsize') !== arguments[0] || l.getAttribute('aria-posinset') !== String(i + 1)) out.push(i);
                  });
                  return out;""", str(LONG))
                self.assertEqual(wrong, [])
                # The list items in the browser's accessibility tree at the top of the list and further down,
                # where the groups before are skipped: each tells the list's size and its own place.
                self.assertIn(0, self.shown_places())
                self.js("arguments[0].focus()", self.time_button(2000))
                self.assertIn(2000, self.shown_places())

    def shown_places(self):
        """The places of the lines in the browser's accessibility tree, each checked for what it tells."""
        self.driver.execute_cdp_cmd("DOM.getDocument", {"depth": 0})
        nodes = self.driver.execute_cdp_cmd("Accessibility.getFullAXTree", {})["nodes"]
        items = [n for n in nodes if not n.get("ignored") and n.get("role", {}).get("value") == "listitem"
                 and "backendDOMNodeId" in n]
        places = []
        for item in items:
            node = self.driver.execute_cdp_cmd("DOM.describeNode", {"backendNodeId": item["backendDOMNodeId"]})["node"]
            attributes = dict(zip(node["attributes"][::2], node["attributes"][1::2]))
            if "data-index" not in attributes:
                continue  # an item of the session list
            self.assertEqual(attributes.get("aria-setsize"), str(LONG), attributes)
            self.assertEqual(attributes.get("aria-posinset"), str(int(attributes["data-index"]) + 1), attributes)
            places.append(int(attributes["data-index"]))
        return places

    def test_keys_reach_any_line_of_a_long_list_and_focus_it_in_view(self):
        from selenium.webdriver.common.keys import Keys
        # From the play button of one line, a key goes to the play button of another.
        moves = (
            (0, Keys.END, LONG - 1),
            (LONG - 1, Keys.HOME, 0),
            (1999, Keys.ARROW_DOWN, 2000),
            (2001, Keys.ARROW_UP, 2000),
            (LONG - 1, Keys.ARROW_DOWN, LONG - 1),
            (0, Keys.ARROW_UP, 0),
        )
        for width, height in ((820, 520), (410, 260)):
            self.viewport(width, height)
            self.open_long()
            for start, key, expected in moves:
                with self.subTest(size="%dx%d" % (width, height), start=start, key=key):
                    self.js("arguments[0].focus()", self.time_button(start))
                    self.press(key)
                    wait_for(lambda: self.active_line() == expected, what="the focus on line %d" % expected)
                    self.assertTrue(self.js("return document.activeElement.classList.contains('time')"))
                    wait_for(lambda: self.wholly_seen(expected), what="line %d wholly in view" % expected)
            # A view of lines each way: further than one line, in view; at the end, the last line.
            for start, key, further in ((2000, Keys.PAGE_DOWN, 1), (2000, Keys.PAGE_UP, -1), (LONG - 2, Keys.PAGE_DOWN, 1)):
                with self.subTest(size="%dx%d" % (width, height), start=start, key=key):
                    self.js("arguments[0].focus()", self.time_button(start))
                    self.press(key)
                    if start == LONG - 2:
                        wait_for(lambda: self.active_line() == LONG - 1, what="the focus on the last line")
                    else:
                        wait_for(lambda: (self.active_line() - start) * further > 1, what="the focus a view further")
                    wait_for(lambda: self.wholly_seen(self.active_line()), what="the line wholly in view")

    def test_end_pressed_while_lines_are_being_drawn_reaches_the_last_line(self):
        from selenium.webdriver.common.keys import Keys
        self.load()
        # Pressed as soon as the first lines show: the last line is focused once it is drawn.
        self.js("""
          new MutationObserver((records, observer) => {
            const time = document.querySelector('#lines .line .time');
            if (!time) return;
            observer.disconnect();
            time.focus();
            window.__drawnAtKey = document.querySelectorAll('#lines .line').length;
          }).observe(document.getElementById('lines'), { childList: true, subtree: true });""")
        self.click('#session-list .item[data-sid="%s"]' % self.sid)
        wait_for(lambda: self.js("return window.__drawnAtKey"), what="the first lines")
        self.press(Keys.END)
        wait_for(lambda: self.active_line() == LONG - 1, timeout=60, what="the focus on the last line")
        wait_for(lambda: self.wholly_seen(LONG - 1), what="the last line wholly in view")

    def test_play_buttons_are_targets_of_a_good_size(self):
        if not os.path.exists(harness.AXE):
            self.skipTest("axe-core is not in third_party (scripts/setup fetches it)")
        with open(harness.AXE, encoding="utf-8") as f:
            axe = f.read()
        audit = """
          const done = arguments[arguments.length - 1];
          // The lines the browser lays out (those it skips out of view are not shown, nor where they would be).
          const shown = Array.from(document.querySelectorAll('#lines .line-group'))
            .filter((g) => g.firstElementChild.checkVisibility({ contentVisibilityAuto: true }));
          axe.run({ include: shown }, { runOnly: ['target-size'] })
            .then((r) => done(r.violations.map((v) => v.id + ": " + v.nodes.map((n) => n.target.join(" ") + " " + n.failureSummary).join("; "))));
        """
        for width, height in ((820, 520), (410, 260)):
            with self.subTest(size="%dx%d" % (width, height)):
                self.viewport(width, height)
                self.load()
                self.open(self.sid)
                self.wait_css("#lines .line")
                self.js(axe)
                # At the top of the list, and further down.
                for index in (0, 2000):
                    self.js("arguments[0].focus()", self.time_button(index))
                    self.assertEqual(self.driver.execute_async_script(audit), [])
                    small = self.js("""return Array.from(document.querySelectorAll('#lines .line .time')).slice(arguments[0], arguments[0] + 50)
                      .map((b) => b.getBoundingClientRect()).filter((r) => r.width < 24 || r.height < 24).length""", index)
                    self.assertEqual(small, 0)

    def test_a_line_reached_by_tab_stands_wholly_in_view_clear_of_bars_that_stay(self):
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.keys import Keys
        # A bar that stays in place over the transcript: at the top of a page that scrolls as a whole
        # (the header), and at the bottom of the view (a player or a recording bar).
        bars = {
            "none": "",
            "header stays": "#topbar { position: sticky; top: 0; z-index: 5; }",
            "bar below": "#bar-below { position: fixed; left: 0; right: 0; bottom: 0; height: 44px; background: #333; z-index: 5; }",
        }
        for width, height in ((820, 520), (410, 260)):
            for name, css in bars.items():
                with self.subTest(size="%dx%d" % (width, height), bars=name):
                    self.viewport(width, height)
                    self.open_long()
                    self.js("""const s = document.createElement('style'); s.textContent = arguments[0]; document.head.append(s);
                               if (arguments[0].includes('#bar-below')) document.body.append(Object.assign(document.createElement('div'), { id: 'bar-below' }));""", css)
                    # Forwards from the tab through the first lines, then backwards from further down.
                    self.js("document.getElementById('tab-transcript').focus()")
                    for backwards in (False, True):
                        if backwards:
                            self.js("arguments[0].focus()", self.find('#lines .line[data-index="40"] .text'))
                        seen = set()
                        for _ in range(24):
                            keys = ActionChains(self.driver)
                            if backwards:
                                keys.key_down(Keys.SHIFT).send_keys(Keys.TAB).key_up(Keys.SHIFT)
                            else:
                                keys.send_keys(Keys.TAB)
                            keys.perform()
                            index = self.active_line()
                            if index is None:
                                continue
                            seen.add(index)
                            self.assertTrue(self.wholly_seen(index), "line %d, %s" % (index, "backwards" if backwards else "forwards"))
                        self.assertGreaterEqual(len(seen), 8)

    def test_all_lines_are_drawn_and_edits_made_meanwhile_are_kept(self):
        from selenium.webdriver.common.keys import Keys
        count = 10000
        lines = long_lines(count)
        sid = self.transcript_session("Longer meeting", lines, {"S0": "Ana", "S1": "Bo", "S2": "Cy"})
        self.addCleanup(self.backend.request, "DELETE", "/api/sessions/" + sid)
        self.load()
        # As soon as the first lines show, one line is changed and left, and another is typed in and kept.
        self.js("""
          new MutationObserver((records, observer) => {
            const texts = document.querySelectorAll('#lines .line .text');
            if (texts.length < 3) return;
            observer.disconnect();
            window.__drawnAtEdit = document.querySelectorAll('#lines .line').length;
            texts[1].focus();
            texts[1].textContent = "Changed while the rest was drawn.";
            texts[2].focus();
            texts[2].textContent = "Typed while the rest was drawn";
          }).observe(document.getElementById('lines'), { childList: true, subtree: true });""")
        self.click('#session-list .item[data-sid="%s"]' % sid)
        wait_for(lambda: self.drawn() == count - 1, timeout=60, what="every line drawn")
        self.assertLess(self.js("return window.__drawnAtEdit"), count)
        expected = [l["text"] for l in lines]
        expected[1] = "Changed while the rest was drawn."
        expected[2] = "Typed while the rest was drawn"
        self.assertEqual(self.texts("#lines .line .text"), expected)
        self.assertEqual(self.texts("#lines .line .time")[-1], "6:39:57")
        self.assertEqual(self.js("return document.activeElement.closest('.line').dataset.index"), "2")
        # The line typed in is committed now; both edits reach the record.
        self.find('#lines .line[data-index="2"] .text').send_keys(Keys.ENTER)
        wait_for(lambda: [l["text"] for l in self.backend.session(sid)["segments"][1:3]] == expected[1:3],
                 what="both edits saved")
        self.wait_text("#save-state", "All changes saved")
        self.assertEqual(self.texts("#lines .line .text"), expected)

    def test_kept_edit_of_a_far_line_shows_marked_once_its_line_is_drawn(self):
        # Saves never get through, in this page and in the one loaded after it.
        fail_saves = """
          const real = window.fetch;
          window.fetch = function (url, init) {
            if (init && init.method === "PUT") return Promise.reject(new TypeError("Failed to fetch"));
            return real.call(this, url, init);
          };"""
        script = self.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": fail_saves})["identifier"]
        self.addCleanup(self.driver.execute_cdp_cmd, "Page.removeScriptToEvaluateOnNewDocument", {"identifier": script})
        self.addCleanup(self.js, harness.FORGET_KEPT)
        self.open_long()
        far = 4000
        self.js("const t = arguments[0]; t.focus(); t.textContent = 'Kept for a later save.'; t.blur();",
                self.find('#lines .line[data-index="%d"] .text' % far))
        wait_for(lambda: self.js("return Object.keys(localStorage).some((k) => k.startsWith('velatone.unsaved.'))"),
                 what="the edit kept in the browser")
        # The page loaded in its place takes the edit over and shows it on the line, marked as not saved.
        self.open_long()
        line = '#lines .line[data-index="%d"] .text' % far
        wait_for(lambda: self.js("const t = document.querySelector(arguments[0]);"
                                 "return t.textContent === 'Kept for a later save.' && t.classList.contains('unsaved');", line),
                 what="the kept edit on its line")
        self.assertEqual(self.backend.session(self.sid)["segments"][far]["text"], long_lines(LONG)[far]["text"])


if __name__ == "__main__":
    harness.main()
