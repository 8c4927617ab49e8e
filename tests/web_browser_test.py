#!/usr/bin/python3
"""The web player in a real browser: headless Chromium opens the page from a
local file server and plays the song without a user gesture; the page's own
readings are then checked: the audio context runs, the song advanced through
at least ten seconds, it was not silent, no underrun, a click on the next
section of the timeline plays from there, and the first rows rendered in the
browser hash equal to the native render's.

usage: web_browser_test.py SITE_DIR EXPECTED_SHA256 [--screenshot PNG]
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

MIN_SONG_SECONDS = 10.0
PAGE_TIMEOUT_SECONDS = 240


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class DevTools:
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

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        return result["result"].get("value")


def main():
    args = sys.argv[1:]
    screenshot = None
    if "--screenshot" in args:
        at = args.index("--screenshot")
        screenshot = args[at + 1]
        del args[at:at + 2]
    site, expected = args

    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", 0), functools.partial(QuietHandler, directory=site))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    page = f"http://127.0.0.1:{server.server_address[1]}/index.html?test"

    profile = tempfile.mkdtemp(prefix="qm-chromium-")
    debug_port = free_port()
    command = [
        shutil.which("chromium") or "chromium", "--headless=new", "--disable-gpu",
        "--autoplay-policy=no-user-gesture-required", "--no-first-run", "--mute-audio",
        f"--user-data-dir={profile}", f"--remote-debugging-port={debug_port}",
        "--window-size=1000,760", page,
    ]
    if os.geteuid() == 0:
        command.insert(1, "--no-sandbox")  # Chromium refuses to run as root with its sandbox
    browser = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        target = None
        for _ in range(100):
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{debug_port}/json/list", timeout=2) as r:
                    target = next((t for t in json.load(r) if t.get("type") == "page"), None)
                if target:
                    break
            except OSError:
                pass
            time.sleep(0.2)
        if not target:
            print("web test: Chromium did not come up")
            return 1
        tools = DevTools(target["webSocketDebuggerUrl"])

        shot_taken = screenshot is None
        result = {}
        deadline = time.monotonic() + PAGE_TIMEOUT_SECONDS
        while time.monotonic() < deadline:
            result = tools.evaluate("JSON.stringify(window.qmTest || null)")
            result = json.loads(result) if result else {}
            if result and result.get("phase") in ("played", "done") and not shot_taken:
                data = tools.call("Page.captureScreenshot", format="png")["data"]
                with open(screenshot, "wb") as f:
                    f.write(base64.b64decode(data))
                shot_taken = True
            if result and result.get("phase") == "done":
                break
            time.sleep(0.5)
    finally:
        browser.terminate()
        try:
            browser.wait(timeout=10)
        except subprocess.TimeoutExpired:
            browser.kill()
        server.shutdown()
        shutil.rmtree(profile, ignore_errors=True)

    print("web test: page readings:", json.dumps(result, sort_keys=True))
    checks = [
        ("the page finished", result.get("phase") == "done" and "error" not in result),
        ("the audio context runs", result.get("contextState") == "running"),
        (f"the song advanced through {MIN_SONG_SECONDS:g} s",
         result.get("advancing") is True and (result.get("songSeconds") or 0) >= MIN_SONG_SECONDS),
        ("the output is not silent", (result.get("peak") or 0) > 0.01),
        ("no underruns", result.get("underruns") == 0),
        ("a click on a section plays from there",
         result.get("seekLanded") is True and result.get("seekShown") == result.get("seekSection")
         and result.get("underrunsAfterSeek") == 0),
        ("the in-browser render equals the native one", result.get("renderSha256") == expected),
    ]
    failed = [name for name, ok in checks if not ok]
    for name, ok in checks:
        print(f"web test: {'ok  ' if ok else 'FAIL'} {name}")
    print(f"{len(checks) - len(failed)} passed, {len(failed)} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
