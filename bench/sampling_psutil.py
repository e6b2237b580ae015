#!/usr/bin/python3
"""The peer of the sampling benchmark: psutil reading what the process sampler reads.

    sampling_psutil.py REPETITIONS PID...

For each repetition, two passes over the processes, each calling cpu_times (stat),
io_counters (io) and memory_full_info (smaps_rollup, where the kernel has it). Prints the seconds of each repetition,
one per line; the interpreter's start and the imports are not timed.
"""
import sys
import time

import psutil


def main():
    repetitions = int(sys.argv[1])
    processes = [psutil.Process(int(pid)) for pid in sys.argv[2:]]
    for _ in range(repetitions):
        start = time.perf_counter()
        for _ in range(2):
            for process in processes:
                process.cpu_times()
                process.io_counters()
                process.memory_full_info()
        print(time.perf_counter() - start)


if __name__ == "__main__":
    main()
