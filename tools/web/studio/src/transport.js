// The studio's transport bar: play and pause, stop, where the song is (bar,
// beat and time), the loop, and the song's files to take away: the WAV and
// the image of the build playing, the source, and a link that carries it.
const kSampleRate = 44100;

function button(text, label, onClick, className = '') {
  const b = document.createElement('button');
  b.type = 'button';
  b.textContent = text;
  if (label) b.setAttribute('aria-label', label);
  if (className) b.className = className;
  b.addEventListener('click', onClick);
  return b;
}

export function timeText(frame) {
  const tenths = Math.floor(frame / (kSampleRate / 10));
  const minutes = Math.floor(tenths / 600);
  const seconds = ((tenths % 600) / 10).toFixed(1).padStart(4, '0');
  return `${minutes}:${seconds}`;
}

export class Transport {
  // host: the bar's element; actions: {play, pause, stop, clearLoop,
  // downloadWav, downloadImage, downloadSource, share, open(File), example(name)}
  constructor(host, actions, examples = []) {
    this.actions = actions;
    host.innerHTML = '';
    this.play = button('Play', 'Play', () => (this.playing ? actions.pause() : actions.play()), 'play');
    this.stop = button('Stop', 'Stop', () => actions.stop());
    this.position = document.createElement('output');
    this.position.className = 'position';
    this.position.setAttribute('aria-live', 'off');
    this.position.textContent = 'bar 1.1 · 0:00.0';
    this.loopText = document.createElement('span');
    this.loopText.className = 'loop-text';
    this.clearLoop = button('No loop', 'Stop looping', () => actions.clearLoop(), 'quiet');
    this.clearLoop.hidden = true;
    this.heard = document.createElement('span');
    this.heard.className = 'heard';
    this.heard.title = 'From the last key to the new build taking over in the audio queue';
    const files = document.createElement('details');
    files.className = 'files-menu';
    const summary = document.createElement('summary');
    summary.textContent = 'Song';
    const menu = document.createElement('div');
    menu.className = 'menu';
    const openInput = document.createElement('input');
    openInput.type = 'file';
    openInput.accept = '.song,.wav,text/plain,audio/wav';
    openInput.multiple = true;
    openInput.hidden = true;
    openInput.addEventListener('change', () => {
      for (const f of openInput.files) actions.open(f);
      openInput.value = '';
      files.open = false;
    });
    const close = (f) => () => {
      files.open = false;
      f();
    };
    menu.append(
        button('Open a song or WAV…', null, () => openInput.click()),
        button('Save the song', null, close(actions.downloadSource)),
        button('Download WAV', null, close(actions.downloadWav)),
        button('Download image', null, close(actions.downloadImage)),
        button('Copy a link to this song', null, close(actions.share)),
        ...examples.map((e) => button(`Open example: ${e.title}`, null, close(() => actions.example(e.name)))),
        openInput);
    files.append(summary, menu);
    host.append(this.play, this.stop, this.position, this.loopText, this.clearLoop, this.heard, files);
    this.playing = false;
  }

  show({ playing, bar, beat, frame, loop, loopText, readyMs }) {
    if (playing !== this.playing) {
      this.playing = playing;
      this.play.textContent = playing ? 'Pause' : 'Play';
      this.play.setAttribute('aria-label', playing ? 'Pause' : 'Play');
    }
    this.position.textContent = `bar ${bar}.${beat} · ${timeText(frame)}`;
    this.loopText.textContent = loop ? `loop ${loopText}` : '';
    this.clearLoop.hidden = !loop;
    if (readyMs !== undefined) this.heard.textContent = `edit playing ${Math.round(readyMs)} ms after the last key`;
  }
}
