#!/usr/bin/python3
"""The web player in a real browser. Headless Chromium opens the page from a
local file server and is driven as a listener drives it, with mouse clicks
and key presses; the page's own readings (window.qmTest, from ?test) are
checked:

- loading on a slow link shows the bytes come and keeps the timeline off;
- a double click on Play (both clicks while the start is under way) opens
  one audio context, one audio thread and one player's one song copy; the
  song plays ten seconds without a stutter; nothing on the page moves when
  Play becomes Pause;
- a click on the timeline plays from the clicked bar (timed);
- Space pauses and plays anywhere on the page without scrolling it; the
  arrow keys step a bar; the timeline is reached with Tab and is a slider;
- End goes to the last bar (a far seek, within FAR_SEEK_LIMIT_S), the song
  ends, the audio context is suspended and drawing stops; Play plays again
  from the start;
- a WAV download can be cancelled; the first rows rendered in the browser
  hash equal to the native render's, and so do they with a seek on the way
  that restores a shipped state, or whose state is missing (rendered from
  further back); the player's engine stays within MAX_ENGINE_MB;
- on a phone-sized screen the sections are buttons big enough to tap and to
  read, and nothing scrolls sideways; a real double click (the second click
  counted as such) starts one player;
- each missing file of the site, a script served as text/plain and the page
  opened as a file give a message that names the cause;
- no request of the page's own failed.

usage: web_browser_test.py SITE_DIR EXPECTED_SHA256 [--screenshots DIR]
(DIR gets desktop.png, 1000 px wide, and phone.png, 390x844.)
"""
import base64
import functools
import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import websocket  # Debian: python3-websocket

SAMPLE_RATE = 44100
MIN_SONG_SECONDS = 10.0
TEST_ROWS = 300             # rows of the in-browser render compared with the native one
SLOW_LINK_BYTES_PER_S = 1_500_000
WORKLET_DELAY_S = 0.4       # the audio thread's script comes late: both clicks fall in the start
DOUBLE_CLICK_S = 0.05
FAR_SEEK_TIMEOUT_S = 150
FAR_SEEK_LIMIT_S = 3.0      # about 1 s on an idle machine: a shipped state, then at most 63 rows
MAX_ENGINE_MB = 200         # the player's module after seeking to the end and back
SHIPPED_STATE_ROWS = 64     # the site's states/ROW.state (scripts/web)
SEEK_CHECK_ROW = 200        # a seek inside TEST_ROWS, past a state the worker keeps (128) and a shipped one
DESKTOP = {"width": 1000, "height": 760, "deviceScaleFactor": 1, "mobile": False}
PHONE = {"width": 390, "height": 844, "deviceScaleFactor": 2, "mobile": True}
MIN_TAP_PX = 24
MIN_TEXT_PX = 12

# A file of the site made unusable, and what the page's message must name.
FAULTS = [
    ("worklet.js missing", {"worklet.js": "missing"}, ["worklet.js", "missing"]),
    ("song.json missing", {"song.json": "missing"}, ["song.json", "missing"]),
    ("worker.js missing", {"worker.js": "missing"}, ["worker.js", "missing"]),
    ("the engine's script served as text/plain", {"quillmoor.js": "text/plain"}, ["quillmoor.js", "text/plain"]),
    ("the sound bank missing", {"quillmoor.dls": "missing"}, ["quillmoor.dls", "missing"]),
]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class SiteHandler(http.server.SimpleHTTPRequestHandler):
    """Serves the site, with the faults, delays and slow link the test sets
    on the server; never cached, so that each load sees them."""

    def log_message(self, *args):
        pass

    def name(self):
        return self.path.split("?")[0].lstrip("/")

    def end_headers(self):
        self.send_header("Cache-Control", "no-store")
        super().end_headers()

    def send_response(self, code, message=None):
        if code >= 400 and self.name() not in self.server.faults:
            self.server.failures.append(f"{self.path}: {code}")
        super().send_response(code, message)

    def guess_type(self, path):
        if self.server.faults.get(os.path.basename(path)) == "text/plain":
            return "text/plain"
        return super().guess_type(path)

    def do_GET(self):
        if self.server.faults.get(self.name()) == "missing":
            self.send_error(404, "File not found")
            return
        time.sleep(self.server.delays.get(self.name(), 0))
        super().do_GET()

    def copyfile(self, source, outputfile):
        rate = self.server.rate
        if not rate:
            super().copyfile(source, outputfile)
            return
        while chunk := source.read(65536):
            outputfile.write(chunk)
            time.sleep(len(chunk) / rate)


def serve(site, server_class=http.server.ThreadingHTTPServer):
    """The site on a local port, with no faults set: the server and its address."""
    server = server_class(("127.0.0.1", 0), functools.partial(SiteHandler, directory=site))
    server.faults, server.delays, server.rate, server.failures = {}, {}, 0, []
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, f"http://127.0.0.1:{server.server_address[1]}"


class Chromium:
    """Headless Chromium on a fresh profile, audio allowed without a click
    and muted; `tools` drives its page (None when it did not come up)."""

    def __init__(self, window):
        self.profile = tempfile.mkdtemp(prefix="qm-chromium-")
        port = free_port()
        command = [
            shutil.which("chromium") or "chromium", "--headless=new", "--disable-gpu",
            "--autoplay-policy=no-user-gesture-required", "--no-first-run", "--mute-audio",
            f"--user-data-dir={self.profile}", f"--remote-debugging-port={port}", f"--window-size={window}",
            "about:blank",
        ]
        if os.geteuid() == 0:
            command.insert(1, "--no-sandbox")  # Chromium refuses to run as root with its sandbox
        self.process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.tools = None
        for _ in range(100):
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=2) as r:
                    target = next((t for t in json.load(r) if t.get("type") == "page"), None)
                if target:
                    self.tools = DevTools(target["webSocketDebuggerUrl"])
                    break
            except OSError:
                pass
            time.sleep(0.2)

    def close(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
        shutil.rmtree(self.profile, ignore_errors=True)


class DevTools:
    KEYS = {" ": ("Space", 32), "ArrowLeft": ("ArrowLeft", 37), "ArrowUp": ("ArrowUp", 38),
            "ArrowRight": ("ArrowRight", 39), "End": ("End", 35), "Tab": ("Tab", 9)}

    def __init__(self, url):
        self.ws = websocket.create_connection(url, timeout=60)
        self.next_id = 0

    def call(self, method, **params):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            reply = json.loads(self.ws.recv())
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply["result"]

    def evaluate(self, expression, wait=False):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=wait)
        if "exceptionDetails" in result:
            raise RuntimeError(f"{expression}: {result['exceptionDetails'].get('exception', {}).get('description')}")
        return result["result"].get("value")

    def click(self, x, y, count=1):
        for kind, buttons in (("mousePressed", 1), ("mouseReleased", 0)):
            self.call("Input.dispatchMouseEvent", type=kind, x=x, y=y, button="left", buttons=buttons, clickCount=count)

    def double_click(self, x, y, counts, gap):
        """Two clicks `gap` seconds apart, sent without waiting for the
        browser between them (a round trip takes about as long as the gap)."""
        sent = []
        for i, count in enumerate(counts):
            if i:
                time.sleep(gap)
            for kind, buttons in (("mousePressed", 1), ("mouseReleased", 0)):
                self.next_id += 1
                sent.append(self.next_id)
                self.ws.send(json.dumps({"id": self.next_id, "method": "Input.dispatchMouseEvent", "params": {
                    "type": kind, "x": x, "y": y, "button": "left", "buttons": buttons, "clickCount": count}}))
        while sent:
            reply = json.loads(self.ws.recv())
            if reply.get("id") in sent:
                sent.remove(reply["id"])

    def key(self, key):
        code, vk = self.KEYS[key]
        for kind in ("rawKeyDown", "keyUp"):
            self.call("Input.dispatchKeyEvent", type=kind, key=key, code=code, windowsVirtualKeyCode=vk,
                      nativeVirtualKeyCode=vk)

    def screenshot(self, path):
        """The whole page, down to the end of its content."""
        width = self.evaluate("document.documentElement.clientWidth")
        height = self.evaluate("Math.ceil(document.querySelector('main').getBoundingClientRect().bottom + scrollY)")
        clip = {"x": 0, "y": 0, "width": width, "height": height, "scale": 1}
        data = self.call("Page.captureScreenshot", format="png", clip=clip, captureBeyondViewport=True)["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))


class Run:
    """The checks of one browser session, and the page it drives."""

    def __init__(self, tools, base):
        self.tools, self.base = tools, base
        self.checks, self.readings = [], {}
        self.loads = 0

    def check(self, name, ok, detail=""):
        self.checks.append((name, bool(ok)))
        print(f"web test: {'ok  ' if ok else 'FAIL'} {name}{f' ({detail})' if detail and not ok else ''}", flush=True)

    def open(self, url=None, metrics=DESKTOP):
        self.loads += 1
        self.tools.call("Emulation.setDeviceMetricsOverride", **metrics)
        url = url or f"{self.base}/index.html?test&load={self.loads}"
        self.tools.call("Page.navigate", url=url)
        self.wait(lambda: self.tools.evaluate(f"location.href.includes('load={self.loads}') && !!window.qmTest"), 20)

    def snap(self):
        return self.tools.evaluate("qmTest.snapshot()")

    def wait(self, condition, timeout, step=0.05):
        """The first true value of condition() within timeout seconds, else None."""
        deadline = time.monotonic() + timeout
        while True:
            value = condition()
            if value or time.monotonic() > deadline:
                return value or None
            time.sleep(step)

    def wait_snap(self, predicate, timeout):
        return self.wait(lambda: (lambda s: s if predicate(s) else None)(self.snap()), timeout)

    def center(self, selector):
        box = self.tools.evaluate(f"(() => {{ const r = document.querySelector('{selector}').getBoundingClientRect();"
                                  " return [r.left + r.width / 2, r.top + r.height / 2]; })()")
        return box

    def layout(self):
        return self.tools.evaluate("JSON.stringify(['play', 'bar', 'time', 'section', 'status-line', 'volume', 'timeline']"
                                   ".map((id) => { const r = document.getElementById(id).getBoundingClientRect();"
                                   " return [id, r.left, r.top, r.width, r.height]; }))")

    def play_for(self, seconds, timeout):
        """Plays until the song is `seconds` further on; the snapshots taken."""
        start = self.snap()["songSeconds"]
        seen = []
        self.wait(lambda: seen.append(self.snap()) or seen[-1]["songSeconds"] >= start + seconds, timeout, 0.25)
        return seen


def advancing(snaps):
    return len(snaps) > 1 and all(b["frame"] >= a["frame"] for a, b in zip(snaps, snaps[1:])) \
        and snaps[-1]["frame"] > snaps[0]["frame"]


def desktop_run(run, server, info, expected, screenshots):
    tools = run.tools
    bar_starts = sorted({bar: frame for frame, bar, _ in reversed(info["rowStarts"])}.values())

    # Loading on a slow link.
    server.rate, server.delays = SLOW_LINK_BYTES_PER_S, {"worklet.js": WORKLET_DELAY_S}
    run.open()
    loading = run.wait(lambda: tools.evaluate(
        "(() => { const s = qmTest.snapshot(); return / of [0-9.]+ MB/.test(s.status) ? {status: s.status, "
        "timeline: document.getElementById('timeline').getAttribute('aria-disabled'), play: s.playDisabled} : null; })()"),
        20, 0.02)
    run.check("loading shows the bytes come, the timeline and Play are off",
              loading and loading["timeline"] == "true" and loading["play"] is True, loading)
    ready = run.wait_snap(lambda s: s["ready"] or s["failed"], 60)
    server.rate = 0
    run.check("the page gets ready", ready and ready["ready"] and ready["status"] == "Ready", ready)
    if not (ready and ready["ready"]):
        return
    tenths = info["frames"] * 10 // SAMPLE_RATE
    length = f"{tenths // 600}:{tenths % 600 // 10:02d}.{tenths % 10}"
    run.check("the song's length is shown", ready["duration"] == length, (ready["duration"], length))

    # A double click on Play while the start is under way.
    before = run.layout()
    x, y = run.center("#play")
    tools.double_click(x, y, (1, 1), DOUBLE_CLICK_S * 0.4)
    snaps = run.play_for(12, 60)
    last = snaps[-1]
    server.delays = {}
    clicks = last["clicks"]
    run.readings["the two clicks, apart (ms)"] = round(clicks[-1] - clicks[0]) if len(clicks) == 2 else clicks
    run.check(f"two clicks within {DOUBLE_CLICK_S * 1000:g} ms start one player",
              len(clicks) == 2 and clicks[1] - clicks[0] < DOUBLE_CLICK_S * 1000 and last["contexts"] == 1 and last["worklets"] == 1 and last["copies"] == 1, last)
    run.check(f"the song plays {MIN_SONG_SECONDS:g} s, heard, without a stutter",
              advancing(snaps) and last["songSeconds"] >= MIN_SONG_SECONDS and last["contextState"] == "running"
              and last["sampleRate"] == SAMPLE_RATE and last["peak"] > 0.01 and last["stutters"] == 0
              and last["status"] == "Playing" and last["play"] == "Pause", last)
    run.check("nothing moves when Play becomes Pause", run.layout() == before)
    media = tools.evaluate("(() => { const m = navigator.mediaSession; return {title: m.metadata && m.metadata.title,"
                           " artist: m.metadata && m.metadata.artist, state: m.playbackState}; })()")
    run.check("the system's media controls know the song and that it plays",
              media == {"title": "Quillmoor", "artist": "Vexlor / Dorvane", "state": "playing"}, media)
    if screenshots:
        tools.screenshot(os.path.join(screenshots, "desktop.png"))

    # A click on the timeline, on the next section's first bar.
    section = next(s for s in info["sections"] if info["rowStarts"][s["first"]][0] > last["frame"])
    first = info["rowStarts"][section["first"]][0]
    bar_end = next(f for f in bar_starts if f > first)
    box = tools.evaluate("(() => { const r = document.getElementById('timeline').getBoundingClientRect();"
                         " return [r.left, r.top, r.width, r.height]; })()")
    asked = time.monotonic()
    tools.click(box[0] + (first + bar_end) / 2 / info["frames"] * box[2], box[1] + box[3] / 2)
    landed = run.wait_snap(lambda s: not s["seeking"] and s["status"] == "Playing" and s["frame"] > first, 60)
    run.readings["near seek, a click on the next section (s)"] = round(time.monotonic() - asked, 2)
    time.sleep(1)
    after = run.snap()
    run.check("a click on the timeline plays from the clicked bar",
              landed and first < after["frame"] < first + 5 * SAMPLE_RATE and after["section"] == section["name"]
              and after["stutters"] == 0, after)

    # Space and the arrows, with the focus nowhere in particular, on a page
    # long enough to scroll.
    tools.evaluate("document.activeElement.blur(), document.body.style.paddingBottom = '100vh', window.scrollTo(0, 0)")
    scrollable = tools.evaluate("document.documentElement.scrollHeight > innerHeight")
    tools.key(" ")
    paused = run.wait_snap(lambda s: s["contextState"] == "suspended", 5)
    drawn = run.snap()["drawn"]
    time.sleep(0.5)
    still = run.snap()
    run.check("Space pauses: the audio context is suspended, the position and the drawing stop",
              paused and paused["status"] == "Paused" and paused["play"] == "Play" and not still["drawing"]
              and still["frame"] == paused["frame"] and still["drawn"] == drawn, still)
    tools.evaluate("document.getElementById('volume').focus()")
    tools.key("ArrowLeft")
    turned = run.snap()
    tools.evaluate("document.activeElement.blur()")
    run.check("on the volume slider the arrows turn the volume and do not seek",
              turned["barIndex"] == still["barIndex"] and turned["gain"] < still["gain"], (still["gain"], turned))
    bar = still["barIndex"]
    tools.key("ArrowRight")
    right = run.snap()["barIndex"]
    tools.key("ArrowLeft")
    tools.key("ArrowLeft")
    left = run.snap()["barIndex"]
    run.check("the arrow keys step a bar", right == bar + 1 and left == bar - 1, (bar, right, left))
    tools.key(" ")
    resumed = run.wait_snap(lambda s: s["status"] == "Playing" and not s["seeking"], 30)
    snaps = run.play_for(1, 10)
    run.check("Space plays again from the bar the keys chose",
              resumed and advancing(snaps) and bar_starts[bar - 1] <= snaps[0]["frame"] < bar_starts[bar + 1])
    run.check("the keys do not scroll the page", scrollable and tools.evaluate("scrollY") == 0)
    asked = time.monotonic()
    target = run.snap()["barIndex"] + 1
    tools.key("ArrowRight")
    run.wait_snap(lambda s: not s["seeking"] and s["status"] == "Playing" and s["barIndex"] >= target, 30)
    run.readings["near seek, a bar on with the arrow key (s)"] = round(time.monotonic() - asked, 2)

    # The timeline by keyboard: Tab from Play reaches it, a slider.
    tools.evaluate("document.getElementById('play').focus()")
    for _ in range(2):
        tools.key("Tab")
    slider = tools.evaluate("(() => { const t = document.activeElement; return {id: t.id, role: t.getAttribute('role'),"
                            " now: Number(t.getAttribute('aria-valuenow')), text: t.getAttribute('aria-valuetext')}; })()")
    tools.key("ArrowUp")
    stepped = tools.evaluate("Number(document.activeElement.getAttribute('aria-valuenow'))")
    run.check("Tab reaches the timeline, a slider that the arrow keys move",
              slider["id"] == "timeline" and slider["role"] == "slider" and "bar" in slider["text"]
              and stepped == slider["now"] + 1, slider)

    # End: the last bar, far ahead of what the worker has rendered.
    asked = time.monotonic()
    tools.key("End")
    arrived = run.wait_snap(lambda s: not s["seeking"] and s["status"] == "Playing"
                            and s["frame"] >= bar_starts[-1], FAR_SEEK_TIMEOUT_S)
    far_seek = round(time.monotonic() - asked, 2)
    run.readings["far seek, End to the last bar (s)"] = far_seek
    run.check("End plays the last bar", arrived, run.snap())
    run.check(f"the far seek takes at most {FAR_SEEK_LIMIT_S:g} s", arrived and far_seek <= FAR_SEEK_LIMIT_S, far_seek)
    end = run.wait_snap(lambda s: s["status"] == "Ended", 20)
    time.sleep(0.5)
    idle = run.snap()
    run.check("at the end the audio context is suspended and the drawing stops",
              end and end["play"] == "Play" and idle["contextState"] == "suspended" and not idle["drawing"]
              and idle["drawn"] == end["drawn"] and idle["stutters"] == 0, idle)
    x, y = run.center("#play")
    tools.click(x, y)
    snaps = run.play_for(2, 20)
    run.check("Play after the end plays from the start",
              advancing(snaps) and snaps[-1]["songSeconds"] < 5 and snaps[-1]["status"] == "Playing", snaps[-1])
    tools.evaluate("document.activeElement.blur()")
    tools.key(" ")
    run.wait_snap(lambda s: s["contextState"] == "suspended", 5)

    # The WAV: a cancel, then the first rows rendered here.
    x, y = run.center("#download")
    tools.click(x, y)
    rendering = run.wait(lambda: "Rendering" in tools.evaluate("document.getElementById('download-state').textContent")
                         and tools.evaluate("document.getElementById('download').textContent") == "Cancel", 20)
    tools.click(x, y)
    cancelled = run.wait(lambda: tools.evaluate("document.getElementById('download-state').textContent") == "Cancelled"
                         and tools.evaluate("document.getElementById('download').textContent") == "Download the WAV", 5)
    run.check("the WAV download can be cancelled", rendering and cancelled)
    rendered = tools.evaluate(f"qmTest.renderHash({TEST_ROWS})", wait=True)
    run.check(f"the first {TEST_ROWS} rows rendered in the browser equal the native render",
              rendered["rows"] == TEST_ROWS and rendered["sha256"] == expected, rendered)
    # A seek far from the worker's states restores the shipped one before
    # it; with that file missing, it renders from further back. Both give the
    # native render's samples.
    shipped = SEEK_CHECK_ROW // SHIPPED_STATE_ROWS * SHIPPED_STATE_ROWS
    sought = tools.evaluate(f"qmTest.renderHash({TEST_ROWS}, {SEEK_CHECK_ROW})", wait=True)
    server.faults = {f"states/{shipped}.state": "missing"}
    fallen = tools.evaluate(f"qmTest.renderHash({TEST_ROWS}, {SEEK_CHECK_ROW})", wait=True)
    server.faults = {}
    run.check(f"a seek to row {SEEK_CHECK_ROW} restores the shipped state at {shipped}, or without it renders from "
              "further back: the native render's samples either way",
              sought["sha256"] == expected and sought["restored"] == shipped and fallen["sha256"] == expected
              and fallen["restored"] == -1, (sought, fallen))
    memory = round(tools.evaluate("qmTest.engineStats()", wait=True)["memory"] / 1048576)
    run.readings["engine memory, the player's worker, at the end (MB)"] = memory
    run.check(f"the player's engine holds at most {MAX_ENGINE_MB} MB after seeking to the end and back",
              memory <= MAX_ENGINE_MB, memory)


def phone_run(run, info, screenshots):
    tools = run.tools
    bar_starts = sorted({bar: frame for frame, bar, _ in reversed(info["rowStarts"])}.values())
    run.tools.call("Emulation.setTouchEmulationEnabled", enabled=True, maxTouchPoints=5)
    run.open(metrics=PHONE)
    ready = run.wait_snap(lambda s: s["ready"] or s["failed"], 60)
    if not (ready and ready["ready"]):
        run.check("the page gets ready on a phone", False, ready)
        return
    # A keyboard on a tablet: the keys move the start before the audio exists.
    tools.key("ArrowRight")
    tools.key("ArrowRight")
    x, y = run.center("#play")
    tools.double_click(x, y, (1, 2), DOUBLE_CLICK_S * 0.4)
    snaps = run.play_for(5, 30)
    last = snaps[-1]
    run.check("a double click on a phone starts one player that plays, from the bar the keys chose",
              advancing(snaps) and last["contexts"] == 1 and last["status"] == "Playing" and last["stutters"] == 0
              and bar_starts[2] <= snaps[0]["frame"] < bar_starts[3], (snaps[0], last))
    sizes = tools.evaluate(
        "(() => { const box = (e) => { const r = e.getBoundingClientRect(); return {w: r.width, h: r.height,"
        " font: parseFloat(getComputedStyle(e).fontSize), shown: r.width > 0}; };"
        " const c = document.getElementById('timeline-canvas');"
        " return {chips: [...document.querySelectorAll('#sections button')].map(box),"
        " controls: ['play', 'volume', 'download'].map((id) => box(document.getElementById(id))),"
        " canvas: c.width === Math.round(c.clientWidth * devicePixelRatio),"
        " sideways: document.documentElement.scrollWidth > innerWidth}; })()")
    chips = sizes["chips"]
    run.check("on a phone each section is a button to read and tap",
              len(chips) > 0 and all(c["shown"] and c["w"] >= MIN_TAP_PX and c["h"] >= MIN_TAP_PX
                                     and c["font"] >= MIN_TEXT_PX for c in chips)
              and all(c["h"] >= MIN_TAP_PX for c in sizes["controls"]), sizes)
    run.check("on a phone the timeline is drawn at the screen's pixels and nothing scrolls sideways",
              sizes["canvas"] and not sizes["sideways"], sizes)
    if screenshots:
        tools.screenshot(os.path.join(screenshots, "phone.png"))


def fault_runs(run, server, site):
    run.tools.call("Emulation.setTouchEmulationEnabled", enabled=False)
    for name, faults, words in FAULTS:
        server.faults = faults
        run.open()
        failed = run.wait_snap(lambda s: s["failed"] and s["error"], 20)
        server.faults = {}
        run.check(f"{name}: the page says so", failed and all(w in failed["error"] for w in words)
                  and failed["playDisabled"] and failed["status"] == "Cannot play", failed)
    run.loads += 1
    run.tools.call("Page.navigate", url=f"file://{os.path.abspath(site)}/index.html?test&load={run.loads}")
    failed = run.wait(lambda: run.tools.evaluate(f"location.href.includes('load={run.loads}') && window.qmTest"
                                                 " && qmTest.snapshot().error"), 20)
    run.check("opened as a file: the page says to use a web server", failed and "http.server" in failed, failed)


def main():
    args = sys.argv[1:]
    screenshots = None
    if "--screenshots" in args:
        at = args.index("--screenshots")
        screenshots = args[at + 1]
        del args[at:at + 2]
        os.makedirs(screenshots, exist_ok=True)
    site, expected = args
    with open(os.path.join(site, "song.json")) as f:
        info = json.load(f)

    server, base = serve(site)
    browser = Chromium("1000,760")
    began = time.monotonic()
    run = None
    try:
        if not browser.tools:
            print("web test: Chromium did not come up")
            return 1
        run = Run(browser.tools, base)
        desktop_run(run, server, info, expected, screenshots)
        phone_run(run, info, screenshots)
        run.check("no request of the page failed (no favicon 404)", not server.failures, server.failures)
        fault_runs(run, server, site)
    finally:
        browser.close()
        server.shutdown()

    for name, value in run.readings.items():
        print(f"web test: {name}: {value}")
    print(f"web test: {time.monotonic() - began:.0f} s in the browser")
    failed = [name for name, ok in run.checks if not ok]
    print(f"{len(run.checks) - len(failed)} passed, {len(failed)} failed")
    return 1 if failed or not run.checks else 0


if __name__ == "__main__":
    sys.exit(main())
