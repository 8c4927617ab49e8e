#!/usr/bin/python3
"""The studio page in a real browser. Headless Chromium opens studio.html from
a local file server (a fresh profile: a first visit) and is driven with real
key presses and pointer moves:

- the editor opens the bundled song (every file the site has of it) and
  highlights its statements, kinds, columns, notes, units and comments;
- a column name under the pointer shows its reference entry, the one the
  native `songtool columns` gives;
- with the compiler in the site (songc.wasm): the song builds ("built: N rows,
  M devices"); a wrong column typed into a line gives an error marker on that
  line whose text is the native compiler's message for the same text
  (songtool build, with --songtool); taking the edit back takes the marker
  away; without it, the page says that it cannot build;
- an edit outlives a reload (kept in the browser's storage);
- at desktop (1280x800) and phone (390x844) size nothing scrolls sideways
  and the editor is on the screen;
- while the song plays, a note typed into a later bar is heard: the audio the
  page plays after the new build takes over is, sample for sample, the native
  render of the edited song from the row where it took over; a broken edit
  leaves the song playing on; a lane's mute button gives the native render
  with that device muted (songtool render --mute); the image the page built
  is songtool build's, byte for byte; a drag across two bars loops them
  exactly; the lanes' meters move while they play; a link made of the song
  opens it, edits and all;
- no request of the page failed (besides the compiler's files when the site
  has none).

usage: web_studio_test.py SITE_DIR [--songtool PATH --bank PATH] [--screenshots DIR]
(DIR gets studio-desktop.png, studio-phone.png, and studio-hover.png and
studio-error.png at desktop size.)
"""
import base64
import contextlib
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from web_browser_test import Chromium, serve  # noqa: E402

MAIN = "quillmoor.song"
DESKTOP = {"width": 1280, "height": 800, "deviceScaleFactor": 1, "mobile": False}
PHONE = {"width": 390, "height": 844, "deviceScaleFactor": 2, "mobile": True}
BUILD_TIMEOUT_S = 20
# The line the broken edit goes on: a percussion device's row line, and the
# edits typed at its end.
EDITED_LINE = "  0: sweep-pitch 48 base-pitch 3 sweep-time 26 sweep-shape 230 tone-time 70 tone-shape 90"
# Completion on a new line after a block's first line: (file, that line,
# what is typed, the kind whose columns must be offered and no other's).
COMPLETIONS = [(MAIN, EDITED_LINE, "swe", "percussion"),
               ("quillmoor-score.song", "pattern chords-S1 for unison-synth {  # Dm . Bb .", "filter-", "unison-synth")]
# What is typed there, the marker it gives and what the status line says.
EDITS = [("a column percussion has not", " bogus-column 3", "error", "1 error"),
         ("255 written as a number into a parameter", " noise-time 255", "warning", "1 warning")]
# Text on that line the pointer goes to (its first characters), and the
# percussion column whose entry it must show.
HOVERS = [("sweep-pitch", "sweep-pitch"), (" 48 ", "sweep-pitch"), (" 230 ", "sweep-shape"), ("tone-time", "tone-time")]
# A fixture of every construct the highlighter tells apart, and the class of
# each of its words (the page's own text is put back after it).
FIXTURE = """# a comment
tempo 120
device lead unison-synth {
  0: filter-cutoff 1.2kHz note2 C#4 Dm7@3 off
  amp-hold keep at b5.3.2 // late
  level1 ramp -6dB to 0dB rows 0..15
}
send lead -> master 200
"""
HIGHLIGHTED = [("# a comment", "tok-comment"), ("tempo", "tok-statement"), ("120", "tok-number"),
               ("device", "tok-statement"), ("lead", "tok-definition"), ("unison-synth", "tok-kind"),
               ("filter-cutoff", "tok-column"), ("1.2", "tok-number"), ("kHz", "tok-unit"), ("note2", "tok-column"),
               ("C#4", "tok-note"), ("Dm7@3", "tok-chord"), ("off", "tok-atom"), ("keep", "tok-atom"),
               ("at", "tok-modifier"), ("b5.3.2", "tok-position"), ("// late", "tok-comment"), ("ramp", "tok-modifier"),
               ("-6", "tok-number"), ("dB", "tok-unit"), ("..", "tok-operator"), ("send", "tok-statement"),
               ("->", "tok-operator"), ("master", "tok-name"), ("200", "tok-number")]


class Server(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        # A page left while a file was on its way: not the page's fault.
        if not isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
            super().handle_error(request, client_address)


class Page:
    def __init__(self, tools, base):
        self.tools, self.base = tools, base
        self.checks = []

    def check(self, name, ok, detail=""):
        self.checks.append((name, bool(ok)))
        print(f"studio test: {'ok  ' if ok else 'FAIL'} {name}{f' ({detail})' if detail and not ok else ''}", flush=True)

    def js(self, expression):
        return self.tools.evaluate(expression)

    def wait(self, condition, timeout, step=0.05):
        deadline = time.monotonic() + timeout
        while True:
            value = condition()
            if value or time.monotonic() > deadline:
                return value or None
            time.sleep(step)

    def open(self, metrics):
        self.tools.call("Emulation.setDeviceMetricsOverride", **metrics)
        self.tools.call("Page.navigate", url=f"{self.base}/studio.html?t={time.monotonic()}")
        time.sleep(0.2)
        return self.wait(lambda: self.js("!!(window.qmStudio && qmStudio.ready)"), 20)

    def status(self):
        return self.js("document.getElementById('build-status').textContent")

    def doc(self):
        return self.js("qmStudio.view.state.doc.toString()")

    def line_box(self, number):
        """The screen box of the end of line `number` (1-based), scrolled into view."""
        return self.js(f"""(() => {{ const v = qmStudio.view; const l = v.state.doc.line({number});
            v.dispatch({{selection: {{anchor: l.to}}, scrollIntoView: true}}); v.focus();
            return l.to; }})()""")

    def type_text(self, text):
        for ch in text:
            self.tools.call("Input.dispatchKeyEvent", type="keyDown", text=ch, key=ch, unmodifiedText=ch)
            self.tools.call("Input.dispatchKeyEvent", type="keyUp", key=ch)

    def backspace(self, count):
        for _ in range(count):
            for kind in ("rawKeyDown", "keyUp"):
                self.tools.call("Input.dispatchKeyEvent", type=kind, key="Backspace", code="Backspace",
                                windowsVirtualKeyCode=8, nativeVirtualKeyCode=8)

    def screenshot(self, path):
        import base64
        data = self.tools.call("Page.captureScreenshot", format="png")["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))


def song_files(site, main):
    """The song's file names: `main` and every file it includes."""
    names, queue = [], [main]
    while queue:
        name = queue.pop(0)
        if name in names:
            continue
        names.append(name)
        with open(os.path.join(site, name)) as f:
            queue += re.findall(r'^\s*include\s+"([^"]+)"', f.read(), re.M)
    return names


@contextlib.contextmanager
def song_folder(site, files):
    """A scratch folder with the site's samples and the song's files as
    `files` (name -> text) hold them, for songtool."""
    with tempfile.TemporaryDirectory(prefix="qm-studio-") as folder:
        shutil.copytree(os.path.join(site, "samples"), os.path.join(folder, "samples"))
        for name, text in files.items():
            with open(os.path.join(folder, name), "w") as f:
                f.write(text)
        yield folder


def native_diagnostics(songtool, bank, site, edited_text):
    """songtool build's messages on the edited song, of its main file: [line, column, severity, text]."""
    files = {}
    for name in song_files(site, MAIN):
        with open(os.path.join(site, name)) as f:
            files[name] = f.read()
    files[MAIN] = edited_text
    with song_folder(site, files) as folder:
        done = subprocess.run([songtool, "build", os.path.join(folder, MAIN), "-o", os.path.join(folder, "x.img"),
                               "--bank", bank], capture_output=True, text=True)
    found = []
    for line in (done.stdout + done.stderr).splitlines():
        parts = line.split(":", 4)
        if len(parts) == 5 and os.path.basename(parts[0]) == MAIN:
            found.append([int(parts[1]), int(parts[2]), parts[3].strip(), parts[4].strip()])
    return found


def edit_check(page, site, songtool, bank, bundled, number, what, typed, severity, status, screenshots):
    """`typed` at the end of line `number`: a marker of `severity` on that line
    with the compiler's text, the status saying so; gone when taken back."""
    page.line_box(number)
    page.type_text(typed)
    marked = page.wait(lambda: page.js(f"""(() => {{ const e = document.querySelector('.cm-lintRange-{severity}');
        if (!e) return null; const v = qmStudio.view; const at = v.posAtDOM(e);
        return {{line: v.state.doc.lineAt(at).number, text: e.textContent}}; }})()"""), BUILD_TIMEOUT_S)
    page.check(f"{what}: marked as {severity} on its line", marked and marked["line"] == number
               and marked["text"] == typed.split()[-2 if severity == "error" else -1], marked)
    page.check(f"{what}: the status says so", status in page.status(), page.status())
    messages = page.js("qmStudio.page.diagnostics.map(d => [d.line, d.column, d.severity, d.message])")
    box = page.js(f"""(() => {{ const r = document.querySelector('.cm-lintRange-{severity}').getBoundingClientRect();
        return [r.left + r.width / 2, r.top + r.height / 2]; }})()""")
    page.tools.call("Input.dispatchMouseEvent", type="mouseMoved", x=box[0], y=box[1])
    shown = page.wait(lambda: page.js("(document.querySelector('.cm-tooltip-lint') || {}).textContent"), 5)
    page.check(f"{what}: the pointer on the marker shows the build's message", shown and messages and
               any(m[3] in shown for m in messages), (shown, messages))
    if screenshots and severity == "error":
        page.screenshot(os.path.join(screenshots, "studio-error.png"))
    page.tools.call("Input.dispatchMouseEvent", type="mouseMoved", x=2, y=2)
    if songtool:
        expected = native_diagnostics(songtool, bank, site, page.doc())
        page.check(f"{what}: the marker's place and text are songtool build's", expected and expected == messages,
                   (messages, expected))
    page.backspace(len(typed))
    cleared = page.wait(lambda: page.status().startswith("built:") and "warning" not in page.status() and
                        not page.js(f"document.querySelector('.cm-lintRange-{severity}')"), BUILD_TIMEOUT_S)
    page.check(f"{what}: taking it back takes the marker away", cleared and page.doc() == bundled, page.status())


def editor_checks(page, site, reference, songtool, bank, has_compiler, screenshots):
    with open(os.path.join(site, MAIN)) as f:
        bundled = f.read()
    page.check("a first visit opens the bundled song", page.open(DESKTOP) and page.doc() == bundled)
    files = page.js("[...qmStudio.page.files.keys()]")
    wanted = sorted(song_files(site, MAIN))
    page.check("every file of the song has its tab", sorted(files or []) == wanted and
               sorted(page.js("[...document.querySelectorAll('#files button')].map(b => b.textContent)")) == wanted,
               (files, wanted))

    # The highlighter on the fixture, word by word; then the song back.
    page.js(f"qmStudio.view.dispatch({{changes: {{from: 0, to: qmStudio.view.state.doc.length, insert: {json.dumps(FIXTURE)}}}}})")
    time.sleep(0.2)
    seen = page.js("[...document.querySelectorAll('.cm-content .cm-line span')].map(e => [e.textContent, e.className])")
    classes = {}
    for text, cls in seen:
        classes.setdefault(text, set()).update(c for c in cls.split() if c.startswith("tok-"))
    wrong = [(word, cls, sorted(classes.get(word, []))) for word, cls in HIGHLIGHTED if cls not in classes.get(word, ())]
    page.check(f"the highlighter classes {len(HIGHLIGHTED)} words as the language reads them", not wrong, wrong)
    page.js(f"qmStudio.view.dispatch({{changes: {{from: 0, to: qmStudio.view.state.doc.length, insert: {json.dumps(bundled)}}}}})")

    # The pointer on a column's name or on a value written to it: the column's entry.
    lines = bundled.split("\n")
    number = lines.index(EDITED_LINE) + 1
    kind = next(k for k in reference["kinds"] if k["name"] == "percussion")
    for pointed, name in HOVERS:
        column = next(c for c in kind["columns"] if c["name"] == name)
        page.line_box(number)
        box = page.js(f"""(() => {{ const v = qmStudio.view; const l = v.state.doc.line({number});
            const c = v.coordsAtPos(l.from + l.text.indexOf({json.dumps(pointed)}) + 2);
            return [c.left, (c.top + c.bottom) / 2]; }})()""")
        page.tools.call("Input.dispatchMouseEvent", type="mouseMoved", x=box[0] - 30, y=box[1] + 40)
        page.tools.call("Input.dispatchMouseEvent", type="mouseMoved", x=box[0], y=box[1])
        shown = page.wait(lambda: page.js("(document.querySelector('.cm-tooltip-hover') || {}).textContent"), 5)
        page.check(f"the pointer on '{pointed.strip()}' shows {name}'s meaning, unit and default",
                   shown and shown.startswith(name) and column["meaning"] in shown and column["default"] in shown
                   and column["unit"] in shown and "percussion" in shown, shown)
        if screenshots and pointed == HOVERS[0][0]:
            page.screenshot(os.path.join(screenshots, "studio-hover.png"))
        page.tools.call("Input.dispatchMouseEvent", type="mouseMoved", x=2, y=2)
        page.wait(lambda: not page.js("document.querySelector('.cm-tooltip-hover')"), 3)

    # Completion on a new line of a block: the columns of its kind, no other kind's.
    for name, after, typed, kind_name in COMPLETIONS:
        page.js(f"document.querySelector('#files button[data-file=\"{name}\"]').click()")
        with open(os.path.join(site, name)) as f:
            original = f.read()
        page.line_box(original.split("\n").index(after) + 1)
        page.type_text("\r" + typed)
        offered = set(page.wait(lambda: page.js("[...document.querySelectorAll('.cm-tooltip-autocomplete "
                                                ".cm-completionLabel')].map(e => e.textContent)"), 5) or [])
        names = {k["name"]: {c["name"] + ("1" if c.get("perChannel") else "") for c in k["columns"]}
                 for k in reference["kinds"]}
        wanted = {c for c in names[kind_name] if c.startswith(typed)}
        foreign = set().union(*names.values()) - names[kind_name]
        page.check(f"completion of '{typed}' in {name} offers {kind_name}'s columns only",
                   wanted and wanted <= offered and not offered & foreign, (sorted(offered), sorted(wanted)))
        page.tools.call("Input.dispatchKeyEvent", type="rawKeyDown", key="Escape", code="Escape", windowsVirtualKeyCode=27)
        page.tools.call("Input.dispatchKeyEvent", type="keyUp", key="Escape", code="Escape", windowsVirtualKeyCode=27)
        page.js(f"qmStudio.view.dispatch({{changes: {{from: 0, to: qmStudio.view.state.doc.length, insert: {json.dumps(original)}}}}})")
    page.js(f"document.querySelector('#files button[data-file=\"{MAIN}\"]').click()")

    if has_compiler:
        built = page.wait(lambda: (lambda s: s if s.startswith("built:") else None)(page.status()), BUILD_TIMEOUT_S)
        page.check("the bundled song builds", built and "2000 rows" in built, page.status())
        for what, typed, severity, status in EDITS:
            edit_check(page, site, songtool, bank, bundled, number, what, typed, severity, status, screenshots)
    else:
        said = page.wait(lambda: (lambda s: s if s.startswith("no builds") else None)(page.status()), 10)
        page.check("without the compiler the page says it cannot build", said and "songc" in said, page.status())

    # A harmless edit survives a reload at once, within the pause before a build.
    page.line_box(1)
    page.type_text(" kept")
    page.open(DESKTOP)
    page.check("an edit outlives a reload", page.doc() == bundled.split("\n", 1)[0] + " kept\n" +
               bundled.split("\n", 1)[1])


def layout_checks(page, screenshots):
    for name, metrics in (("desktop", DESKTOP), ("phone", PHONE)):
        page.open(metrics)
        # The devices rather than the opening comment, for the picture.
        page.js(f"""(() => {{ const v = qmStudio.view; const at = v.state.doc.toString().indexOf({json.dumps(EDITED_LINE)});
            v.dispatch({{selection: {{anchor: at}}, effects: qmStudio.scrollTo(at)}}); }})()""")
        time.sleep(0.5)
        fit = page.js("""(() => { const r = document.querySelector('.cm-editor').getBoundingClientRect();
            return {sideways: document.documentElement.scrollWidth > innerWidth, top: r.top, height: r.height,
                    width: r.width, inner: innerWidth, innerHeight}; })()""")
        page.check(f"{name}: no sideways scroll, the editor on the screen and tall",
                   fit and not fit["sideways"] and fit["top"] < fit["innerHeight"] / 2 and fit["height"] >= 300
                   and fit["width"] <= fit["inner"], fit)
        if screenshots:
            page.screenshot(os.path.join(screenshots, f"studio-{name}.png"))


# The studio's playing: an edit while the song plays, a broken one, a mute.
# The pad's opening chords: the top note of the second (bar 3, row 32) goes
# down a tone, typed while the first bar plays.
EDIT_FILE = "quillmoor-score.song"
EDIT_LINE = "  note4 seq step 32 A-4 A-4"
EDIT_OLD, EDIT_NEW = "A-4", "G-4"
EDIT_ROW = 32
EDIT_AFTER_LINE = "  0: lfo-rate 30 lfo-amount 150 glide 0 stereo-spread 30"  # in the pad's block (the benchmark's edits)
MUTED_LANE = "pad"
COMPARED_FRAMES = 2 * 44100   # of the audio after a take-over, against the native render, at least
PAST_CHANGE_ROWS = 8          # and this far past the first changed row
TAKE_OVER_TIMEOUT_S = 60
# What the audio thread played of the last build, as 16-bit stereo: its
# first stream position, the position the build took over at and the samples.
CAPTURED = """(async () => {
  const c = await qmStudio.page.playback.capture(false);
  const last = Math.max(...c.pieces.map((p) => p.build));
  const pieces = c.pieces.filter((p) => p.build === last);
  let frames = 0, gap = false;
  for (const p of pieces) {
    if (p.pos !== pieces[0].pos + frames) gap = true;
    frames += p.left.length;
  }
  const out = new Int16Array(2 * frames);
  let k = 0;
  for (const p of pieces)
    for (let i = 0; i < p.left.length; ++i) {
      out[k++] = Math.round(p.left[i] * 32768);
      out[k++] = Math.round(p.right[i] * 32768);
    }
  const bytes = new Uint8Array(out.buffer);
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  const t = qmStudio.page.playback.lastTakeOver;
  return {first: pieces.length ? pieces[0].pos : -1, frames, gap, pcm: btoa(text), at: t.pos, row: t.row};
})()"""


def native_pcm(songtool, bank, site, files, main, row, frames, mute=None):
    """The native render of the song `files` hold from `row` on: `frames`
    frames as 16-bit stereo bytes."""
    with song_folder(site, files) as folder:
        rows = frames // 4000 + 2  # rows are 4410 frames or more
        out = os.path.join(folder, "out.wav")
        command = [songtool, "render", os.path.join(folder, main), out, "--from", str(row), "--rows", str(rows),
                   "--bank", bank, "--no-cache"] + (["--mute", mute] if mute else [])
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(out, "rb") as f:
            return f.read()[44:44 + 4 * frames]


def native_image(songtool, bank, site, files, main):
    with song_folder(site, files) as folder:
        out = os.path.join(folder, "song.img")
        subprocess.run([songtool, "build", os.path.join(folder, main), "-o", out, "--bank", bank], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(out, "rb") as f:
            return f.read()


def take_over_check(page, songtool, bank, site, what, since_id, mute=None):
    """After a new build (later than take-over `since_id`): the audio it plays
    from where it took over is the native render's, through its first
    changed row and a little past."""
    taken = page.wait(lambda: page.js(f"(t => t && t.id > {since_id} ? t : null)(qmStudio.page.playback.lastTakeOver)"),
                      TAKE_OVER_TIMEOUT_S, 0.1)
    page.check(f"{what}: the new build takes over while the song plays", taken, page.js("qmStudio.page.playback.lastTakeOver"))
    if not taken:
        return None
    at = taken["pos"]
    starts = page.js("Array.from(qmStudio.page.playback.rowStarts)")
    last = min(len(starts) - 1, max(taken["row"], min(taken["differs"], taken["row"] + 32)) + PAST_CHANGE_ROWS)
    frames = max(COMPARED_FRAMES, int(starts[last] - starts[taken["row"]]))
    # Played on past the frames compared (and what a late take-over skipped).
    page.wait(lambda: page.js("qmStudio.page.playback.frame") > starts[taken["row"]] + frames + 16384,
              frames / 44100 + 10)
    got = page.tools.evaluate(CAPTURED, wait=True)
    pcm = base64.b64decode(got["pcm"])
    skipped = got["first"] - at  # frames a late take-over did not play
    expected = native_pcm(songtool, bank, site, page.js("Object.fromEntries(qmStudio.page.files)"),
                          page.js("qmStudio.page.main"), taken["row"], skipped + frames, mute)
    compared = min(len(pcm), len(expected) - 4 * skipped)
    page.check(f"{what}: from row {taken['row']} on, through row {last}, the audio played is the native render's",
               not got["gap"] and skipped >= 0 and compared >= 4 * frames and
               pcm[:compared] == expected[4 * skipped:4 * skipped + compared],
               f"{got['frames']} frames from position {got['first']}, the take-over at {at}, {compared // 4} compared")
    return taken


# A pass of the loop as the audio thread played it: the frames from the
# first chunk that starts at the loop's first row after another chunk.
LOOP_PASS = """(async (first, frames) => {
  const c = await qmStudio.page.playback.capture(false);
  const at = c.pieces.findIndex((p, i) => i > 0 && p.frame === first && c.pieces[i - 1].frame !== first);
  if (at < 0) return null;
  const out = new Int16Array(2 * frames);
  let k = 0;
  for (const p of c.pieces.slice(at))
    for (let i = 0; i < p.left.length && k < out.length; ++i) {
      out[k++] = Math.round(p.left[i] * 32768);
      out[k++] = Math.round(p.right[i] * 32768);
    }
  if (k < out.length) return null;
  const bytes = new Uint8Array(out.buffer);
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
})"""


def loop_check(page, songtool, bank, site):
    """A drag across two bars of the picture loops them: the song plays them
    again and again, each pass the native render of those rows."""
    page.js("document.querySelector('#arrangement').scrollIntoView({block: 'nearest'})")
    time.sleep(0.2)
    bars = page.js("qmStudio.page.picture.bars")
    bar = page.js("qmStudio.page.picture.bars.filter((r) => r <= qmStudio.page.playback.row()).length") + 1
    rect = page.js("(r => [r.left, r.top, r.width, r.height])(document.querySelector('#arrangement .overlay')"
                   ".getBoundingClientRect())")
    rows = page.js("qmStudio.page.picture.rows")
    x = lambda b: rect[0] + (bars[b - 1] + 2) / rows * rect[2]  # noqa: E731
    y = rect[1] + 40  # the first lanes: the arrangement scrolls its lanes within a box
    page.tools.call("Input.dispatchMouseEvent", type="mousePressed", x=x(bar), y=y, button="left", buttons=1,
                    clickCount=1)
    page.tools.call("Input.dispatchMouseEvent", type="mouseMoved", x=x(bar + 1), y=y, button="left", buttons=1)
    page.tools.call("Input.dispatchMouseEvent", type="mouseReleased", x=x(bar + 1), y=y, button="left", buttons=0,
                    clickCount=1)
    loop = page.js("qmStudio.page.playback.loop")
    page.check(f"a drag across bars {bar} and {bar + 1} loops them", loop == {"from": bars[bar - 1], "to": bars[bar + 1]},
               loop)
    if not loop:
        return
    # The loop's first pass starts with a seek to its first row: what plays after it.
    page.wait(lambda: not page.js("qmStudio.page.playback.seeking"), 10)
    time.sleep(0.3)
    page.js("qmStudio.page.playback.capture(true)")
    starts = page.js("Array.from(qmStudio.page.playback.rowStarts)")
    frames = int(starts[loop["to"]] - starts[loop["from"]])
    # Two passes, and the start of a third.
    time.sleep(2 * frames / 44100 + 1.5)
    inside = page.js("qmStudio.page.playback.row()")
    got = page.tools.evaluate(f"{LOOP_PASS}({starts[loop['from']]}, {frames})", wait=True)
    expected = native_pcm(songtool, bank, site, page.js("Object.fromEntries(qmStudio.page.files)"),
                          page.js("qmStudio.page.main"), loop["from"], frames)
    page.check("a pass of the loop, after it went round, is the native render of its rows",
               got is not None and base64.b64decode(got) == expected and loop["from"] <= inside < loop["to"],
               (inside, got is not None))
    page.js("document.querySelector('#transport .loop-text + button').click()")


def share_check(page):
    """A link made of the song opens it, edits and all, in a browser that
    keeps another song."""
    files = page.js("Object.fromEntries(qmStudio.page.files)")
    link = page.tools.evaluate("qmStudio.shareLink()", wait=True)
    page.js("(() => { const v = qmStudio.view; v.dispatch({changes: {from: 0, insert: '# kept here\\n'}}); })()")
    page.wait(lambda: page.status().startswith("built:"), BUILD_TIMEOUT_S)
    page.tools.call("Page.navigate", url=link)
    time.sleep(0.3)
    page.wait(lambda: page.js("!!(window.qmStudio && qmStudio.ready)"), 20)
    shared = page.js("Object.fromEntries(qmStudio.page.files)")
    page.check("a link to the song opens it as it was when the link was made",
               shared == files and "#" not in page.js("location.href"), len(link))


def playing_checks(page, site, songtool, bank, screenshots):
    page.open(DESKTOP)
    opened = page.wait(lambda: page.js("qmStudio.page.opened === true"), BUILD_TIMEOUT_S)
    page.check("the song opens to play", opened)
    if not opened:
        return
    box = page.js("(r => [r.left + r.width / 2, r.top + r.height / 2])(document.querySelector('#transport .play').getBoundingClientRect())")
    page.tools.click(*box)
    playing = page.wait(lambda: page.js("qmStudio.page.playback.frame > 44100"), 20)
    page.check("Play plays the song", playing)
    if not playing:
        return

    # A note in a later bar, typed while the song plays.
    page.js("qmStudio.page.playback.capture(true)")
    page.js(f"document.querySelector('#files button[data-file=\"{EDIT_FILE}\"]').click()")
    line = page.doc().split("\n").index(EDIT_LINE) + 1
    playing_row = page.js("qmStudio.page.playback.row()")
    page.line_box(line)
    page.backspace(len(EDIT_OLD))
    page.type_text(EDIT_NEW)
    taken = take_over_check(page, songtool, bank, site, f"a note of row {EDIT_ROW} typed at row {playing_row}", 0)
    page.check("the edit's first changed row is the note's", taken and taken["differs"] == EDIT_ROW and
               playing_row < EDIT_ROW, (taken and taken["differs"], playing_row))
    heard = page.js("qmStudio.page.playback.heard")
    page.check("the edit is heard, and the time it took is told", heard and "ms after the last key" in
               page.js("document.querySelector('#transport .heard').textContent"), heard)
    if taken and heard:
        print(f"studio test: edit to its build taking over (ms): {taken['ms']:.0f}; to its first changed sample "
              f"queued (row {EDIT_ROW}): {heard[-1]:.0f}")
    image = page.tools.evaluate("""(b => { let t = ''; for (let i = 0; i < b.length; i += 0x8000)
        t += String.fromCharCode(...b.subarray(i, i + 0x8000)); return btoa(t); })(qmStudio.page.image)""")
    page.check("the page's image is songtool build's, byte for byte", base64.b64decode(image) == native_image(
        songtool, bank, site, page.js("Object.fromEntries(qmStudio.page.files)"), page.js("qmStudio.page.main")))
    if screenshots:
        page.js(f"""(() => {{ const v = qmStudio.view; const at = v.state.doc.line({max(1, line - 8)}).from;
            v.dispatch({{effects: qmStudio.scrollTo(at)}}); scrollTo(0, 0); }})()""")
        time.sleep(0.3)
        page.screenshot(os.path.join(screenshots, "studio-playing.png"))

    # A broken edit: marked, and the song plays on as it was.
    last = page.js("qmStudio.page.playback.lastTakeOver.id")
    page.type_text(" bogus-column 3")
    marked = page.wait(lambda: page.js("document.querySelector('.cm-lintRange-error') && qmStudio.page.diagnostics"
                                       ".some((d) => d.severity === 'error' && d.line === " + str(line) + ")"),
                       BUILD_TIMEOUT_S)
    frame = page.js("qmStudio.page.playback.frame")
    time.sleep(1.5)
    page.check("a broken edit is marked on its line and the song plays on, unchanged",
               marked and page.js("qmStudio.page.playback.frame") > frame + 44100 and
               page.js("qmStudio.page.playback.lastTakeOver.id") == last)
    if screenshots:
        page.screenshot(os.path.join(screenshots, "studio-broken.png"))
    page.backspace(len(" bogus-column 3"))
    page.wait(lambda: page.status().startswith("built:"), BUILD_TIMEOUT_S)

    meter = f"Number(document.querySelector('.lane[data-device] meter[aria-label=\"{MUTED_LANE} level\"]').value)"
    page.check(f"{MUTED_LANE}'s meter shows its level while it plays",
               page.wait(lambda: page.js(meter) > -40, 5), page.js(meter))
    loop_check(page, songtool, bank, site)

    # A lane muted: the render with that device muted, from where it took over.
    last = page.wait(lambda: page.js("qmStudio.page.playback.lastTakeOver.id > " + str(last) +
                                     " && qmStudio.page.playback.lastTakeOver.id"), TAKE_OVER_TIMEOUT_S) or last
    page.js("qmStudio.page.playback.capture(true)")
    page.js(f"document.querySelector('.lane[data-device] button[aria-label=\"Mute {MUTED_LANE}\"]').click()")
    take_over_check(page, songtool, bank, site, f"{MUTED_LANE} muted", last, mute=MUTED_LANE)
    page.check(f"{MUTED_LANE}'s meter falls silent when it is muted", page.wait(lambda: page.js(meter) == -48, 10),
               page.js(meter))
    page.js("qmStudio.page.playback.pause()")
    share_check(page)


def main():
    args = sys.argv[1:]
    options = {}
    for flag in ("--screenshots", "--songtool", "--bank"):
        if flag in args:
            at = args.index(flag)
            options[flag] = args[at + 1]
            del args[at:at + 2]
    (site,) = args
    if "--screenshots" in options:
        os.makedirs(options["--screenshots"], exist_ok=True)
    with open(os.path.join(site, "reference.json")) as f:
        reference = json.load(f)
    has_compiler = os.path.exists(os.path.join(site, "songc.wasm"))
    if not has_compiler:
        print("studio test: the site has no songc.wasm: the build checks are left out")

    server, base = serve(site, Server)
    browser = Chromium("1280,800")
    began = time.monotonic()
    page = None
    try:
        if not browser.tools:
            print("studio test: Chromium did not come up")
            return 1
        page = Page(browser.tools, base)
        editor_checks(page, site, reference, options.get("--songtool"), options.get("--bank"), has_compiler,
                      options.get("--screenshots"))
        layout_checks(page, options.get("--screenshots"))
        if has_compiler and options.get("--songtool"):
            playing_checks(page, site, options["--songtool"], options["--bank"], options.get("--screenshots"))
        expected_missing = set() if has_compiler else {"/songc.wasm"}
        failures = [f for f in server.failures if f.split(":")[0] not in expected_missing]
        page.check("no request of the page failed", not failures, failures)
    finally:
        browser.close()
        server.shutdown()

    print(f"studio test: {time.monotonic() - began:.0f} s in the browser")
    failed = [name for name, ok in page.checks if not ok]
    print(f"{len(page.checks) - len(failed)} passed, {len(failed)} failed")
    return 1 if failed or not page.checks else 0


if __name__ == "__main__":
    sys.exit(main())
