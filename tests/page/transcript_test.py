#!/usr/bin/env python3
"""The editor page on a transcript made by the real chain: the two-voice
meeting recording transcribed by the backend on the shared stand-in models.

Usage: transcript_test.py --backend PATH [--out DIR] [--shared DIR] [TestClass[.test_name] ...]
Exits 77 (skipped) when chromium, its driver, selenium, the backend program or
the shared models and recording (../shared beside the source) are missing.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import PageTest, wait_for  # noqa: E402


class RealTranscriptTest(PageTest):
    """One meeting transcribed for real, read and edited in the page."""

    routes = ("/api/sessions", "/api/upload-recording")
    standin_models = True

    @classmethod
    def setUpClass(cls):
        meeting = harness.shared_path("fixtures", "meeting.wav")
        for name in harness.STANDIN_MODELS.values():
            harness.shared_path("models", "standin", name)
        super().setUpClass()
        try:
            cls.sid = cls.backend.upload_part(meeting, "1760000000-meeting", 1, 0.0)
            cls.record = cls.backend.wait_settled(cls.sid, timeout=240)
        except BaseException:
            cls.tearDownClass()
            raise

    def open_session(self):
        self.load()
        self.click('#session-list .item[data-sid="%s"]' % self.sid)
        wait_for(lambda: len(self.find_all("#lines .line")) == len(self.record["segments"]),
                 what="the transcript lines")

    def stored(self):
        return self.backend.session(self.sid)

    def test_lines_show_their_speakers_and_edits_are_saved(self):
        from selenium.webdriver.common.keys import Keys
        rec = self.record
        self.assertEqual(rec["status"], "done", rec.get("error"))
        self.assertEqual(sorted(rec["speakers"]), ["S0", "S1"])
        self.open_session()
        names = rec["speakers"]
        self.assertEqual(self.texts("#lines .line .who"), [names[s["speaker"]] for s in rec["segments"]])
        self.assertEqual(self.texts("#lines .line .text"), [s["text"] for s in rec["segments"]])
        self.assertLessEqual(self.js("return document.documentElement.scrollWidth"), 820)

        # The second speaker gets a name; every one of their lines shows it.
        self.click("#tab-speakers")
        name = self.wait_css('#speaker-rows input[data-speaker="S1"]')
        self.replace_text(name, "Dana Ortiz")
        name.send_keys(Keys.TAB)
        wait_for(lambda: self.stored()["speakers"] == {"S0": "Speaker 1", "S1": "Dana Ortiz"}, what="the name")
        self.click("#tab-transcript")
        expected = ["Dana Ortiz" if s["speaker"] == "S1" else "Speaker 1" for s in rec["segments"]]
        wait_for(lambda: self.texts("#lines .line .who") == expected, what="the name on the lines")
        self.screenshot("page-session.png")

        # A line's text is edited in place; the other lines and every time stay.
        text = self.find('#lines .line[data-index="1"] .text')
        text.click()
        self.js("arguments[0].textContent = 'The numbers look fine, the order was late.';", text)
        text.send_keys(Keys.ENTER)
        wait_for(lambda: self.stored()["segments"][1]["text"] == "The numbers look fine, the order was late.",
                 what="the edited line")
        after = self.stored()["segments"]
        self.assertEqual([(s["start"], s["end"], s["speaker"]) for s in after],
                         [(s["start"], s["end"], s["speaker"]) for s in rec["segments"]])
        self.assertEqual([s["text"] for i, s in enumerate(after) if i != 1],
                         [s["text"] for i, s in enumerate(rec["segments"]) if i != 1])
        self.wait_text("#save-state", "saved")

    def test_a_clicked_line_plays_from_its_start(self):
        self.open_session()
        segments = self.record["segments"]
        # Where each seek of the player landed: the play position itself moves on past a short line before
        # a busy machine's next look.
        self.js("""const p = document.getElementById('player');
                   window.seekedTo = [];
                   p.addEventListener('seeked', () => window.seekedTo.push(p.currentTime));""")
        for index in (3, 1):
            line = segments[index]
            before = self.js("return window.seekedTo.length")
            self.click('#lines .line[data-index="%d"] .who' % index)

            def playing_the_line():
                seeks, paused = self.js("return [window.seekedTo, document.getElementById('player').paused]")
                return not paused and any(line["start"] - 0.3 <= t < line["end"] + 1.0 for t in seeks[before:])
            wait_for(playing_the_line, what="the player to play line %d" % index)
        self.js("document.getElementById('player').pause()")

    def test_every_export_downloads(self):
        self.open_session()
        # Each format with how its whole file begins and ends (ZIP's end record, PDF's end mark).
        for fmt, suffix, magic, tail in (("txt", ".txt", None, None), ("docx", ".docx", b"PK", b"PK\x05\x06"),
                                         ("pdf", ".pdf", b"%PDF", b"%%EOF"),
                                         ("professional", " - professional transcript.pdf", b"%PDF", b"%%EOF")):
            before = set(os.listdir(self.downloads))
            self.click("#export-btn")
            self.click('#export-links a[data-fmt="%s"]' % fmt)
            expected = magic or self.record["segments"][0]["text"].encode()

            def downloaded():
                # The file may show under its name before all of it is written.
                for n in os.listdir(self.downloads):
                    if n not in before and n.endswith(suffix):
                        with open(os.path.join(self.downloads, n), "rb") as f:
                            body = f.read()
                        whole = body.startswith(magic) and tail in body[-64:] if magic else expected in body
                        if whole:
                            return n
                return None
            wait_for(downloaded, timeout=60, what="the whole %s download" % fmt)
        self.assertTrue(self.find("#session").is_displayed())


if __name__ == "__main__":
    harness.main()
