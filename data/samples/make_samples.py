#!/usr/bin/env python3
"""Regenerates the song's recorded samples: four drum hits made by synthesis
(22 050 Hz) and the spoken title (11 025 Hz, espeak-ng and sox).

Everything is deterministic: fixed random seeds, sox in repeatable mode and
without dither. The build reads the WAV files written here, not this script.

    python3 data/samples/make_samples.py            # all five files
    python3 data/samples/make_samples.py --drums    # the drums only
"""
import math
import os
import random
import struct
import subprocess
import sys
import tempfile
import wave

HERE = os.path.dirname(os.path.abspath(__file__))

# The sample player stores GSM blocks of 320 samples; these lengths fill
# 16, 24, 18, 15 and 99 blocks exactly.
BLOCK = 320
DRUM_RATE = 22050
TITLE_RATE = 11025


# ---------------------------------------------------------------- helpers

def write_wav(name, rate, samples):
    path = os.path.join(HERE, name)
    frames = bytearray()
    for x in samples:
        v = int(round(x * 32767.0))
        v = max(-32767, min(32767, v))
        frames += struct.pack('<h', v)
    with wave.open(path, 'wb') as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(bytes(frames))
    print(f'{name}: {len(samples)} samples at {rate} Hz, '
          f'{len(samples) // BLOCK} blocks')


def normalise(samples, peak):
    top = max(abs(x) for x in samples) or 1.0
    return [x * peak / top for x in samples]


def fade_out(samples, length):
    n = len(samples)
    for i in range(length):
        k = n - length + i
        samples[k] *= 0.5 + 0.5 * math.cos(math.pi * i / length)
    return samples


class Biquad:
    """RBJ cookbook biquad, direct form I, in double precision."""

    def __init__(self, kind, freq, q, rate, gain_db=0.0):
        w = 2 * math.pi * freq / rate
        cw, sw = math.cos(w), math.sin(w)
        alpha = sw / (2 * q)
        a = 10 ** (gain_db / 40)
        if kind == 'lp':
            b = [(1 - cw) / 2, 1 - cw, (1 - cw) / 2]
            aa = [1 + alpha, -2 * cw, 1 - alpha]
        elif kind == 'hp':
            b = [(1 + cw) / 2, -(1 + cw), (1 + cw) / 2]
            aa = [1 + alpha, -2 * cw, 1 - alpha]
        elif kind == 'bp':
            b = [alpha, 0.0, -alpha]
            aa = [1 + alpha, -2 * cw, 1 - alpha]
        elif kind == 'peak':
            b = [1 + alpha * a, -2 * cw, 1 - alpha * a]
            aa = [1 + alpha / a, -2 * cw, 1 - alpha / a]
        else:
            raise ValueError(kind)
        self.b = [x / aa[0] for x in b]
        self.a = [aa[1] / aa[0], aa[2] / aa[0]]
        self.x1 = self.x2 = self.y1 = self.y2 = 0.0

    def __call__(self, x):
        y = (self.b[0] * x + self.b[1] * self.x1 + self.b[2] * self.x2
             - self.a[0] * self.y1 - self.a[1] * self.y2)
        self.x2, self.x1 = self.x1, x
        self.y2, self.y1 = self.y1, y
        return y


def run(filt, samples):
    return [filt(x) for x in samples]


# ---------------------------------------------------------------- drums

def kick(rng):
    """A round, short kick: a sine falling from 160 Hz to 48 Hz, a soft
    click on top and a little saturation."""
    n = 16 * BLOCK
    out = []
    phase = 0.0
    click_lp = Biquad('lp', 3500, 0.7, DRUM_RATE)
    for i in range(n):
        t = i / DRUM_RATE
        f = 48 + 112 * math.exp(-t / 0.035)
        phase += 2 * math.pi * f / DRUM_RATE
        body = math.sin(phase) * math.exp(-t / 0.16)
        click = click_lp(rng.uniform(-1, 1)) * math.exp(-t / 0.004) * 0.6
        out.append(math.tanh(1.6 * (body + click)) / math.tanh(1.6))
    return fade_out(normalise(out, 0.89), 600)


def snare(rng):
    """Two detuned drum-head tones under a band of bright noise."""
    n = 24 * BLOCK
    hp = Biquad('hp', 1400, 0.7, DRUM_RATE)
    peak = Biquad('peak', 5200, 1.2, DRUM_RATE, 5.0)
    out = []
    p1 = p2 = 0.0
    for i in range(n):
        t = i / DRUM_RATE
        p1 += 2 * math.pi * (190 + 40 * math.exp(-t / 0.01)) / DRUM_RATE
        p2 += 2 * math.pi * 331 / DRUM_RATE
        head = (0.8 * math.sin(p1) + 0.35 * math.sin(p2)) * math.exp(-t / 0.045)
        wires = peak(hp(rng.uniform(-1, 1))) * (math.exp(-t / 0.11) * 0.9
                                                 + math.exp(-t / 0.012) * 0.4)
        out.append(head + wires * 0.7)
    return fade_out(normalise(out, 0.89), 1200)


def clap(rng):
    """Four quick noise bursts, as several hands not quite together, then a
    short room tail."""
    n = 18 * BLOCK
    bp = Biquad('bp', 1250, 1.6, DRUM_RATE)
    hp = Biquad('hp', 600, 0.7, DRUM_RATE)
    starts = [0.0, 0.0105, 0.0215, 0.0335]
    out = []
    for i in range(n):
        t = i / DRUM_RATE
        env = 0.0
        for k, s in enumerate(starts):
            if t >= s:
                d = t - s
                env += (0.75 if k < 3 else 1.0) * math.exp(-d / (0.006 if k < 3 else 0.085))
        out.append(hp(bp(rng.uniform(-1, 1))) * env)
    return fade_out(normalise(out, 0.89), 900)


def hat(rng):
    """A metallic open hat: six square waves at inharmonic ratios, high-passed
    with a little noise, fading over a fifth of a second."""
    n = 15 * BLOCK
    freqs = [205.3, 304.4, 369.6, 522.7, 540.0, 800.0]
    hp1 = Biquad('hp', 6800, 0.9, DRUM_RATE)
    hp2 = Biquad('hp', 6800, 0.9, DRUM_RATE)
    bp = Biquad('bp', 9500, 1.0, DRUM_RATE)
    phases = [rng.random() for _ in freqs]
    out = []
    for i in range(n):
        t = i / DRUM_RATE
        metal = 0.0
        for k, f in enumerate(freqs):
            phases[k] = (phases[k] + 1.7 * f / DRUM_RATE) % 1.0
            metal += 1.0 if phases[k] < 0.5 else -1.0
        x = hp2(hp1(metal / 6 + 0.5 * rng.uniform(-1, 1)))
        x = x + 0.6 * bp(x)
        env = math.exp(-t / 0.055) * 0.7 + math.exp(-t / 0.004) * 0.3
        out.append(x * env)
    return fade_out(normalise(out, 0.85), 1500)


# ---------------------------------------------------------------- title

def title():
    """The spoken title: a slow, low voice saying the name, an octave of air
    removed, a short room and a long fade, 99 blocks at 11 025 Hz."""
    n = 99 * BLOCK
    with tempfile.TemporaryDirectory() as tmp:
        voice = os.path.join(tmp, 'voice.wav')
        raw = os.path.join(tmp, 'title.f32')
        subprocess.run(['espeak-ng', '-v', 'en-gb+m3', '-s', '88', '-p', '22',
                        '-a', '160', '-g', '14', '-w', voice, 'Quill, moor.'],
                       check=True)
        subprocess.run(['sox', '-R', '-D', voice, '-t', 'f32', '-c', '1',
                        '-r', str(TITLE_RATE), raw,
                        'gain', '-8', 'pad', '0.06', '0',
                        'highpass', '110', 'lowpass', '4200',
                        'equalizer', '2400', '1.2q', '3',
                        'reverb', '38', '45', '70', '100', '12', '-4',
                        'remix', '1',
                        'rate', '-v', str(TITLE_RATE)], check=True)
        with open(raw, 'rb') as f:
            data = f.read()
    samples = list(struct.unpack(f'<{len(data) // 4}f', data))
    samples = samples[:n] + [0.0] * max(0, n - len(samples))
    return fade_out(normalise(samples, 0.9), 2400)


def main():
    only_drums = '--drums' in sys.argv[1:]
    write_wav('kick.wav', DRUM_RATE, kick(random.Random(1101)))
    write_wav('snare.wav', DRUM_RATE, snare(random.Random(2202)))
    write_wav('clap.wav', DRUM_RATE, clap(random.Random(3303)))
    write_wav('hat.wav', DRUM_RATE, hat(random.Random(4404)))
    if not only_drums:
        write_wav('title.wav', TITLE_RATE, title())


if __name__ == '__main__':
    main()
