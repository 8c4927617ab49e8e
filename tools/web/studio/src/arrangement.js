// The song as a picture: one lane per device, named in text (a list a
// screen reader reads), bars across, the sections named above; notes on a
// pitch grid in instrument lanes, triggers as hits, moving columns as lines;
// the play cursor and the loop. A click seeks to its bar, a drag across bars
// loops them. Drawn again from each build's picture (the compiler's reading
// of the image it built).
const kLaneHeight = 30;    // px
const kSectionHeight = 20; // px, the sections' names above the lanes
const kColours = {
  lane: '#1a1d23', laneAlt: '#1d2027', bar: '#2a2f39', section: '#3a4150', note: '#3fae98', hit: '#f0b35a',
  move: 'rgba(155, 168, 255, 0.75)', cursor: '#ffffff', loop: 'rgba(63, 174, 152, 0.18)', window: '#242833',
  muted: 'rgba(20, 22, 27, 0.6)',
};

export class Arrangement {
  // host: the element the view fills; onSeek(row), onLoop({from, to} | null),
  // onMute(Set of device indices).
  constructor(host, { onSeek = () => {}, onLoop = () => {}, onMute = () => {} } = {}) {
    Object.assign(this, { host, onSeek, onLoop, onMute });
    this.picture = null;
    this.devices = [];
    this.sections = [];
    this.muted = new Set();
    this.soloed = new Set();
    this.cursorRow = 0;
    this.loop = null;
    host.innerHTML = '';
    this.labels = document.createElement('ol');
    this.labels.className = 'lanes';
    this.labels.setAttribute('aria-label', 'Devices');
    this.stage = document.createElement('div');
    this.stage.className = 'stage';
    this.canvas = document.createElement('canvas');
    this.canvas.className = 'picture';
    this.canvas.setAttribute('aria-hidden', 'true');
    this.overlay = document.createElement('canvas');
    this.overlay.className = 'overlay';
    this.overlay.setAttribute('aria-hidden', 'true');
    this.stage.append(this.canvas, this.overlay);
    host.append(this.labels, this.stage);
    this.dragFrom = null;
    this.overlay.addEventListener('pointerdown', (e) => this.pointerDown(e));
    this.overlay.addEventListener('pointermove', (e) => this.pointerMove(e));
    this.overlay.addEventListener('pointerup', (e) => this.pointerUp(e));
    new ResizeObserver(() => this.draw()).observe(this.stage);
  }

  // A build's picture, device names and sections.
  show(picture, devices, sections) {
    this.picture = picture;
    this.devices = devices;
    this.sections = sections || [];
    const names = new Set(devices.map((d) => d.name));
    // Mutes and solos follow their devices by name across builds.
    this.muted = new Set([...this.muted].filter((n) => names.has(n)));
    this.soloed = new Set([...this.soloed].filter((n) => names.has(n)));
    this.labelLanes();
    this.draw();
  }

  lanesShown() {
    return this.picture ? this.picture.devices.filter((d) => d.role !== 'master') : [];
  }

  labelLanes() {
    this.labels.innerHTML = '';
    for (const d of this.lanesShown()) {
      const name = this.devices[d.index] ? this.devices[d.index].name : `${d.kind} ${d.index}`;
      const li = document.createElement('li');
      li.className = `lane lane-${d.role}`;
      li.dataset.device = d.index;
      li.style.height = `${kLaneHeight}px`;
      const label = document.createElement('span');
      label.className = 'lane-name';
      label.textContent = name;
      label.title = `${name}: ${d.kind}`;
      const meter = document.createElement('meter');
      meter.className = 'lane-meter';
      meter.min = -48;
      meter.max = 0;
      meter.low = -18;
      meter.high = -3;
      meter.optimum = -24;
      meter.value = -48;
      meter.setAttribute('aria-label', `${name} level`);
      li.append(label, meter);
      if (d.role === 'instrument') {
        li.append(this.toggle('M', `Mute ${name}`, this.muted, name), this.toggle('S', `Solo ${name}`, this.soloed, name));
      }
      this.labels.append(li);
    }
  }

  toggle(text, label, set, name) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'lane-toggle';
    b.textContent = text;
    b.setAttribute('aria-label', label);
    b.setAttribute('aria-pressed', String(set.has(name)));
    b.addEventListener('click', () => {
      if (set.has(name)) set.delete(name); else set.add(name);
      b.setAttribute('aria-pressed', String(set.has(name)));
      this.onMute(this.mutedDevices());
      this.draw();
    });
    return b;
  }

  // The device indices to mute: those muted, and with a solo every
  // instrument that is not soloed and feeds no soloed effect.
  mutedDevices() {
    const byName = new Map(this.devices.map((d, i) => [d.name, i]));
    const lanes = this.picture ? this.picture.devices : [];
    const role = (i) => (lanes.find((d) => d.index === i) || {}).role;
    const out = new Set([...this.muted].map((n) => byName.get(n)).filter((i) => i !== undefined));
    if (this.soloed.size > 0) {
      const keep = new Set([...this.soloed].map((n) => byName.get(n)));
      for (let grew = true; grew;) {
        grew = false;
        for (const [source, destination] of this.picture.sends) {
          if (keep.has(destination) && !keep.has(source) && role(destination) !== 'instrument') {
            keep.add(source);
            grew = true;
          }
        }
      }
      for (const d of lanes) if (d.role === 'instrument' && !keep.has(d.index)) out.add(d.index);
    }
    return out;
  }

  size(canvas) {
    const lanes = this.lanesShown().length;
    const width = this.stage.clientWidth;
    const height = kSectionHeight + lanes * kLaneHeight;
    const scale = window.devicePixelRatio || 1;
    canvas.width = Math.max(1, Math.round(width * scale));
    canvas.height = Math.max(1, Math.round(height * scale));
    canvas.style.height = `${height}px`;
    const g = canvas.getContext('2d');
    g.setTransform(scale, 0, 0, scale, 0, 0);
    return { g, width, height };
  }

  x(row, width) {
    return (row / Math.max(1, this.picture.rows)) * width;
  }

  draw() {
    if (!this.picture) return;
    this.stage.style.marginTop = '0';
    this.labels.style.paddingTop = `${kSectionHeight}px`;
    const { g, width, height } = this.size(this.canvas);
    const p = this.picture;
    const lanes = this.lanesShown();
    const muted = this.mutedDevices();
    g.clearRect(0, 0, width, height);
    lanes.forEach((d, i) => {
      const top = kSectionHeight + i * kLaneHeight;
      g.fillStyle = i % 2 ? kColours.laneAlt : kColours.lane;
      g.fillRect(0, top, width, kLaneHeight);
      g.fillStyle = kColours.window;
      g.fillRect(this.x(d.first, width), top + 1, this.x(d.last, width) - this.x(d.first, width), kLaneHeight - 2);
    });
    g.strokeStyle = kColours.bar;
    g.lineWidth = 1;
    const everyBars = Math.max(1, Math.ceil(p.bars.length / (width / 6)));
    p.bars.forEach((row, i) => {
      if (i % everyBars) return;
      const x = Math.round(this.x(row, width)) + 0.5;
      g.beginPath();
      g.moveTo(x, kSectionHeight);
      g.lineTo(x, height);
      g.stroke();
    });
    g.font = '12px system-ui, sans-serif';
    g.textBaseline = 'middle';
    for (const s of this.sections) {
      const x0 = this.x(s.first, width), x1 = this.x(s.end, width);
      g.fillStyle = kColours.section;
      g.fillRect(x0, 2, Math.max(1, x1 - x0 - 1), kSectionHeight - 4);
      g.fillStyle = '#d8dce4';
      g.save();
      g.beginPath();
      g.rect(x0, 0, x1 - x0 - 2, kSectionHeight);
      g.clip();
      g.fillText(s.name, x0 + 4, kSectionHeight / 2);
      g.restore();
    }
    lanes.forEach((d, i) => {
      const top = kSectionHeight + i * kLaneHeight;
      this.drawLane(g, d, top, width);
      if (muted.has(d.index)) {
        g.fillStyle = kColours.muted;
        g.fillRect(0, top, width, kLaneHeight);
      }
    });
    this.drawOverlay();
  }

  drawLane(g, d, top, width) {
    const inner = kLaneHeight - 6;
    for (const m of d.moves.slice(0, 3)) {
      g.strokeStyle = kColours.move;
      g.beginPath();
      m.points.forEach(([row, value], k) => {
        const x = this.x(row, width), y = top + 3 + inner * (1 - value / 254);
        if (k === 0) g.moveTo(x, y); else g.lineTo(x, y);
      });
      if (m.points.length) g.lineTo(this.x(d.last, width), top + 3 + inner * (1 - m.points[m.points.length - 1][1] / 254));
      g.stroke();
    }
    if (d.notes.length) {
      let low = 127, high = 0;
      for (const [, , key] of d.notes) {
        low = Math.min(low, key);
        high = Math.max(high, key);
      }
      const span = Math.max(12, high - low + 1);
      const step = inner / span;
      g.fillStyle = kColours.note;
      for (const [row, end, key] of d.notes) {
        const x0 = this.x(row, width), x1 = this.x(end, width);
        const y = top + 3 + inner - (key - low + 1) * step;
        g.fillRect(x0, y, Math.max(1, x1 - x0 - 0.5), Math.max(1.5, step));
      }
    }
    g.fillStyle = kColours.hit;
    for (const [row, , level] of d.hits) {
      const h = Math.max(2, inner * (level / 254));
      g.fillRect(this.x(row, width), top + 3 + inner - h, 1.5, h);
    }
  }

  drawOverlay() {
    if (!this.picture) return;
    const { g, width, height } = this.size(this.overlay);
    g.clearRect(0, 0, width, height);
    if (this.loop) {
      g.fillStyle = kColours.loop;
      const x0 = this.x(this.loop.from, width), x1 = this.x(this.loop.to, width);
      g.fillRect(x0, 0, x1 - x0, height);
    }
    g.fillStyle = kColours.cursor;
    g.fillRect(Math.round(this.x(this.cursorRow, width)), 0, 1.5, height);
  }

  // Each lane's level from the devices' peaks (by device index; 1.0 is full
  // scale): in dB, falling back slowly after a peak.
  setLevels(levels, playing) {
    for (const li of this.labels.children) {
      const meter = li.querySelector('meter');
      if (!meter) continue;
      const peak = playing && levels ? levels[Number(li.dataset.device)] || 0 : 0;
      const db = peak > 0 ? Math.max(-48, 20 * Math.log10(peak)) : -48;
      meter.value = Math.max(db, Number(meter.value) - 1.5);
      meter.title = peak > 0 ? `${db.toFixed(1)} dB` : 'silent';
    }
  }

  // The play cursor at `row`.
  setCursor(row) {
    if (row === this.cursorRow) return;
    this.cursorRow = row;
    this.drawOverlay();
  }

  setLoop(range) {
    this.loop = range;
    this.drawOverlay();
  }

  // The bar under a pointer: its first row, and the first row after it.
  barAt(e) {
    const rect = this.overlay.getBoundingClientRect();
    const row = ((e.clientX - rect.left) / Math.max(1, rect.width)) * this.picture.rows;
    const bars = this.picture.bars;
    let i = 0;
    while (i + 1 < bars.length && bars[i + 1] <= row) ++i;
    return { first: bars[i], end: i + 1 < bars.length ? bars[i + 1] : this.picture.rows };
  }

  pointerDown(e) {
    if (!this.picture) return;
    this.overlay.setPointerCapture(e.pointerId);
    this.dragFrom = this.barAt(e);
    this.dragged = false;
  }

  pointerMove(e) {
    if (!this.dragFrom) return;
    const to = this.barAt(e);
    if (to.first === this.dragFrom.first && !this.dragged) return;
    this.dragged = true;
    this.setLoop({ from: Math.min(this.dragFrom.first, to.first), to: Math.max(this.dragFrom.end, to.end) });
  }

  pointerUp(e) {
    if (!this.dragFrom) return;
    const from = this.dragFrom;
    this.dragFrom = null;
    if (this.dragged) {
      this.onLoop(this.loop);
    } else {
      this.onSeek(from.first);
    }
  }
}
