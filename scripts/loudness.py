#!/usr/bin/env python3
"""Integrated loudness of a 16-bit PCM WAV file, after ITU-R BS.1770-4:
K-weighting (a high shelf and a high-pass, the two biquads of the standard,
recomputed for the file's rate), mean square per 400 ms block with 75 %
overlap, an absolute gate at -70 LUFS and a relative gate 10 LU below.

    scripts/loudness.py FILE.wav                 integrated loudness
    scripts/loudness.py FILE.wav --from S --to S only that stretch (seconds)
    scripts/loudness.py FILE.wav --peak          also the sample peak in dBFS

Standard library only; about a minute for a four-minute song.
"""
import argparse
import array
import math
import sys
import wave


def k_weighting(rate):
    """The two K-weighting stages as (b0, b1, b2, a1, a2), by the formulas
    that reproduce the standard's 48 kHz coefficients at any rate."""
    # Stage 1: high shelf, +4 dB above about 1.7 kHz.
    f0, gain, q = 1681.974450955533, 3.999843853973347, 0.7071752369554196
    k = math.tan(math.pi * f0 / rate)
    vh = 10 ** (gain / 20)
    vb = vh ** 0.4996667741545416
    a0 = 1 + k / q + k * k
    shelf = ((vh + vb * k / q + k * k) / a0, 2 * (k * k - vh) / a0, (vh - vb * k / q + k * k) / a0,
             2 * (k * k - 1) / a0, (1 - k / q + k * k) / a0)
    # Stage 2: high-pass at about 38 Hz.
    f0, q = 38.13547087602444, 0.5003270373238773
    k = math.tan(math.pi * f0 / rate)
    a0 = 1 + k / q + k * k
    highpass = (1.0, -2.0, 1.0, 2 * (k * k - 1) / a0, (1 - k / q + k * k) / a0)
    return shelf, highpass


def biquad(samples, c):
    b0, b1, b2, a1, a2 = c
    x1 = x2 = y1 = y2 = 0.0
    out = array.array('d', bytes(8 * len(samples)))
    for i, x in enumerate(samples):
        y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2
        x2, x1, y2, y1 = x1, x, y1, y
        out[i] = y
    return out


def read_wav(path, start, stop):
    with wave.open(path, 'rb') as w:
        if w.getsampwidth() != 2:
            sys.exit(f'{path}: only 16-bit PCM is read')
        rate, channels, frames = w.getframerate(), w.getnchannels(), w.getnframes()
        first = int(start * rate) if start is not None else 0
        last = min(frames, int(stop * rate)) if stop is not None else frames
        w.setpos(first)
        data = array.array('h', w.readframes(max(0, last - first)))
    if sys.byteorder == 'big':
        data.byteswap()
    return rate, [array.array('d', (v / 32768.0 for v in data[c::channels])) for c in range(channels)]


def integrated_loudness(rate, channels):
    shelf, highpass = k_weighting(rate)
    block, hop = int(0.4 * rate), int(0.1 * rate)
    n = len(channels[0])
    powers = None
    for samples in channels:
        weighted = biquad(biquad(samples, shelf), highpass)
        # Running sums of squares give every block's mean square at once.
        sums = array.array('d', bytes(8 * (n + 1)))
        total = 0.0
        for i, v in enumerate(weighted):
            total += v * v
            sums[i + 1] = total
        blocks = [(sums[s + block] - sums[s]) / block for s in range(0, n - block + 1, hop)]
        powers = blocks if powers is None else [a + b for a, b in zip(powers, blocks)]
    if not powers:
        return float('-inf')

    def loudness(p):
        return -0.691 + 10 * math.log10(p) if p > 0 else float('-inf')

    gated = [p for p in powers if loudness(p) > -70]
    if not gated:
        return float('-inf')
    relative = loudness(sum(gated) / len(gated)) - 10
    gated = [p for p in gated if loudness(p) > relative]
    return loudness(sum(gated) / len(gated))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('wav')
    parser.add_argument('--from', dest='start', type=float)
    parser.add_argument('--to', dest='stop', type=float)
    parser.add_argument('--peak', action='store_true')
    args = parser.parse_args()
    rate, channels = read_wav(args.wav, args.start, args.stop)
    print(f'integrated loudness: {integrated_loudness(rate, channels):.2f} LUFS')
    if args.peak:
        peak = max(max(abs(v) for v in c) for c in channels)
        print(f'sample peak: {20 * math.log10(peak) if peak > 0 else float("-inf"):.2f} dBFS')


if __name__ == '__main__':
    main()
