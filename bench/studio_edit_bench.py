#!/usr/bin/python3
"""Edit to sound in the studio: headless Chromium plays the bundled song from
a bar near its start, its middle and its end; while it plays, an edit is
typed into the bar playing (a line added to the pad's block that sets its
filter from that bar: the pad's notes come from the score's patterns, which
a note written in its block would not change), REPEAT times at each place,
and the page reports, for each edit:

- took over: from the last key to the new build taking over in the audio
  queue (it is then queued: what follows is the edited song's);
- first changed: from the last key to the first changed sample queued (the
  edit is in the bar playing: the song's state differs from its first row, so
  the take-over's own first sample is a changed one);

and where the time went: the pause before a build and the build in the
compiler's worker (to the render worker), opening the new build, taking the
old one's state, and rendering up to the take-over row.

usage: bench/studio_edit_bench.py [SITE_DIR] [REPEAT]   (after bash scripts/web)
"""
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from web_browser_test import Chromium, serve  # noqa: E402
from web_studio_test import DESKTOP, EDIT_AFTER_LINE, Page, Server  # noqa: E402

PLACES = [("start", 3), ("middle", 62), ("end", 118)]  # bars
EDITS = ["filter-cutoff 40", "filter-cutoff 150", "filter-cutoff 60", "filter-cutoff 200", "filter-cutoff 30"]
PLAY_BEFORE_EDIT_S = 1.5


def edit_once(page, bar, edit, line, since_id):
    """Types `b{bar}: {edit}` on a new line after `line`; the take-over's report."""
    page.line_box(line)
    page.tools.call("Input.dispatchKeyEvent", type="keyDown", key="Enter", code="Enter", text="\r",
                    windowsVirtualKeyCode=13, nativeVirtualKeyCode=13)
    page.tools.call("Input.dispatchKeyEvent", type="keyUp", key="Enter", code="Enter")
    page.type_text(f"b{bar}: {edit}")
    heard_before = page.js("qmStudio.page.playback.heard.length")
    taken = page.wait(lambda: page.js(f"(t => t && t.id > {since_id} ? t : null)(qmStudio.page.playback.lastTakeOver)"),
                      30, 0.02)
    heard = page.wait(lambda: page.js(f"qmStudio.page.playback.heard.length > {heard_before} && "
                                      "qmStudio.page.playback.heard.at(-1)"), 10, 0.02)
    compile_ms = page.js("qmStudio.page.lastResult && qmStudio.page.lastResult.ms")
    # The line taken away again, so that each edit starts from the song.
    page.js(f"""(() => {{ const v = qmStudio.view; const l = v.state.doc.line({line + 1});
        v.dispatch({{changes: {{from: l.from - 1, to: l.to}}}}); }})()""")
    return taken, heard, compile_ms


def main():
    site = sys.argv[1] if len(sys.argv) > 1 else "build-web/site"
    repeat = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    server, base = serve(site, Server)
    browser = Chromium("1280,800")
    rows = []
    try:
        if not browser.tools:
            print("studio_edit_bench: Chromium did not come up")
            return 1
        page = Page(browser.tools, base)
        page.open(DESKTOP)
        if not page.wait(lambda: page.js("qmStudio.page.opened === true"), 30):
            print("studio_edit_bench: the song did not open to play")
            return 1
        line = page.doc().split("\n").index(EDIT_AFTER_LINE) + 1
        page.js("window.benchLog = []; qmStudio.page.playback.worker.addEventListener('message', (e) => "
                "{ if (['building', 'took-over', 'seeked'].includes(e.data.type)) "
                "benchLog.push(JSON.stringify({...e.data, rowStarts: undefined})); })")
        since = 0
        for name, bar in PLACES:
            page.js(f"qmStudio.page.playback.seek(qmStudio.page.picture.bars[{bar - 1}])")
            page.js("qmStudio.page.playback.play()")
            for i in range(repeat):
                time.sleep(PLAY_BEFORE_EDIT_S)
                playing_bar = page.js("qmStudio.page.picture.bars.filter((r) => r <= qmStudio.page.playback.row()).length")
                taken, heard, compile_ms = edit_once(page, playing_bar, EDITS[i % len(EDITS)], line, since)
                if not taken:
                    print(f"studio_edit_bench: {name}: no take-over; the worker said:")
                    for m in page.js("benchLog.slice(-6)"):
                        print("  ", m)
                    return 1
                since = taken["id"]
                t = taken["times"]
                rows.append((name, playing_bar, taken["ms"], heard, t["came"], compile_ms, t["open"], t["state"],
                             t["catchUp"], taken["row"] - taken["from"]))
                # The build of the line taken away takes over too.
                taken = page.wait(lambda: page.js(f"(t => t && t.id > {since} ? t : null)"
                                                  "(qmStudio.page.playback.lastTakeOver)"), 30, 0.02)
                since = taken["id"] if taken else since
            page.js("qmStudio.page.playback.pause()")
    finally:
        browser.close()
        server.shutdown()

    print("place   bar  took over  first changed   to worker (build)   open  state  catch-up (rows)   [ms]")
    for name, bar, ms, heard, came, compile_ms, opened, state, catch, caught in rows:
        print(f"{name:<7} {bar:>3}  {ms:9.0f}  {heard or float('nan'):13.0f}   {came:9.0f} ({compile_ms or 0:4.0f})"
              f"  {opened:5.0f}  {state:5.0f}  {catch:8.0f} ({caught:3d})")
    for name, _ in PLACES:
        took = [r[2] for r in rows if r[0] == name]
        first = [r[3] for r in rows if r[0] == name and r[3]]
        print(f"{name}: took over median {statistics.median(took):.0f} ms (min {min(took):.0f}, max {max(took):.0f}); "
              f"first changed sample median {statistics.median(first):.0f} ms" if first else "")
    return 0


if __name__ == "__main__":
    sys.exit(main())
