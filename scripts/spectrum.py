#!/usr/bin/env python3
"""Long-term spectrum of a WAV file in octave bands, on the mid channel
(the mean of left and right).

Each band is cut out of the whole file by a linear-phase sinc filter (sox),
and its energy is given in dB relative to the energy of the whole mid
channel, per octave: a band narrower than an octave (8-12, 12-16 and
16-22.05 kHz) is scaled up to the energy it would carry over a full octave
of the same density, so that all rows compare as octaves do.

    scripts/spectrum.py FILE.wav                  the table
    scripts/spectrum.py FILE.wav --from S --to S  only that stretch (seconds)
    scripts/spectrum.py FILE.wav --check          also exit 1 unless the top
                                                  octaves sit far enough below
                                                  4-8 kHz (the song's rule)

Needs sox; a few seconds for a four-minute song.
"""
import argparse
import math
import re
import subprocess
import sys

# Octave bands in Hz; None as the upper edge means up to the Nyquist frequency.
OCTAVES = [(62.5, 125), (125, 250), (250, 500), (500, 1000), (1000, 2000), (2000, 4000),
           (4000, 8000), (8000, 16000)]
SPLIT_TOP = [(8000, 12000), (12000, 16000), (16000, None)]

# The song's rule for its top octaves: how far below the 4-8 kHz octave (dB)
# the 8-16 kHz octave and the 16 kHz-Nyquist band (per octave) must stay.
REFERENCE_BAND = (4000, 8000)
REQUIRED_MARGINS = {(8000, 16000): 3.0, (16000, None): 10.0}


def rms_db(path, effects, trim):
    """RMS level in dB of the mid channel after the sox effects given."""
    command = ['sox', path, '-n'] + trim + ['remix', '1v0.5,2v0.5'] + effects + ['stats']
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f'sox failed: {result.stderr.strip()}')
    match = re.search(r'^RMS lev dB\s+(\S+)', result.stderr, re.MULTILINE)
    if not match:
        sys.exit(f'no RMS level in the output of: {" ".join(command)}')
    return float(match.group(1))


def band_effects(low, high, nyquist):
    # A transition band an eighth of the lower edge wide keeps the edges
    # within a few percent of an octave at every band.
    width = f'{low / 8:g}'
    if high is None or high >= nyquist:
        return ['sinc', '-t', width, f'{low:g}']
    return ['sinc', '-t', width, f'{low:g}-{high:g}']


def sample_rate(path):
    result = subprocess.run(['soxi', '-r', path], capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f'soxi failed: {result.stderr.strip()}')
    return int(result.stdout.strip())


def octave_levels(path, bands, trim):
    """dB per octave of each band relative to the whole mid channel."""
    nyquist = sample_rate(path) / 2
    total = rms_db(path, [], trim)
    levels = {}
    for low, high in bands:
        top = nyquist if high is None else high
        octaves = math.log2(top / low)
        levels[(low, high)] = rms_db(path, band_effects(low, high, nyquist), trim) - total \
            - 10 * math.log10(octaves)
    return levels, nyquist


def name(band, nyquist):
    low, high = band
    top = nyquist if high is None else high
    return f'{low / 1000:g}-{top / 1000:g} kHz' if low >= 1000 else f'{low:g}-{top:g} Hz'


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('wav')
    parser.add_argument('--from', dest='start', type=float)
    parser.add_argument('--to', dest='stop', type=float)
    parser.add_argument('--check', action='store_true')
    args = parser.parse_args()
    trim = []
    if args.start is not None or args.stop is not None:
        start = args.start or 0.0
        trim = ['trim', f'{start}'] + ([f'={args.stop}'] if args.stop is not None else [])

    levels, nyquist = octave_levels(args.wav, OCTAVES + SPLIT_TOP, trim)
    print('mid channel, dB per octave relative to the whole:')
    for band in OCTAVES + SPLIT_TOP:
        print(f'  {name(band, nyquist):>14}  {levels[band]:6.1f}')

    reference = levels[REFERENCE_BAND]
    failed = False
    for band, margin in REQUIRED_MARGINS.items():
        below = reference - levels[band]
        ok = below >= margin
        failed |= not ok
        print(f'{name(band, nyquist)} is {below:.1f} dB below 4-8 kHz'
              + (f' (at least {margin:g} needed{"" if ok else ": FAILS"})' if args.check else ''))
    if args.check and failed:
        sys.exit(1)


if __name__ == '__main__':
    main()
