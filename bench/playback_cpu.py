#!/usr/bin/env python3
"""What real-time playback costs: runs the player through SDL's disk driver
(which writes what a sound card would play, at about the real pace) for a
number of seconds, stops it as Ctrl-C does, and prints its processor time per
second of audio played, in all and by thread, with each thread's wake-ups.

    bench/playback_cpu.py                       the whole song (232 s)
    bench/playback_cpu.py --seconds 60          the first minute
    bench/playback_cpu.py --wav vexlor_-_quillmoor.wav
                                                also compares what was played
                                                with a render, frame by frame

The share is taken per second of audio, not of wall time: the disk driver
paces itself with whole-millisecond sleeps, so it plays a few percent more or
less than the wall time, depending on its buffer size. A sound card would take
exactly 44 100 frames a second. Run it on an otherwise idle machine: the
player uses a tenth of a core, and what else runs changes how much that is.
Exits 1 when the played audio differs from the WAV.
"""
import argparse
import os
import signal
import struct
import subprocess
import sys
import tempfile
import time

RATE = 44100
FRAME_BYTES = 4  # 16-bit stereo
RING_FRAMES = 88200  # the ring's two seconds of silence
TICKS = os.sysconf("SC_CLK_TCK")


def thread_stats(pid):
    """{tid: (name, cpu seconds, voluntary switches)} of a running process."""
    stats = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        return stats
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                stat = f.read()
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                status = f.read()
        except FileNotFoundError:
            continue  # ended meanwhile
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        cpu = (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime
        switches = 0
        for line in status.splitlines():
            if line.startswith("voluntary_ctxt_switches:"):
                switches = int(line.split()[1])
        stats[int(tid)] = (name, cpu, switches)
    return stats


def first_sound(data):
    """The first frame with a sample other than 0, or None."""
    stripped = data.lstrip(b"\0")
    return None if not stripped else (len(data) - len(stripped)) // FRAME_BYTES


def wav_data(path):
    """The sample bytes of a 16-bit stereo WAV file at 44 100 Hz."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        sys.exit(f"playback_cpu: {path}: not a WAV file")
    at = 12
    while at + 8 <= len(data):
        chunk, size = data[at:at + 4], struct.unpack_from("<I", data, at + 4)[0]
        if chunk == b"fmt ":
            _, channels, rate, _, _, bits = struct.unpack_from("<HHIIHH", data, at + 8)
            if (channels, rate, bits) != (2, RATE, 16):
                sys.exit(f"playback_cpu: {path}: not 16-bit stereo at {RATE} Hz")
        if chunk == b"data":
            return data[at + 8:at + 8 + size]
        at += 8 + size + (size & 1)
    sys.exit(f"playback_cpu: {path}: no data chunk")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--player", default=os.path.join(os.path.dirname(__file__), "..", "build", "quillmoor"),
                        help="the player (default: build/quillmoor)")
    parser.add_argument("--seconds", type=float, default=232.0, help="how long to play (default: 232, the song)")
    parser.add_argument("--wav", help="a render of the same song to compare the played audio with")
    args = parser.parse_args()
    if not os.access(args.player, os.X_OK):
        sys.exit(f"playback_cpu: {args.player}: no such program (build it first)")
    if args.seconds <= 0:
        sys.exit("playback_cpu: --seconds must be above 0")

    with tempfile.TemporaryDirectory() as scratch:
        played_path = os.path.join(scratch, "played.raw")
        env = dict(os.environ, SDL_AUDIODRIVER="disk", SDL_DISKAUDIOFILE=played_path)
        started = time.monotonic()
        player = subprocess.Popen([args.player], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE)
        first = {}
        try:
            # The threads are counted from one second in: start-up (loading,
            # tables) is not playback.
            time.sleep(min(1.0, args.seconds / 4))
            first = thread_stats(player.pid)
            counted_from = time.monotonic()
            played_from = os.path.getsize(played_path) if os.path.exists(played_path) else 0
            while time.monotonic() - started < args.seconds and player.poll() is None:
                remaining = args.seconds - (time.monotonic() - started)
                time.sleep(max(0.0, min(1.0, remaining)))
                width = 40
                done = min(width, int(width * (time.monotonic() - started) / args.seconds))
                print(f"\rplaying [{'#' * done}{'.' * (width - done)}]", end="", file=sys.stderr, flush=True)
            print(file=sys.stderr)
            last = thread_stats(player.pid)
            counted_until = time.monotonic()
            played_until = os.path.getsize(played_path) if os.path.exists(played_path) else 0
        finally:
            if player.poll() is None:
                player.send_signal(signal.SIGINT)
        _, status, usage = os.wait4(player.pid, 0)
        wall = time.monotonic() - started
        errors = player.stderr.read().decode(errors="replace")
        if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0 or not last:
            sys.exit(f"playback_cpu: the player failed: {errors.strip() or status}")
        played_frames = os.path.getsize(played_path) // FRAME_BYTES
        cpu = usage.ru_utime + usage.ru_stime

        audio = played_frames / RATE
        print(f"player {os.path.realpath(args.player)}")
        print(f"played {audio:.1f} s of audio in {wall:.1f} s (the disk driver's pace: {audio / wall:.3f})")
        print(f"processor {cpu:.2f} s ({usage.ru_utime:.2f} user, {usage.ru_stime:.2f} system): "
              f"{100 * cpu / audio:.2f} % of one core per second of audio")

        span = counted_until - counted_from
        span_audio = (played_until - played_from) / FRAME_BYTES / RATE
        if span_audio > 0:
            print(f"\nby thread, from 1 s in ({span_audio:.1f} s of audio):")
            print(f"  {'thread':<24} {'% of a core':>11} {'wake-ups/s':>11}")
            total = 0.0
            for tid in sorted(last):
                name, cpu_last, switches_last = last[tid]
                _, cpu_first, switches_first = first.get(tid, (name, 0.0, 0))
                share = 100 * (cpu_last - cpu_first) / span_audio
                total += share
                role = "main" if tid == player.pid else ("audio device" if name.startswith("SDLAudio") else "render")
                label = f"{name} ({role})"
                print(f"  {label:<24} {share:>10.2f}% {(switches_last - switches_first) / span:>11.1f}")
            print(f"  {'all':<24} {total:>10.2f}%")

        if args.wav:
            expected = wav_data(args.wav)
            with open(played_path, "rb") as f:
                played = f.read()
            # The device plays silence before the song (the ring's two seconds
            # and its own start) and after the stop: the song is lined up by
            # its first sound, and the silence after the last is not compared.
            heard = first_sound(played)
            start = first_sound(expected)
            if heard is None or start is None:
                sys.exit("playback_cpu: nothing of the song was played")
            played = played[(heard - start) * FRAME_BYTES:].rstrip(b"\0")
            played = played[:len(played) + (-len(played) % FRAME_BYTES)]
            # The player goes on past the song's end; the WAV stops there.
            played = played[:len(expected)]
            frames = len(played) // FRAME_BYTES
            if played == expected[:len(played)]:
                whole = "all of the WAV's" if len(played) == len(expected) else "all"
                print(f"\nplayed audio equals the WAV for {whole} {frames} frames played "
                      f"(it started {heard - start - RING_FRAMES} frames after the ring's two seconds)")
            else:
                at = next(i for i in range(0, len(played), FRAME_BYTES)
                          if played[i:i + FRAME_BYTES] != expected[i:i + FRAME_BYTES]) // FRAME_BYTES
                print(f"\nplayed audio differs from the WAV at frame {at} of {frames}")
                return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
