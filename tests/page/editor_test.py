#!/usr/bin/env python3
"""The editor page while jobs run, in several pages, with sessions deleted
elsewhere, and the notices that tell the user what was not saved.

Usage: editor_test.py --backend PATH [--out DIR] [TestClass[.test_name] ...]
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
from page_test import LINES, SessionHelpers, gate_requests, contrast, parse_colour, behind, COLOURS_JS  # noqa: E402

KEPT = "velatone.unsaved."

AUDIT = """
  const done = arguments[arguments.length - 1];
  axe.run(document).then((r) => done(r.violations.filter((v) => v.impact === "serious" || v.impact === "critical")
    .map((v) => v.id + ": " + v.nodes.map((n) => n.target.join(" ") + " " + n.failureSummary).join("; "))));
"""


class EditorHelpers(SessionHelpers):
    def tearDown(self):
        # Kept edits and their offers outlive a reload by design; the next test starts without them.
        for handle in self.driver.window_handles[1:]:
            self.driver.switch_to.window(handle)
            self.driver.close()
        self.driver.switch_to.window(self.driver.window_handles[0])
        self.js(harness.FORGET_KEPT)
        super().tearDown()

    def statuses(self, method):
        """The answers the page got to its requests of a method, in order (from its own log of them)."""
        return self.js("return (window.__answers || []).filter(a => a[0] === arguments[0]).map(a => a[1])", method)

    def log_answers(self):
        self.js("""window.__answers = [];
          const real = window.fetch;
          window.fetch = function (url, init) {
            const method = (init && init.method) || "GET";
            return real.call(this, url, init).then((r) => { window.__answers.push([method, r.status, String(url)]); return r; });
          };""")

    def notices(self, prefix):
        return self.texts('.banner[data-key^="%s"] .msg' % prefix)

    def follow_now(self):
        """The page reads the engine at once, as it does when its window comes back."""
        self.js("window.dispatchEvent(new Event('focus'))")

    def kept(self):
        return self.js("return Object.keys(localStorage).filter(k => k.startsWith(arguments[0]))", KEPT)

    def plant_kept(self, key, value):
        """An entry of kept edits in the page's storage, as a page left it."""
        self.js("localStorage.setItem(arguments[0], arguments[1])", KEPT + key, json.dumps(value))


class JobEditsTest(EditorHelpers, PageTest):
    """A job never undoes an edit the user made: what is pending is saved before it, what reaches the
    engine while it runs is refused and kept, and laid on its result or offered to copy afterwards."""

    routes = ("/api/sessions", "/api/import")
    model_server = True

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.wav = make_speech(cls.tmp, "Edits while the job runs.")

    def start_job_elsewhere(self, sid):
        """Another window transcribes the session again; its job waits for the held model download."""
        self.models.hold()
        self.backend.request("POST", "/api/sessions/%s/retranscribe" % sid, {})

    def locked(self):
        return self.js("""return [!document.querySelector('#lines .text[contenteditable]'),
            Array.from(document.querySelectorAll('#speaker-rows input')).every(i => i.disabled),
            !document.getElementById('job-lock').hidden]""")

    def test_line_being_typed_when_a_job_starts_is_kept_and_laid_on_its_result(self):
        sid = self.transcript_session("Typed during a job")
        self.load()
        self.open(sid)
        self.log_answers()
        from selenium.webdriver.common.keys import Keys
        line = self.type_in_line(1, "Yes, the travel budget first.")
        self.start_job_elsewhere(sid)
        try:
            self.follow_now()
            # The page locks lines and names and says why; the line being typed is left to the user
            # until they leave it, and is then sent and refused.
            wait_for(lambda: self.find("#job-lock").is_displayed(), what="the lock")
            line.send_keys(Keys.ENTER)
            wait_for(lambda: self.locked() == [True, True, True], what="lines and names to lock")
            wait_for(lambda: 409 in self.statuses("PUT"), what="the refused save")
            self.assertEqual(self.texts_of(sid)[1], LINES[1]["text"])
            self.wait_text("#save-state", "kept until the transcription ends")
            self.screenshot("page-job-lock.png")
            self.assertIn("Yes, the travel budget first.", self.texts("#lines .text"))
            # A title is no part of the job's result: it is saved while the job runs.
            title = self.find("#title-input")
            self.replace_text(title, "Typed during a job, renamed")
            title.send_keys(Keys.ENTER)
            wait_for(lambda: self.backend.session(sid)["title"] == "Typed during a job, renamed", what="the title")
            self.assertEqual(self.backend.session(sid)["status"], "processing")
        finally:
            self.models.release()
        # The job ends (in an error here: no models) and leaves the line as it was: the change goes on it.
        wait_for(lambda: self.texts_of(sid)[1] == "Yes, the travel budget first.", timeout=60, what="the kept line")
        self.assertEqual(self.backend.session(sid)["status"], "error")
        self.wait_text("#save-state", "All changes saved")
        self.assertEqual(self.notices("lost-"), [])
        wait_for(lambda: self.locked() == [False, False, False], what="the lock to end")

    def test_keys_typed_while_a_job_starts_elsewhere_all_reach_the_line(self):
        import time
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.keys import Keys
        sid = self.transcript_session("Typing across a job")
        self.load()
        self.open(sid)
        self.log_answers()
        line = self.find('#lines .line[data-index="1"] .text')
        self.js("""const t = arguments[0]; t.focus();
            const r = document.createRange(); r.selectNodeContents(t); r.collapse(false);
            getSelection().removeAllRanges(); getSelection().addRange(r);""", line)
        words = " Then travel, then the hotel"

        def typed_so_far():
            return self.js("const a = document.activeElement; return a.classList.contains('text') ? a.textContent : null")

        # Keys at a steady rate (as a person types); another window starts a job a third of the way in.
        for n, key in enumerate(words):
            if n == len(words) // 3:
                self.start_job_elsewhere(sid)
                self.follow_now()
            ActionChains(self.driver).send_keys(key).perform()
            time.sleep(0.1)
        try:
            wait_for(lambda: self.find("#job-lock").is_displayed(), what="the lock")
            # The lock is said once by a live region and tied to the lines and names it covers.
            wait_for(lambda: self.texts("#job-lock-news") != [""], what="the lock's news")
            self.assertEqual(self.texts("#job-lock-news"), [self.texts("#job-lock")[0]])
            self.assertEqual(self.find("#job-lock-news").get_attribute("role"), "status")
            wait_for(lambda: self.js("""return Array.from(document.querySelectorAll('#lines .text, #speaker-rows input'))
                .every(t => t.getAttribute('aria-describedby') === 'job-lock')"""), what="the lines tied to the lock")
            # Keys typed once the lock shows still reach the line, which keeps the focus.
            ActionChains(self.driver).send_keys(" too.").perform()
            full = LINES[1]["text"] + words + " too."
            wait_for(lambda: typed_so_far() == full, what="every key in the line")
            self.assertEqual(self.js("return document.activeElement.dataset.index"), "1")
            self.assertEqual(self.js("return document.querySelectorAll('#lines .text[contenteditable]').length"), 1)
            self.assertEqual(self.statuses("PUT"), [])
            # Left, the line is an edit like any other: refused while the job runs and kept.
            ActionChains(self.driver).send_keys(Keys.ENTER).perform()
            wait_for(lambda: 409 in self.statuses("PUT"), what="the refused save")
            self.wait_text("#save-state", "kept until the transcription ends")
            self.assertNotEqual(self.js("return document.activeElement.tagName"), "BODY")
            wait_for(lambda: self.locked() == [True, True, True], what="the line to lock once left")
            self.assertEqual(self.texts('#lines .line[data-index="1"] .text'), [full])
        finally:
            self.models.release()
        wait_for(lambda: self.texts_of(sid)[1] == full, timeout=60, what="the whole line saved after the job")
        self.wait_text("#save-state", "All changes saved")
        self.assertEqual(self.notices("lost-"), [])

    def test_transcript_stays_in_sight_at_the_smallest_window_during_a_job(self):
        from selenium.webdriver.common.actions.wheel_input import ScrollOrigin
        from selenium.webdriver.common.action_chains import ActionChains
        lines = [dict(LINES[i % 3], start=float(i), end=i + 1.0, text="Line %d as stored." % (i + 1)) for i in range(40)]
        sid = self.transcript_session("Small window", lines)
        self.load()
        self.wait_started()
        # Three notices of edits that could not be saved, kept from before.
        self.plant_kept(sid, {"revision": None, "changes": [
            {"what": "line", "index": i, "start": float(i), "old": "Held before %d." % i, "value": "Mine %d." % i} for i in range(3)]})
        self.load()
        wait_for(lambda: len(self.notices("lost-")) == 3, what="three notices")
        self.open(sid)
        from selenium.webdriver.common.keys import Keys
        line = self.type_in_line(5, "Line six, changed.")
        self.start_job_elsewhere(sid)
        try:
            self.follow_now()
            wait_for(lambda: self.find("#job-lock").is_displayed() and self.find("#progress-panel").is_displayed(),
                     what="the lock")
            line.send_keys(Keys.ENTER)  # left: held until the job ends
            self.wait_text("#save-state", "kept until the transcription ends")
            self.screenshot("page-job-820x520.png")
            shown = """const pane = document.getElementById('pane-transcript').getBoundingClientRect();
                return Array.from(document.querySelectorAll('#lines .line')).filter((l) => {
                  const r = l.getBoundingClientRect();
                  return r.bottom > pane.top && r.top < pane.bottom && r.top >= 0 && r.bottom <= innerHeight;
                }).map((l) => Number(l.dataset.index))"""
            # Nothing lies past the window's edge: the parts above the tabs scroll within it.
            self.assertEqual(self.js("""const c = document.getElementById('content');
                return [c.scrollTop, c.scrollHeight <= c.clientHeight]"""), [0, True])
            r = self.find(".tabs").rect
            self.assertLessEqual(r["y"] + r["height"], 520)
            note = self.find("#job-lock")
            self.js("arguments[0].scrollIntoView({block: 'nearest'})", note)
            r = note.rect
            self.assertLessEqual(r["y"] + r["height"], 520)
            self.assertGreaterEqual(r["y"], 0)
            first = self.js(shown)
            self.assertGreaterEqual(len(first), 2, "lines in sight")
            # The mouse wheel over the transcript brings the next lines into sight.
            pane = self.find("#pane-transcript")
            ActionChains(self.driver).scroll_from_origin(ScrollOrigin.from_element(pane), 0, 400).perform()
            wait_for(lambda: self.js(shown) and min(self.js(shown)) > min(first), what="the lines to scroll by wheel")
        finally:
            self.models.release()

    def test_kept_edit_sent_while_queued_is_offered_when_the_result_replaced_its_line(self):
        sid = self.transcript_session("Kept during a job")
        self.load()
        self.wait_started()
        self.start_job_elsewhere(sid)
        try:
            # A kept edit of line 2 and a speaker's new name reach the engine while the job waits or runs.
            rec = self.backend.session(sid)
            self.plant_kept(sid, {"revision": None, "changes": [
                {"what": "line", "index": 1, "start": LINES[1]["start"], "old": LINES[1]["text"], "value": "Yes, travel first."},
                {"what": "name", "id": "S1", "old": "Speaker 2", "value": "Dana"}]})
            self.load()
            self.log_answers()
            self.open(sid)
            self.wait_text("#save-state", "kept until the transcription ends")
            self.assertEqual(self.backend.session(sid)["speakers"], rec["speakers"])
            self.assertEqual(self.texts_of(sid), [l["text"] for l in LINES])
            # The job's result has other words on line 2.
            self.backend.edit_record(sid, segments=[LINES[0], dict(LINES[1], text="Yes, the budget, then travel."), LINES[2]])
        finally:
            self.models.release()
        notice = self.wait_text('.banner[data-key^="lost-"]', "Yes, travel first.", timeout=60)
        self.assertTrue(notice)
        [message] = self.notices("lost-")
        self.assertIn("line 2", message)
        self.assertIn("transcribed again", message)
        self.assertIn("Copy what you typed", [b.text for b in self.find_all('.banner[data-key^="lost-"] button')])
        # The name's old value still holds: it is saved on the result.
        wait_for(lambda: self.backend.session(sid)["speakers"].get("S1") == "Dana", timeout=30, what="the kept name")
        self.assertEqual(self.texts_of(sid)[1], "Yes, the budget, then travel.")

    def test_own_transcribe_again_saves_the_line_being_typed_first(self):
        sid = self.transcript_session("Saved before the job")
        self.load()
        self.open(sid)
        self.log_answers()
        self.models.hold()
        try:
            self.type_in_line(2, "Fine by me, go on.")
            self.click("#retranscribe-btn")
            self.click("#rt-go")
            wait_for(lambda: self.backend.session(sid)["status"] == "processing", what="the job")
            self.assertEqual(self.texts_of(sid)[2], "Fine by me, go on.")
            # An answer is logged once it has arrived in the page, which may be after the job shows.
            order = wait_for(lambda: (lambda o: o if len(o) >= 2 else None)(
                self.js("return window.__answers.filter(a => a[0] !== 'GET' && a[0] !== 'HEAD').map(a => [a[0], a[1]])")),
                what="both answers")
            self.assertEqual(order[:2], [["PUT", 200], ["POST", 200]])
            wait_for(lambda: self.locked() == [True, True, True], what="lines and names to lock")
        finally:
            self.models.release()
        self.backend.wait_settled(sid)


    def test_keys_typed_at_a_locked_line_start_nothing(self):
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.keys import Keys
        # A burst of keys across the lock: a line left by Enter (before the last line and at it) or by
        # Escape once the lock shows, then more keys: Enter and Space would start playback on a play button.
        cases = ((1, Keys.ENTER, "Yes, the budget first. Then travel."),
                 (2, Keys.ENTER, "Fine by me. Then travel."),
                 (1, Keys.ESCAPE, LINES[1]["text"]))
        for n, (index, leave, saved) in enumerate(cases):
            with self.subTest(index=index, leave="Enter" if leave == Keys.ENTER else "Escape"):
                sid = self.transcript_session("Burst %d" % n)
                self.load()
                self.open(sid)
                self.log_answers()
                self.js("window.__plays = 0; document.getElementById('player').addEventListener('play', () => window.__plays++)")
                line = self.find('#lines .line[data-index="%d"] .text' % index)
                self.js("""const t = arguments[0]; t.focus();
                    const r = document.createRange(); r.selectNodeContents(t); r.collapse(false);
                    getSelection().removeAllRanges(); getSelection().addRange(r);""", line)
                ActionChains(self.driver).send_keys(" Then").perform()
                self.start_job_elsewhere(sid)
                try:
                    self.follow_now()
                    wait_for(lambda: self.find("#job-lock").is_displayed(), what="the lock")
                    ActionChains(self.driver).send_keys(" travel.", leave, "And the hotel", Keys.ENTER, " ", Keys.ENTER,
                                                        "x", Keys.SPACE, Keys.ENTER).perform()
                    wait_for(lambda: self.locked() == [True, True, True], what="the line to lock once left")
                    self.holds(lambda: self.js("return window.__plays") == 0 and self.find("#player").get_attribute("paused"),
                               seconds=0.5, what="no playback")
                    # The focus rests on the line it left, and nothing of the burst went anywhere else.
                    self.assertEqual(self.js("const a = document.activeElement; return [a.className, a.dataset.index]"),
                                     ["line", str(index)])
                    self.assertEqual(self.texts("#lines .text"), [saved if i == index else l["text"] for i, l in enumerate(LINES)])
                    self.assertEqual([b.text for b in self.find_all("dialog[open]")], [])
                finally:
                    self.models.release()
                wait_for(lambda: self.texts_of(sid)[index] == saved, timeout=60, what="the line as left")
                self.backend.wait_settled(sid)
                self.assertEqual(self.texts_of(sid), [saved if i == index else l["text"] for i, l in enumerate(LINES)])

    def test_transcribe_again_takes_the_terms_saved_elsewhere_a_moment_before(self):
        # What the user changed in this page, if anything, while another window saves a longer glossary
        # that this page has not read yet.
        cases = ((None, None, ["Lee Chan"], None),
                 ("#attendees-input", "Dana Reyes", ["Dana Reyes"], None),
                 ("#glossary-input", "Acme, Gizmo", ["Lee Chan"], "the glossary"))
        for field, typed, attendees, offered in cases:
            with self.subTest(field=field):
                title = "Terms %s" % (field or "untouched")
                sid = self.transcript_session(title)
                self.backend.put("/api/sessions/" + sid, {"glossary": ["Acme"], "attendees": ["Lee Chan"]})
                self.load()
                self.open(sid)
                self.click("#tab-speakers")
                wait_for(lambda: self.find("#glossary-input").get_attribute("value") == "Acme", what="the glossary")
                if field:
                    self.replace_text(self.find(field), typed)
                # The page reads nothing more of this session until the job has been asked for.
                gate_requests(self, "GET", "/api/sessions/" + sid)
                self.js("window.__gate.mode = 'hold'")
                self.models.hold()
                try:
                    self.backend.put("/api/sessions/" + sid, {"glossary": ["Acme", "Widget"]})
                    self.click("#retranscribe-btn")
                    self.click("#rt-go")
                    self.js("window.__gate.open()")
                    wait_for(lambda: self.backend.session(sid)["status"] == "processing", what="the job")
                    rec = self.backend.session(sid)
                    self.assertEqual((rec["glossary"], rec["attendees"]), (["Acme", "Widget"], attendees))
                    if offered:
                        notice = self.wait_text('.banner[data-key^="lost-"]', typed)
                        self.assertTrue(notice)
                        [message] = self.notices("lost-")
                        self.assertIn("Your change to %s in “%s” was not saved" % (offered, title), message)
                        self.click('.banner[data-key^="lost-"] button[aria-label="Dismiss notice"]')
                        wait_for(lambda: self.kept() == [], what="the offer to go once dismissed")
                    else:
                        self.assertEqual(self.notices("lost-"), [])
                finally:
                    self.models.release()
                self.backend.wait_settled(sid)


    def test_terms_saved_during_a_job_are_said_to_apply_to_the_next_transcription(self):
        sid = self.transcript_session("Terms during a job")
        self.load()
        self.open(sid)
        self.click("#tab-speakers")
        note = lambda: self.js("return document.getElementById('terms-later').offsetParent !== null")  # noqa: E731
        # Whole within the pane's visible part and the window.
        in_sight = lambda: self.js("""const r = document.getElementById('terms-later').getBoundingClientRect(),
            pane = document.getElementById('pane-speakers').getBoundingClientRect();
            return r.height > 0 && r.top >= pane.top - 1 && r.bottom <= pane.bottom + 1 && r.bottom <= innerHeight + 1""")  # noqa: E731
        save_state = lambda: self.find("#save-state").text  # noqa: E731

        def change(field, text):
            self.replace_text(self.find(field), text)
            self.find("#title-input").click()  # leaving the field saves it
        # Saved while no job runs: nothing more to say.
        change("#glossary-input", "Acme")
        wait_for(lambda: self.backend.session(sid)["glossary"] == ["Acme"], what="the glossary")
        wait_for(lambda: save_state() == "All changes saved", what="the save")
        self.assertFalse(note())
        self.models.hold()
        try:
            self.click("#retranscribe-btn")
            self.click("#rt-go")
            wait_for(lambda: self.find("#job-lock").is_displayed(), what="the job")
            self.click("#tab-speakers")
            # Each list saved while the job runs is stored, and said to reach the next transcription only.
            cases = (("#attendees-input", "Dana Reyes", "attendees", ["Dana Reyes"]),
                     ("#glossary-input", "Acme, Gizmo", "glossary", ["Acme", "Gizmo"]))
            for field, typed, key, stored in cases:
                with self.subTest(field=field):
                    change(field, typed)
                    wait_for(lambda: self.backend.session(sid)[key] == stored, what="the list stored")
                    wait_for(lambda: save_state() == "Saved for the next transcription", what="the save state")
                    wait_for(in_sight, what="the note beside the lists in sight")
            self.assertEqual(self.backend.session(sid)["status"], "processing")
            self.screenshot("page-terms-during-a-job.png")
        finally:
            self.models.release()
        # The job that missed them has ended: they are still to be used.
        self.backend.wait_settled(sid)
        wait_for(lambda: not self.find("#job-lock").is_displayed(), timeout=30, what="the job's end to show")
        self.assertTrue(note())
        self.assertEqual(save_state(), "Saved for the next transcription")
        # Transcribed again, the session takes them.
        self.click("#retranscribe-btn")
        self.click("#rt-go")
        wait_for(lambda: not note() and save_state() == "All changes saved", what="the note to go")
        self.backend.wait_settled(sid)


class TabsTest(EditorHelpers, PageTest):
    """Pages of one browser keep their own edits; a session deleted elsewhere keeps what the user typed on offer."""

    routes = ("/api/sessions", "/api/import")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.wav = make_speech(cls.tmp, "Two pages, one session.")

    def offline_page(self, sid):
        self.load()
        self.open(sid)
        gate_requests(self, "PUT", "/api/sessions/")
        self.js("window.__gate.mode = 'fail'")

    def test_two_pages_offline_editing_different_lines_both_reach_the_engine(self):
        sid = self.transcript_session("Offline twice")
        self.offline_page(sid)
        first = self.driver.current_window_handle
        self.driver.switch_to.new_window("tab")
        second = self.driver.current_window_handle
        self.offline_page(sid)
        for handle, index, text in ((first, 1, "Yes, the travel budget first."), (second, 2, "Fine by me, go on.")):
            self.driver.switch_to.window(handle)
            self.edit_line(index, text)
            wait_for(lambda: "error" in self.find("#save-state").get_attribute("class"), what="the failed save")
        self.assertEqual(len(self.kept()), 2)
        # The engine is back: both pages load again.
        for handle in (first, second):
            self.driver.switch_to.window(handle)
            self.load()
            self.wait_started()
        wait_for(lambda: self.texts_of(sid) == [LINES[0]["text"], "Yes, the travel budget first.", "Fine by me, go on."],
                 what="both pages' edits")
        for handle in (first, second):
            self.driver.switch_to.window(handle)
            self.assertEqual(self.notices("lost-"), [])
        wait_for(lambda: self.kept() == [], what="the kept edits to go once saved")

    def test_two_pages_offline_editing_one_line_keep_both_texts_whichever_loads_first(self):
        texts = ("Yes, the travel budget first.", "Yes, the hotel budget first.")
        for order in ((0, 1), (1, 0)):
            with self.subTest(order=order):
                sid = self.transcript_session("One line twice %d" % order[0])
                self.offline_page(sid)
                pages = [self.driver.current_window_handle]
                self.driver.switch_to.new_window("tab")
                pages.append(self.driver.current_window_handle)
                self.offline_page(sid)
                for handle, text in zip(pages, texts):
                    self.driver.switch_to.window(handle)
                    self.edit_line(1, text)
                    wait_for(lambda: "error" in self.find("#save-state").get_attribute("class"), what="the failed save")
                self.assertEqual(len(self.kept()), 2)
                # The engine is back: the pages load again, one after the other. The first to load sends
                # its own text and leaves the other page's, which is still open, to that page.
                first, second = order
                self.driver.switch_to.window(pages[first])
                self.load()
                wait_for(lambda: self.texts_of(sid)[1] == texts[first], what="the first page's text")
                self.holds(lambda: self.notices("lost-") == [], seconds=0.5, what="no notice in the first page")
                self.driver.switch_to.window(pages[second])
                self.load()
                # The second page's text is offered to copy where it was typed, with the true cause.
                self.wait_text('.banner[data-key^="lost-"]', texts[second])
                [message] = self.notices("lost-")
                self.assertIn("line 2", message)
                self.assertIn("changed elsewhere meanwhile", message)
                self.assertEqual(self.texts_of(sid)[1], texts[first])
                self.driver.switch_to.window(pages[first])
                self.assertEqual(self.notices("lost-"), [])
                # The offer stays, through another load, until it is dismissed.
                self.driver.switch_to.window(pages[second])
                self.load()
                self.wait_text('.banner[data-key^="lost-"]', texts[second])
                self.assertEqual(len(self.kept()), 1)
                self.click('.banner[data-key^="lost-"] button[aria-label="Dismiss notice"]')
                wait_for(lambda: self.kept() == [], what="the offer to go once dismissed")
                self.driver.close()
                self.driver.switch_to.window(pages[first])

    def test_pages_gone_with_edits_of_one_line_save_the_later_and_offer_the_other(self):
        sid = self.transcript_session("Closed pages")
        self.load()
        self.wait_started()
        for page, text, at in (("closed1", "Yes, the earlier words.", 1000), ("closed2", "Yes, the later words.", 2000)):
            self.plant_kept(sid + "#" + page, {"revision": None, "at": at, "changes": [
                {"what": "line", "index": 1, "start": LINES[1]["start"], "old": LINES[1]["text"], "value": text}]})
        self.load()
        wait_for(lambda: self.texts_of(sid)[1] == "Yes, the later words.", what="the later text")
        self.wait_text('.banner[data-key^="lost-"]', "Yes, the earlier words.")
        [message] = self.notices("lost-")
        self.assertIn("also changed in another window", message)

    def test_pages_gone_save_the_latest_change_of_each_line_and_name_the_session(self):
        # Page A changed line 2, then page B changed it, then A changed line 3 and kept its list last: B's
        # line 2 is saved and A's offered. Entries of this version tell the title; earlier ones do not.
        for told in (True, False):
            with self.subTest(title_kept=told):
                title = "Order of changes %s" % told
                sid = self.transcript_session(title)
                self.load()
                self.wait_started()
                change = lambda i, text, at: {"what": "line", "index": i, "start": LINES[i]["start"],  # noqa: E731
                                              "old": LINES[i]["text"], "value": text, "at": at}
                kept = {"pageA": {"revision": None, "at": 3000, "changes": [change(1, "Yes, A's words.", 1000),
                                                                            change(2, "Fine by A.", 3000)]},
                        "pageB": {"revision": None, "at": 2000, "changes": [change(1, "Yes, B's words.", 2000)]}}
                for page, entry in kept.items():
                    if told:
                        entry["sessionTitle"] = title
                    self.plant_kept(sid + "#" + page, entry)
                self.load()
                wait_for(lambda: self.texts_of(sid) == [LINES[0]["text"], "Yes, B's words.", "Fine by A."],
                         what="the latest change of each line")
                self.wait_text('.banner[data-key^="lost-"]', "Yes, A's words.")
                [message] = self.notices("lost-")
                self.assertIn("Your change to line 2 in “%s” was not saved: it was also changed in another window" % title, message)
                self.click('.banner[data-key^="lost-"] button[aria-label="Dismiss notice"]')
                wait_for(lambda: self.kept() == [], what="the kept edits to go")

    def test_focused_title_follows_saves_elsewhere_until_typed_in(self):
        from selenium.webdriver.common.keys import Keys
        sid = self.transcript_session("Title here")
        self.load()
        self.open(sid)
        title = self.find("#title-input")
        title.click()
        self.backend.put("/api/sessions/" + sid, {"title": "Title from elsewhere"})
        self.follow_now()
        wait_for(lambda: title.get_attribute("value") == "Title from elsewhere", what="the focused title to follow")
        self.assertTrue(self.js("return document.activeElement.id === 'title-input'"))
        title.send_keys(Keys.END, ", mine", Keys.ENTER)
        wait_for(lambda: self.backend.session(sid)["title"] == "Title from elsewhere, mine", what="the edit on the newer title")
        self.wait_text("#save-state", "All changes saved")
        self.assertEqual(self.notices("lost-"), [])
        # Typed in, the field keeps what the user typed while others save.
        title.send_keys(" too")
        self.backend.put("/api/sessions/" + sid, {"glossary": ["Acme"]})
        self.follow_now()
        self.holds(lambda: title.get_attribute("value") == "Title from elsewhere, mine too", seconds=0.5, what="the typed title")

    def test_session_deleted_while_typing_keeps_the_text_on_offer(self):
        sid = self.transcript_session("Deleted elsewhere")
        self.load()
        self.open(sid)
        self.type_in_line(1, "Yes, the budget and the travel plan first.")
        self.backend.request("DELETE", "/api/sessions/" + sid)
        self.follow_now()
        notice = self.wait_css('.banner[data-key="gone-%s"]' % sid)
        self.assertEqual(notice.get_attribute("role"), "alert")
        self.assertIn("“Deleted elsewhere” was deleted elsewhere", notice.text)
        self.assertIn("Yes, the budget and the travel plan first.", notice.text)
        # The caret was in the line: the focus goes to the offer.
        self.assertEqual(self.js("return document.activeElement.textContent"), "Copy what you typed")
        self.assertTrue(self.find("#welcome").is_displayed())
        # It stays through the follows of the engine until it is dismissed.
        self.follow_now()
        self.holds(lambda: self.find_all('.banner[data-key="gone-%s"]' % sid), seconds=1.0, what="the notice")
        self.click('.banner[data-key="gone-%s"] button[aria-label="Dismiss notice"]' % sid)
        self.assertEqual(self.find_all('.banner[data-key="gone-%s"]' % sid), [])


class NoticesTest(EditorHelpers, PageTest):
    """Notices fit the smallest window, are announced, readable and reachable, and go once they no longer hold."""

    routes = ("/api/sessions", "/api/import")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.wav = make_speech(cls.tmp, "Notices for every state.")
        cls.lines = [dict(LINES[i % 3], start=float(i), end=i + 1.0, text="Line %d as stored." % (i + 1)) for i in range(12)]
        cls.axe = None
        if os.path.exists(harness.AXE):
            with open(harness.AXE, encoding="utf-8") as f:
                cls.axe = f.read()

    def tearDown(self):
        self.colour_scheme("light")
        super().tearDown()

    def lost_everything(self):
        """A session opened with six lines and a 3,029-character summary kept from before and changed meanwhile."""
        sid = self.transcript_session("Lost edits", self.lines)
        self.backend.edit_record(sid, status="done", error=None)
        self.load()
        self.wait_started()
        changes = [{"what": "line", "index": i, "start": float(i), "old": "What line %d held before." % (i + 1),
                    "value": "My words for line %d." % (i + 1)} for i in range(6)]
        changes.append({"what": "key", "key": "summary", "old": {"text": "An older summary."},
                        "value": {"text": ("A summary that took a while to write. " * 80)[:3029]}})
        self.plant_kept(sid, {"revision": None, "changes": changes})
        self.load()
        wait_for(lambda: len(self.notices("lost-")) == 7, what="seven notices")
        self.open(sid)
        return sid

    def test_notices_fit_a_third_of_the_smallest_window_and_are_reached_from_their_line(self):
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.keys import Keys
        self.lost_everything()
        box = self.js("""const b = document.getElementById('banners').getBoundingClientRect();
            const p = document.getElementById('pane-transcript').getBoundingClientRect();
            const n = document.getElementById('banners');
            return [b.height, p.height, n.scrollHeight > n.clientHeight, innerHeight]""")
        self.screenshot("page-notices-820x520.png")
        self.assertEqual(box[3], 520)
        self.assertLessEqual(box[0], 520 / 3 + 1)
        self.assertTrue(box[2], "the notices scroll")
        self.assertGreaterEqual(box[1], 60, "the transcript keeps room")
        # From line 3, one Tab reaches its mark and Enter the notice's offer to copy.
        self.find('#lines .line[data-index="2"] .text').click()
        ActionChains(self.driver).send_keys(Keys.TAB).perform()
        self.assertEqual(self.js("return document.activeElement.textContent"), "Not saved: see what you typed")
        ActionChains(self.driver).send_keys(Keys.ENTER).perform()
        focused = self.js("""const a = document.activeElement;
            return [a.textContent, a.closest('.banner').querySelector('.msg').textContent]""")
        self.assertEqual(focused[0], "Copy what you typed")
        self.assertIn("My words for line 3.", focused[1])
        # A dismissed notice takes its mark with it.
        self.js("document.activeElement.closest('.banner').querySelector('[aria-label=\"Dismiss notice\"]').click()")
        self.assertEqual(len(self.find_all('#lines .line[data-index="2"] .not-saved')), 0)
        self.assertEqual(len(self.find_all("#lines .not-saved")), 5)

    def test_every_notice_state_is_announced_headed_and_passes_the_audit(self):
        if not self.axe:
            self.skipTest("axe-core is not in third_party (scripts/setup fetches it)")
        sid = self.lost_everything()

        def check(state):
            # The error toasts shown stay for the checks, however long they take on a busy machine
            # (one goes by itself after 9 s), and go when they are done.
            pin = "for (const t of document.querySelectorAll('#toasts .toast.error')) t.remove = () => {};"
            unpin = "for (const t of document.querySelectorAll('#toasts .toast.error')) Element.prototype.remove.call(t);"
            self.js(pin)
            for scheme in ("light", "dark"):
                with self.subTest(state=state, scheme=scheme):
                    self.colour_scheme(scheme)
                    self.js(self.axe)
                    self.assertEqual(self.driver.execute_async_script(AUDIT), [])
                    self.assertEqual(self.js("return document.querySelectorAll('h1').length - "
                                             "document.querySelectorAll('[hidden] h1').length"), 1)
                    self.assertEqual(self.find("#banners").get_attribute("aria-live"), "polite")
                    for toast in self.find_all("#toasts .toast.error"):
                        colour, back, _, _ = self.colours(toast.find_element("css selector", "span"))
                        self.assertGreaterEqual(contrast(colour, back), 4.5)
            self.colour_scheme("light")
            self.js(unpin)

        check("lost edits")
        # A save that fails: an error toast (an alert).
        gate_requests(self, "PUT", "/api/sessions/")
        self.js("window.__gate.mode = 'fail'")
        self.edit_line(8, "Line nine, changed.")
        toast = self.wait_toast("Could not save your change", error=True)
        self.assertEqual(toast["role"], "alert")
        check("save failed")
        # The engine stops answering: an error banner (an alert).
        gate_requests(self, "GET", "/api/sessions", unless="/progress")
        self.js("window.__gate.mode = 'fail'")
        self.follow_now()
        banner = self.wait_css('.banner[data-key="engine"]', timeout=30)
        self.assertEqual(banner.get_attribute("role"), "alert")
        check("engine away")
        # Back again: the session was deleted meanwhile.
        self.backend.request("DELETE", "/api/sessions/" + sid)
        self.js("window.__gate.open()")
        self.follow_now()
        self.wait_css('.banner[data-key="gone-%s"]' % sid)
        check("session deleted")

    def test_stale_notices_go_as_soon_as_the_change_is_saved(self):
        sid = self.transcript_session("Saved at last")
        self.load()
        self.open(sid)
        gate_requests(self, "PUT", "/api/sessions/")
        self.js("window.__gate.mode = 'fail'")
        self.edit_line(0, "Hello all, shall we start?")
        self.wait_toast("Could not save your change", error=True)
        # The list does not answer either, until the engine counts as stopped.
        list_gate = """
          const real = window.fetch;
          window.__listDown = true;
          window.fetch = function (url, init) {
            if (window.__listDown && String(url).endsWith('/api/sessions')) return Promise.reject(new TypeError('Failed to fetch'));
            return real.call(this, url, init);
          };"""
        self.js(list_gate)
        for _ in range(4):
            self.follow_now()
        self.wait_text('.banner[data-key="engine"]', "stopped", timeout=60)
        # Saved: at the moment it says so, neither notice is left.
        self.js("window.__listDown = false; window.__gate.open()")
        seen = wait_for(lambda: self.js("""return document.getElementById('save-state').textContent === 'All changes saved'
            ? [document.querySelectorAll('#toasts .toast.error').length, document.querySelectorAll('.banner[data-key=engine]').length]
            : null"""), timeout=60, what="the save")
        self.assertEqual(seen, [0, 0])

    def numbered_lines(self, count):
        return [dict(LINES[i % 3], start=float(i), end=i + 1.0, text="Line %d as stored." % (i + 1)) for i in range(count)]

    def test_enter_puts_the_caret_at_the_end_of_the_next_line(self):
        from selenium.webdriver.common.keys import Keys
        # (lines, the line left with Enter): in a short transcript, and across the lines drawn in groups
        for lines, index in ((LINES, 0), (self.numbered_lines(120), 49), (self.numbered_lines(120), 99)):
            with self.subTest(lines=len(lines), index=index):
                sid = self.transcript_session("Caret %d" % index, lines=lines)
                self.load()
                self.open(sid)
                line = self.find('#lines .line[data-index="%d"] .text' % index)
                self.js("arguments[0].scrollIntoView({block: 'center'})", line)
                line.click()
                self.find('#lines .line[data-index="%d"] .text' % index).send_keys(Keys.ENTER)
                wait_for(lambda: self.js("return document.activeElement.dataset.index") == str(index + 1),
                         what="the focus on the next line")
                self.driver.switch_to.active_element.send_keys(" And travel.")
                wait_for(lambda: self.find('#lines .line[data-index="%d"] .text' % (index + 1)).text ==
                         lines[index + 1]["text"] + " And travel.", what="the typed words at the end")

    def test_transcript_that_shrinks_and_grows_shows_its_lines_in_order_down_to_the_last(self):
        sid = self.transcript_session("Shrinks", lines=self.numbered_lines(120))
        self.load()
        self.open(sid)
        wait_for(lambda: len(self.find_all("#lines .line")) == 120, what="the lines")
        for count in (60, 7, 130):
            with self.subTest(count=count):
                self.backend.put("/api/sessions/" + sid, {"segments": self.numbered_lines(count)})
                self.follow_now()
                expected = ["Line %d as stored." % (i + 1) for i in range(count)]
                wait_for(lambda: self.texts("#lines .text") == expected, what="the %d lines in order" % count)
                # Scrolled to the end, the last line is in view: no room is left where lines went.
                seen = wait_for(lambda: self.js("""const p = document.getElementById('pane-transcript');
                    p.scrollTop = p.scrollHeight;
                    const lines = document.querySelectorAll('#lines .line'), last = lines[lines.length - 1];
                    const b = p.getBoundingClientRect(), r = last.getBoundingClientRect();
                    return r.top >= b.top && r.bottom <= b.bottom ? last.dataset.index : null"""),
                    what="the last line in view")
                self.assertEqual(seen, str(count - 1))

    def test_same_terms_typed_in_two_pages_are_no_lost_change(self):
        from selenium.webdriver.common.keys import Keys
        sid = self.transcript_session("Terms twice")
        self.load()
        self.open(sid)
        first = self.driver.current_window_handle
        self.driver.switch_to.new_window("window")
        self.load()
        self.open(sid)
        gate_requests(self, "GET", "/api/sessions/" + sid)
        self.js("window.__gate.mode = 'hold'")  # this page does not see the other's save before its own
        for handle, text in ((first, "Acme, Widget"), (self.driver.current_window_handle, "Acme\n  Widget ;")):
            self.driver.switch_to.window(handle)
            self.click("#tab-speakers")
            field = self.find("#glossary-input")
            self.replace_text(field, text)
            field.send_keys(Keys.TAB)
            wait_for(lambda: self.backend.session(sid)["glossary"] == ["Acme", "Widget"], what="the glossary")
        self.js("window.__gate.open()")
        wait_for(lambda: self.js("return window.__gate.inflight") == 0 and not self.find_all("#session .unsaved"),
                 what="the second page's change to settle")
        self.holds(lambda: self.notices("lost-") == [], seconds=1.0, what="no lost notice")
        self.assertEqual(self.backend.session(sid)["glossary"], ["Acme", "Widget"])

    def test_edits_kept_by_an_earlier_version_are_offered_to_copy(self):
        sid = self.transcript_session("Earlier version")
        self.load()
        self.wait_started()
        self.plant_kept(sid, {"title": "The title I typed long ago", "segments": {"1": "A line I typed."}})
        for _ in range(2):  # kept, and offered again, until dismissed
            self.load()
            notice = self.wait_text('.banner[data-key="kept-%s"]' % sid, "The title I typed long ago")
            self.assertTrue(notice)
            self.assertIn("A line I typed.", self.find('.banner[data-key="kept-%s"]' % sid).text)
            # The session is named by its own title, never by the one typed.
            self.assertIn("checked against “Earlier version”", self.find('.banner[data-key="kept-%s"]' % sid).text)
            self.assertEqual(self.kept(), [KEPT + sid])
        self.click('.banner[data-key="kept-%s"] button[aria-label="Dismiss notice"]' % sid)
        self.assertEqual(self.kept(), [])
        self.assertEqual(self.backend.session(sid)["title"], "Earlier version")


if __name__ == "__main__":
    harness.main()
