#!/usr/bin/env python3
"""The window thread's own CPU, sampled from the system's scheduler figures.

The window's thread is the process's main thread (its task id is the process
id). Its time on a processor is read from /proc/PID/task/TID/schedstat
(nanoseconds, exact, unlike the tick-counted utime and stime of .../stat).

  window_cpu.py PID watch [--seconds S]
      prints every busy stretch of the thread as it ends: when it started,
      how long it lasted and the processor time it took (stretches closer
      than --merge-ms are one).
  window_cpu.py PID around -- COMMAND...
      runs COMMAND (an xdotool click or key, say), then follows the thread
      until it has been idle for --quiet-ms: the processor time it took in
      all, the longest busy stretch and the processor time of that stretch.

Used by hand beside ./scripts/run.sh under Xvfb; not part of the suite.
"""

import argparse
import os
import subprocess
import sys
import time


def cpu_ns(pid, tid):
    with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
        return int(f.read().split()[0])


class Stretches:
    """Busy stretches: samples whose processor time passes a share of the interval."""

    def __init__(self, merge_ms, busy_share):
        self.merge_ms = merge_ms
        self.busy_share = busy_share
        self.current = None  # [start, last busy end, cpu ns]
        self.done = []

    def add(self, t0, t1, cpu):
        # A long sample (the sampler itself waited for a processor) with
        # a few milliseconds of the thread's time in it is busy too.
        busy = cpu >= self.busy_share * (t1 - t0) * 1e9 or cpu >= 2e6
        if busy:
            if self.current and (t0 - self.current[1]) * 1000 <= self.merge_ms:
                self.current[1] = t1
                self.current[2] += cpu
            else:
                self.close()
                self.current = [t0, t1, cpu]
        elif self.current:
            self.current[2] += cpu  # the tail of a stretch still counts
            if cpu >= 2e5:
                self.current[1] = t1
            if (t1 - self.current[1]) * 1000 > self.merge_ms:
                self.close()

    def close(self):
        if self.current:
            self.done.append(tuple(self.current))
            self.current = None


def sample(pid, tid, interval, until, stretches, on_close=None):
    last_t, last_cpu = time.monotonic(), cpu_ns(pid, tid)
    while not until(last_t):
        time.sleep(interval)
        t, cpu = time.monotonic(), cpu_ns(pid, tid)
        before = len(stretches.done)
        stretches.add(last_t, t, cpu - last_cpu)
        if on_close:
            for s in stretches.done[before:]:
                on_close(s)
        last_t, last_cpu = t, cpu


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("pid", type=int)
    parser.add_argument("mode", choices=["watch", "around"])
    parser.add_argument("--tid", type=int, default=0, help="thread id (default: the main thread)")
    parser.add_argument("--interval-ms", type=float, default=2.0)
    parser.add_argument("--merge-ms", type=float, default=20.0)
    parser.add_argument("--busy-share", type=float, default=0.3)
    parser.add_argument("--quiet-ms", type=float, default=1500.0)
    parser.add_argument("--seconds", type=float, default=3600.0)
    parser.add_argument("--label", default="")
    argv = sys.argv[1:]
    command = argv[argv.index("--") + 1:] if "--" in argv else []
    args = parser.parse_args(argv[:argv.index("--")] if "--" in argv else argv)
    pid, tid = args.pid, args.tid or args.pid
    # The sampler runs ahead of the busy machine's other work where it may.
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(10))
    except (OSError, AttributeError):
        pass
    interval = args.interval_ms / 1000.0
    stretches = Stretches(args.merge_ms, args.busy_share)
    start = time.monotonic()

    if args.mode == "watch":
        def show(s):
            print(f"{s[0] - start:9.3f} s  stretch {1000 * (s[1] - s[0]):8.1f} ms  cpu {s[2] / 1e6:8.1f} ms", flush=True)
        try:
            sample(pid, tid, interval, lambda t: t - start > args.seconds, stretches, show)
        except (KeyboardInterrupt, FileNotFoundError, ProcessLookupError):
            pass
        stretches.close()
        return 0

    total0 = cpu_ns(pid, tid)
    if command:
        subprocess.run(command, check=False)
    last_busy = [time.monotonic()]

    def until(t):
        if stretches.current:
            last_busy[0] = stretches.current[1]
        return (t - last_busy[0]) * 1000 > args.quiet_ms

    sample(pid, tid, interval, until, stretches)
    stretches.close()
    total = (cpu_ns(pid, tid) - total0) / 1e6
    longest = max(stretches.done, key=lambda s: s[2], default=None)
    label = f"{args.label}: " if args.label else ""
    if longest:
        print(f"{label}window thread cpu {total:.1f} ms in all; busiest stretch {1000 * (longest[1] - longest[0]):.1f} ms "
              f"long with {longest[2] / 1e6:.1f} ms cpu; {len(stretches.done)} stretch(es)", flush=True)
    else:
        print(f"{label}window thread cpu {total:.1f} ms in all; no busy stretch", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
