#!/usr/bin/env python3
"""The editor page on a long session in headless Chromium.

A timing program, not a test: it prints its figures.
Usage: page_long_session.py --backend PATH [--lines 40,4500] [--runs 3]
                            [--open 1000,4500,10000] [--idle 40,4500] [--idle-seconds 120]
                            [--after-open-seconds 60]

Opening (--open): the session is opened from the list on a freshly loaded
page. Per size it prints the long tasks Chromium reports (PerformanceObserver
"longtask") from the click until half a second after every line is drawn,
the time from the session's reply to the first screen of lines shown and to
the last line drawn, and how long JSON.parse takes on that reply by itself.
Goal: no task over 50 ms, the first screen within 100 ms of the reply.

Editing (--lines): how long the page's main thread is busy for a committed
line and for another client's change of one line. Goal: no long task at
4,500 lines, and no more than a few milliseconds more than at 40.

At rest (--idle): the CPU time of the page's renderer process while the page
sits with the session open and follows the engine every 3 s (each follow
answered 304), per two minutes, once what opening left behind has been
collected (--after-open-seconds, whose figure is printed too). Goal: the same
at 4,500 lines as at 40.
"""

import argparse
import json
import os
import shutil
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
window.__meter = { on: false, max: 0, since: 0 };
// Tasks that began once the meter was started (an entry may be told a while after its task).
new PerformanceObserver((list) => {
  for (const e of list.getEntries()) if (e.startTime >= window.__meter.since) window.__long.push(e.duration);
}).observe({ type: "longtask", buffered: true });
// The long tasks from now on, and with `spin` the longest stretch in which a message posted to the page
// waited (the message loop keeps the page busy, which leaves the browser no idle time of its own).
window.__startMeter = function (spin = true) {
  const m = window.__meter, ch = new MessageChannel();
  let last = performance.now();
  m.on = spin; m.max = 0; m.since = last; window.__long = [];
  if (!spin) return;
  ch.port1.onmessage = () => {
    const now = performance.now();
    m.max = Math.max(m.max, now - last);
    last = now;
    if (m.on) ch.port2.postMessage(0);
  };
  ch.port2.postMessage(0);
};
window.__stopMeter = function () { window.__meter.on = false; return [window.__meter.max, window.__long.slice()]; };
// The first frame whose lines reach the bottom of the view (or that holds every line), and the first
// task after it, when that frame has been painted.
window.__watchLines = function (count) {
  const w = window.__lines = { shown: null };
  const after = new MessageChannel();
  after.port1.onmessage = () => { w.shown = performance.now(); };
  const frame = () => {
    const groups = document.getElementById("lines"), group = groups && groups.lastElementChild;
    const last = group && group.lastElementChild;
    if (last && (Number(last.dataset.index) === count - 1 || last.getBoundingClientRect().bottom >= innerHeight)) after.port2.postMessage(0);
    else requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
};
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


def long_session(backend, count):
    sid = backend.import_file(silent_wav(backend.dir), "Long meeting.wav")
    backend.wait_settled(sid)
    backend.put("/api/sessions/" + sid, {"segments": lines_of(count), "speakers": {"S0": "Ana", "S1": "Bo", "S2": "Cy", "S3": "Speaker 4"}})
    backend.edit_record(sid, status="done", error=None, title="Long meeting %d" % count)
    backend.put("/api/settings", {"setup_done": True})
    return sid


def last_drawn(driver):
    return driver.execute_script("""
      const g = document.getElementById('lines').lastElementChild, l = g && g.lastElementChild;
      return l ? Number(l.dataset.index) : -1;""")


def open_page(backend, driver, sid, count, meter=False):
    """Loads the page afresh and opens the session from the list (with the meter on from the click, when
    asked); waits until every line is drawn."""
    from selenium.webdriver.common.by import By
    driver.get(backend.url + "/")
    wait_for(lambda: driver.execute_script("return document.readyState") == "complete", what="page load")
    item = '#session-list .item[data-sid="%s"]' % sid
    wait_for(lambda: driver.find_elements(By.CSS_SELECTOR, item), what="the list")
    time.sleep(0.5)  # the page's own start-up reads are over
    if meter:
        driver.execute_script("window.__startMeter(false); window.__watchLines(arguments[0])", count)
    driver.find_element(By.CSS_SELECTOR, item).click()
    wait_for(lambda: last_drawn(driver) == count - 1, timeout=120, step=0.02, what="the lines")


def measure(driver, action, done, settle=0.5):
    """Runs action() with the meter on until done() holds, then a little longer for what follows."""
    driver.execute_script("window.__startMeter()")
    action()
    wait_for(done, timeout=60, step=0.02, what="the action to end")
    time.sleep(settle)  # what the page does after it (a render after the focus moved, the list read)
    return driver.execute_script("return window.__stopMeter()")


def run_open(backend, browser, count, runs):
    driver = browser.driver
    sid = long_session(backend, count)
    samples = []
    for _ in range(runs):
        open_page(backend, driver, sid, count, meter=True)
        drawn_at = driver.execute_script("return performance.now()")
        wait_for(lambda: driver.execute_script("return window.__lines.shown"), what="the first screen")
        time.sleep(0.5)
        _, long_tasks = driver.execute_script("return window.__stopMeter()")
        reply, shown = driver.execute_script("""
          const path = '/api/sessions/' + arguments[0];
          const e = performance.getEntriesByType('resource')
            .find((x) => new URL(x.name).pathname === path && x.startTime >= window.__meter.since);
          return [e.responseEnd, window.__lines.shown];""", sid)
        samples.append({"long": long_tasks, "shown": shown - reply, "all": drawn_at - reply})
    # JSON.parse of the reply alone, in the page.
    text = json.dumps(backend.session(sid), ensure_ascii=False)
    parse = driver.execute_script("""
      let best = Infinity;
      for (let i = 0; i < 5; i++) { const t = performance.now(); JSON.parse(arguments[0]); best = Math.min(best, performance.now() - t); }
      return best;""", text)
    backend.request("DELETE", "/api/sessions/" + sid)
    return samples, parse, len(text.encode())


def run_edits(backend, browser, count, runs):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    driver = browser.driver
    sid = long_session(backend, count)
    open_page(backend, driver, sid, count)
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


def renderer_seconds(driver):
    """The CPU time the page's renderer process has used so far, in seconds."""
    metrics = driver.execute_cdp_cmd("Performance.getMetrics", {})["metrics"]
    return next(m["value"] for m in metrics if m["name"] == "ProcessTime")


def run_idle(backend, browser, count, seconds, after_open):
    """The renderer's CPU-s per two minutes over the first `after_open` seconds once the lines are drawn
    (the collection of what opening left behind falls in it), then over `seconds` more at rest; and the
    follows of the open session the page made in the latter."""
    driver = browser.driver
    sid = long_session(backend, count)
    open_page(backend, driver, sid, count)
    driver.execute_cdp_cmd("Performance.enable", {"timeDomain": "threadTicks"})
    path = "/api/sessions/" + sid
    follows = "return performance.getEntriesByType('resource').filter((x) => new URL(x.name).pathname === arguments[0]).length"
    figures = []
    for span in (after_open, seconds):
        before, reads, start = renderer_seconds(driver), driver.execute_script(follows, path), time.monotonic()
        time.sleep(span)
        used, elapsed = renderer_seconds(driver) - before, time.monotonic() - start
        figures.append((used * 120.0 / elapsed, driver.execute_script(follows, path) - reads))
    driver.execute_cdp_cmd("Performance.disable", {})
    backend.request("DELETE", "/api/sessions/" + sid)
    return figures


def sizes(text):
    return [int(n) for n in text.split(",") if n]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--backend", required=True)
    parser.add_argument("--lines", default="40,4500", help="sizes for the editing figures")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--open", default="1000,4500,10000", help="sizes for the opening figures")
    parser.add_argument("--idle", default="40,4500", help="sizes for the figures at rest")
    parser.add_argument("--idle-seconds", type=float, default=120)
    parser.add_argument("--after-open-seconds", type=float, default=60)
    args = parser.parse_args()
    harness.BACKEND = args.backend
    why = harness.missing_tools()
    if why:
        print("cannot run: " + why)
        return 1
    downloads = tempfile.mkdtemp(prefix="velatone-bench-")
    harness.TOASTS_JS = ""  # the tests' record of toasts watches every node the page adds: not measured here
    backend = harness.Backend()
    browser = None
    loads = []
    try:
        browser = harness.Browser(downloads, extra_js=METER_JS)
        if args.open:
            # The browser's first showing of a session (its first layout of the session's view, the fonts
            # of the lines) costs the same whatever the length: it is done once before the figures.
            sid = long_session(backend, 3)
            open_page(backend, browser.driver, sid, 3)
            backend.request("DELETE", "/api/sessions/" + sid)
        for count in sizes(args.open):
            samples, parse, size = run_open(backend, browser, count, args.runs)
            loads.append(os.getloadavg()[0])
            order = lambda key: sorted(s[key] for s in samples)  # noqa: E731
            shown, drawn = order("shown"), order("all")
            long_tasks = [round(d) for s in samples for d in s["long"]]
            print("%5d lines, open: first screen %.0f ms after the reply (median; longest %.0f), all lines %.0f ms "
                  "(median; longest %.0f) over %d runs; long tasks (>50 ms): %s; JSON.parse of the %d-byte reply alone %.1f ms"
                  % (count, shown[len(shown) // 2], shown[-1], drawn[len(drawn) // 2], drawn[-1], len(samples),
                     long_tasks or "none", size, parse))
        for count in sizes(args.lines):
            results = run_edits(backend, browser, count, args.runs)
            loads.append(os.getloadavg()[0])
            for action, samples in results.items():
                stretches = sorted(s[0] for s in samples)
                long_tasks = [round(d) for s in samples for d in s[1]]
                print("%5d lines, %s: busy stretch median %.0f ms, longest %.0f ms over %d runs; long tasks (>50 ms): %s"
                      % (count, action, stretches[len(stretches) // 2], stretches[-1], len(samples), long_tasks or "none"))
        for count in sizes(args.idle):
            (opened, _), (cpu, reads) = run_idle(backend, browser, count, args.idle_seconds, args.after_open_seconds)
            loads.append(os.getloadavg()[0])
            print("%5d lines, at rest: renderer %.2f CPU-s per 2 min (over %.0f s, %d follows of the open session); "
                  "in the first %.0f s after opening: %.2f CPU-s per 2 min"
                  % (count, cpu, args.idle_seconds, reads, args.after_open_seconds, opened))
        print("load average (1 min) after each figure: %s on %d processors; at the end %.1f %.1f %.1f"
              % (", ".join("%.1f" % x for x in loads), os.cpu_count(), *os.getloadavg()))
    finally:
        if browser:
            browser.quit()
        backend.stop()
        shutil.rmtree(downloads, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
