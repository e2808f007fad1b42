#!/usr/bin/env python3
"""The editor page on a long session in headless Chromium: how long the page's
main thread is busy for a committed line and for another client's change of
one line, at 40 and at 4,500 lines. Goal: no long task (over 50 ms) for either
at 4,500 lines, and no more than a few milliseconds more than at 40.

A timing program, not a test: it prints its figures.
Usage: page_long_session.py --backend PATH [--lines 40,4500] [--runs 3]

Per action it prints the long tasks Chromium reports (PerformanceObserver
"longtask") and the longest stretch in which the page could not answer a
message (a message loop runs while the action is measured), in ms.
"""

import argparse
import os
import sys
import tempfile
import time
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "page"))
import harness  # noqa: E402
from harness import wait_for  # noqa: E402

METER_JS = """
window.__long = [];
new PerformanceObserver((list) => { for (const e of list.getEntries()) window.__long.push(e.duration); })
  .observe({ type: "longtask", buffered: true });
window.__meter = { on: false, max: 0 };
window.__startMeter = function () {
  const m = window.__meter, ch = new MessageChannel();
  let last = performance.now();
  m.on = true; m.max = 0; window.__long = [];
  ch.port1.onmessage = () => {
    const now = performance.now();
    m.max = Math.max(m.max, now - last);
    last = now;
    if (m.on) ch.port2.postMessage(0);
  };
  ch.port2.postMessage(0);
};
window.__stopMeter = function () { window.__meter.on = false; return [window.__meter.max, window.__long.slice()]; };
"""

WORDS = "so the budget for next quarter is what we agreed on and I think deadline release customer".split()


def lines_of(count, salt=""):
    out = []
    for i in range(count):
        text = " ".join(WORDS[(i * 7 + w) % len(WORDS)] for w in range(14)) + "." + salt
        out.append({"start": round(i * 2.4, 2), "end": round(i * 2.4 + 2.31, 2), "speaker": "S%d" % (i % 4), "text": text})
    return out


def silent_wav(folder):
    path = os.path.join(folder, "quiet.wav")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(b"\0\0" * 16000)
    return path


def measure(driver, action, done, settle=0.5):
    """Runs action() with the meter on until done() holds, then a little longer for what follows."""
    driver.execute_script("window.__startMeter()")
    action()
    wait_for(done, timeout=60, step=0.02, what="the action to end")
    time.sleep(settle)  # what the page does after it (a render after the focus moved, the list read)
    return driver.execute_script("return window.__stopMeter()")


def run(backend, browser, count, runs):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    driver = browser.driver
    sid = backend.import_file(silent_wav(backend.dir), "Long meeting.wav")
    backend.wait_settled(sid)
    backend.put("/api/sessions/" + sid, {"segments": lines_of(count), "speakers": {"S0": "Ana", "S1": "Bo", "S2": "Cy", "S3": "Speaker 4"}})
    backend.edit_record(sid, status="done", error=None, title="Long meeting %d" % count)
    backend.put("/api/settings", {"setup_done": True})
    driver.get(backend.url + "/")
    wait_for(lambda: driver.execute_script("return document.readyState") == "complete", what="page load")
    wait_for(lambda: driver.find_elements(By.CSS_SELECTOR, '#session-list .item[data-sid="%s"]' % sid), what="the list")
    driver.find_element(By.CSS_SELECTOR, '#session-list .item[data-sid="%s"]' % sid).click()
    wait_for(lambda: len(driver.find_elements(By.CSS_SELECTOR, "#lines .line")) == count, timeout=60, what="the lines")
    results = {"commit": [], "update": []}
    index = count // 2
    for run_no in range(runs):
        # A committed line: typed, then Enter.
        text = "Changed line %d, run %d." % (index, run_no)
        line = driver.find_element(By.CSS_SELECTOR, '#lines .line[data-index="%d"] .text' % index)
        driver.execute_script("arguments[0].scrollIntoView({block: 'center'}); arguments[0].focus();"
                              "arguments[0].textContent = arguments[1];", line, text)
        results["commit"].append(measure(
            driver, lambda: line.send_keys(Keys.ENTER),
            lambda: backend.session(sid)["segments"][index]["text"] == text and
            driver.execute_script("return document.getElementById('save-state').textContent") == "All changes saved"))
        # Another client changes one line; the page follows (as when its window comes back).
        other = index - 1  # not the line the focus went to
        segs = backend.session(sid)["segments"]
        segs[other]["text"] = "Changed elsewhere, run %d." % run_no
        backend.put("/api/sessions/" + sid, {"segments": segs})
        results["update"].append(measure(
            driver, lambda: driver.execute_script("window.dispatchEvent(new Event('focus'))"),
            lambda: driver.execute_script("return document.querySelector('#lines .line[data-index=\"%d\"] .text').textContent" % other)
            == "Changed elsewhere, run %d." % run_no))
    backend.request("DELETE", "/api/sessions/" + sid)
    return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--backend", required=True)
    parser.add_argument("--lines", default="40,4500")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    harness.BACKEND = args.backend
    why = harness.missing_tools()
    if why:
        print("cannot run: " + why)
        return 1
    downloads = tempfile.mkdtemp(prefix="velatone-bench-")
    backend = harness.Backend()
    browser = None
    try:
        browser = harness.Browser(downloads, extra_js=METER_JS)
        for count in (int(n) for n in args.lines.split(",")):
            results = run(backend, browser, count, args.runs)
            for action, samples in results.items():
                stretches = sorted(s[0] for s in samples)
                long_tasks = [round(d) for s in samples for d in s[1]]
                print("%5d lines, %s: busy stretch median %.0f ms, longest %.0f ms over %d runs; long tasks (>50 ms): %s"
                      % (count, action, stretches[len(stretches) // 2], stretches[-1], len(samples), long_tasks or "none"))
        print("load average while measured: %.1f %.1f %.1f on %d processors" % (os.getloadavg() + (os.cpu_count(),)))
    finally:
        if browser:
            browser.quit()
        backend.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
