#!/usr/bin/env python3
"""Turns a bx_bench run into the performance table and the latency plot.

usage: plot_bench.py <results.json> <samples.json> [--also <results.json> <samples.json>]...
                     [--table out.md] [--plot out.png]

--also merges another program's run (bx_bench_fprint: the libfprint reader library) into the same
table and plot. The table (markdown) goes to stdout and to --table; the plot shows the latency
distributions (CDFs) against the floors measured beside them in the same run.
"""
import argparse
import json
import math
import sys


def load_benchmarks(path):
    with open(path) as f:
        data = json.load(f)
    runs = {}
    for bench in data.get("benchmarks", []):
        if bench.get("error_occurred"):
            print(f"warning: {bench['name']} failed: {bench.get('error_message')}", file=sys.stderr)
            continue
        # "Finalize/capturing:8/iterations:1/real_time" -> "Finalize/capturing:8"
        key = "/".join(p for p in bench["run_name"].split("/")
                       if not p.startswith(("iterations:", "real_time", "min_time:")))
        runs[key] = bench
    return data.get("context", {}), runs


def us(value):
    if value is None:
        return "n/a"
    if value >= 1000:
        return f"{value / 1000:.2f} ms"
    if value >= 10:
        return f"{value:.0f} µs"
    return f"{value:.2f} µs"


def verdict(ok):
    if ok is None:
        return ""
    return "yes" if ok else "**no**"


def build_table(context, runs):
    rows = []

    def get(key, counter):
        bench = runs.get(key)
        if bench is None:
            return None
        if counter == "time_us":
            scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[bench.get("time_unit", "ns")]
            return bench["real_time"] * scale
        return bench.get(counter)

    def row(figure, measured, against, ratio, goal, ok):
        rows.append((figure, measured, against, ratio, goal, verdict(ok)))

    for readers in (1, 8):
        for label, key in (("driver", "Throughput"), ("plug-in via dlopen", "ThroughputPlugin")):
            k = f"{key}/readers:{readers}/tiny_image:0"
            d, b, r = get(k, "driver_images_per_s"), get(k, "bare_images_per_s"), get(k, "ratio")
            if r is None:
                continue
            med, worst = get(k, "median_round_ratio"), get(k, "worst_round_ratio")
            row(f"Throughput, {readers} reader{'s' if readers > 1 else ''}, 256x360 ({label})",
                f"{d:,.0f} images/s", f"bare ABSGrab/ABSFree loop {b:,.0f} images/s",
                f"{r:.3f} (rounds: median {med:.3f}, worst {worst:.3f})", ">= 0.95",
                r >= 0.95 if key == "Throughput" else None)
    k = "Throughput/readers:1/tiny_image:1"
    if k in runs:
        d, b, r = get(k, "driver_images_per_s"), get(k, "bare_images_per_s"), get(k, "ratio")
        row("Throughput, 1 reader, 1x1 image (driver's own per-image cost exposed)",
            f"{d:,.0f} images/s", f"bare loop {b:,.0f} images/s",
            f"{r:.3f}; driver adds {get(k, 'driver_ns_per_image'):.0f} ns/image", "", None)

    k = "DeliveryLatency/full_image:0"
    if k in runs:
        p50, p99 = get(k, "delivery_p50_us"), get(k, "delivery_p99_us")
        f50, f99 = get(k, "wake_floor_p50_us"), get(k, "wake_floor_p99_us")
        row("Delivery latency p50 (finger placed -> ImageCallback, 1x1 image)", us(p50),
            f"cond-var wake p50 {us(f50)}", f"{p50 / f50:.2f}x", "<= 2x floor", p50 <= 2 * f50)
        row("Delivery latency p99", us(p99), f"cond-var wake p99 {us(f99)}", f"{p99 / f99:.2f}x",
            "< 100 µs", p99 < 100)
        row("  of which reader library (finger -> ABSGrab returns) p50 / p99",
            f"{us(get(k, 'library_p50_us'))} / {us(get(k, 'library_p99_us'))}", "", "", "", None)
        row("  of which driver (ABSGrab returns -> ImageCallback) p50 / p99",
            f"{us(get(k, 'driver_p50_us'))} / {us(get(k, 'driver_p99_us'))}", "", "", "", None)
    k = "DeliveryLatency/full_image:1"
    if k in runs:
        row("Delivery latency, 256x360 image (simulator renders it) p50 / p99",
            f"{us(get(k, 'delivery_p50_us'))} / {us(get(k, 'delivery_p99_us'))}",
            f"driver share p50 {us(get(k, 'driver_p50_us'))}",
            f"{get(k, 'p50_vs_floor'):.1f}x wake", "", None)

    k = "StartStopCapture"
    if k in runs:
        s50, s99 = get(k, "stop_p50_us"), get(k, "stop_p99_us")
        f50, f99 = get(k, "wake_join_floor_p50_us"), get(k, "wake_join_floor_p99_us")
        row("stopCapture p50", us(s50), f"wake + join p50 {us(f50)}", f"{s50 / f50:.2f}x",
            "<= 2x floor", s50 <= 2 * f50)
        row("stopCapture p99", us(s99), f"wake + join p99 {us(f99)}", f"{s99 / f99:.2f}x",
            "<= 2x floor", s99 <= 2 * f99)
        a50, a99 = get(k, "start_p50_us"), get(k, "start_p99_us")
        c50, c99 = get(k, "create_floor_p50_us"), get(k, "create_floor_p99_us")
        row("startCapture p50 / p99", f"{us(a50)} / {us(a99)}",
            f"pthread_create {us(c50)} / {us(c99)}", f"{a50 / c50:.2f}x / {a99 / c99:.2f}x", "",
            None)

    empty = get("Finalize/capturing:0", "finalize_p50_us") or 0.0
    for n in (0, 1, 8, 64):
        k = f"Finalize/capturing:{n}"
        if k not in runs:
            continue
        p50, mx = get(k, "finalize_p50_us"), get(k, "finalize_max_us")
        f50 = get(k, "cancel_join_floor_p50_us")
        goal = "< 10 ms" if n == 8 else ""
        row(f"finalize, {n} capturing p50 / max", f"{us(p50)} / {us(mx)}",
            f"{n} grabs cancelled + joined p50 {us(f50)}" if n else "",
            f"{p50 / f50:.2f}x floor; +{us(p50 - empty)} over empty" if n else "",
            goal, mx < 10000 if n == 8 else None)
    k = "FinalizeAfterFailedEnumeration"
    if k in runs:
        p50, mx = get(k, "failed_enum_finalize_p50_us"), get(k, "failed_enum_finalize_max_us")
        e50 = get(k, "empty_finalize_p50_us")
        row("finalize right after a failed enumeration p50 / max", f"{us(p50)} / {us(mx)}",
            f"empty finalize p50 {us(e50)}", f"{p50 / e50:.2f}x", "< 10 ms", mx < 10000)

    steady = {}
    for n in (10, 100, 1000):
        k = f"MonitorPassSteady/readers:{n}"
        if k not in runs:
            continue
        t, lib = get(k, "time_us"), get(k, "library_us")
        steady[n] = t
        row(f"Monitor pass, {n} readers, steady", us(t), f"enumerate + free alone {us(lib)}",
            f"{t / lib:.0f}x; {t / n * 1000:.0f} ns/reader", "< 10 ms" if n == 1000 else "",
            t < 10000 if n == 1000 else None)
    if 100 in steady and 1000 in steady:
        exponent = math.log(steady[1000] / steady[100]) / math.log(10)
        row("  growth 100 -> 1,000 readers", f"time ~ n^{exponent:.2f}", "linear would be n^1",
            f"{steady[1000] / steady[100]:.0f}x for 10x", "", None)
    for add, label in ((1, "adds 100"), (0, "removes 100")):
        k = f"MonitorPassChange/add:{add}/base:1000"
        if k in runs:
            p50, p99 = get(k, "pass_p50_us"), get(k, "pass_p99_us")
            row(f"Monitor pass that {label} (1,000 stay) p50 / p99", f"{us(p50)} / {us(p99)}",
                f"steady 1,000 {us(steady.get(1000))}",
                f"{p50 / steady[1000]:.2f}x" if 1000 in steady else "", "", None)

    k = "FprintRoundTrip"
    if k in runs:
        g50, g99 = get(k, "grab_p50_us"), get(k, "grab_p99_us")
        row("libfprint virtual reader, 256x360: image sent -> ABSGrab returns p50 / p99",
            f"{us(g50)} / {us(g99)}",
            f"grab set-up (ABSGrab called -> reader asks for a finger) p50 "
            f"{us(get(k, 'grab_setup_p50_us'))}", f"max {us(get(k, 'grab_max_us'))}", "", None)
        p50, p99 = get(k, "delivery_p50_us"), get(k, "delivery_p99_us")
        row("libfprint virtual reader: image sent -> ImageCallback (driver) p50 / p99",
            f"{us(p50)} / {us(p99)}", f"ABSGrab alone p50 {us(g50)} (alternating groups)",
            f"{p50 / g50:.2f}x", "", None)
        row("  of which driver (ABSGrab returns -> ImageCallback) p50 / p99",
            f"{us(get(k, 'driver_p50_us'))} / {us(get(k, 'driver_p99_us'))}", "", "", "", None)
    k = "FprintCancel"
    if k in runs:
        p50, p99 = get(k, "cancel_p50_us"), get(k, "cancel_p99_us")
        f50 = get(k, "wake_floor_p50_us")
        row("libfprint virtual reader: ABSCancelOperation -> ABSGrab returns p50 / p99",
            f"{us(p50)} / {us(p99)}", f"cond-var wake p50 {us(f50)}; the cancel call itself "
            f"returns in p50 {us(get(k, 'cancel_call_p50_us'))}", f"{p50 / f50:.1f}x wake", "",
            None)

    for capturing, label in ((0, "idle readers"), (1, "readers capturing, no finger")):
        k = f"IdleDriver/capturing:{capturing}"
        if k in runs:
            pct, ms, sec = get(k, "core_percent"), get(k, "cpu_ms"), get(k, "seconds")
            row(f"Idle driver, 8 {label}, {sec:.0f} s", f"{pct:.4f} % of a core",
                f"{ms:.2f} ms CPU in {sec:.0f} s, {get(k, 'passes'):.0f} passes",
                f"{pct / 0.1:.3f} of goal", "< 0.1 %" if capturing == 0 else "",
                pct < 0.1 if capturing == 0 else None)

    k = "MemoryPerAttachedReader"
    if k in runs:
        nb, hb, rb = (get(k, "new_bytes_per_reader"), get(k, "heap_bytes_per_reader"),
                      get(k, "record_bytes"))
        row("Memory per attached reader (1,000 registered)",
            f"{nb:.0f} B by operator new, {hb:.0f} B heap", f"records {rb:.0f} B "
            f"(SensorEntry {get(k, 'sensor_entry_bytes'):.0f} + sensor {get(k, 'sensor_bytes'):.0f})",
            f"{hb / rb:.2f}x", "< 2 KiB", hb < 2048)
    k = "MemoryPerCapturingReader"
    if k in runs:
        row("Memory per capturing reader (8 parked in a grab)",
            f"{get(k, 'new_bytes_per_reader'):.0f} B by operator new, "
            f"{get(k, 'heap_bytes_per_reader'):.0f} B heap",
            f"+ thread stack: resident {get(k, 'resident_kib_per_reader'):.0f} KiB, "
            f"virtual {get(k, 'virtual_kib_per_reader'):.0f} KiB "
            f"(default stack {get(k, 'default_stack_kib'):.0f} KiB)", "", "", None)

    head = ["Figure", "Measured", "Against (same run)", "Ratio", "Goal", "Met"]
    lines = [f"Run {context.get('date', '?')} on {context.get('host_name', '?')}, "
             f"{context.get('num_cpus', '?')} CPUs at {context.get('mhz_per_cpu', '?')} MHz, "
             f"load average at start {' '.join(context.get('loadavg_at_start', '?').split()[0:3])}, "
             f"kernel {context.get('kernel', '?')}.", "",
             "| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for r in rows:
        lines.append("| " + " | ".join(r) + " |")
    return "\n".join(lines) + "\n"


def plot(samples, out):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib not available (apt-get install python3-matplotlib): no plot",
              file=sys.stderr)
        return False

    panels = [
        ("Delivery: finger placed -> ImageCallback", [
            ("delivery_us", "finger -> ImageCallback (driver + library)",
             {"color": "tab:blue", "linewidth": 2}),
            ("delivery_library_us", "finger -> ABSGrab returns (library part)",
             {"color": "tab:blue", "linestyle": ":", "linewidth": 1.5}),
            ("wake_floor_us", "floor: condition-variable wake",
             {"color": "black", "linestyle": "--", "linewidth": 1.5}),
        ]),
        ("stopCapture on a reader parked in its grab", [
            ("stop_us", "stopCapture", {"color": "tab:red", "linewidth": 2}),
            ("wake_join_floor_us", "floor: one wake + one join",
             {"color": "black", "linestyle": "--", "linewidth": 1.5}),
            ("start_us", "startCapture", {"color": "tab:green", "linewidth": 1.5}),
            ("create_floor_us", "floor: one pthread_create",
             {"color": "gray", "linestyle": "-.", "linewidth": 1.5}),
        ]),
    ]
    if samples.get("fprint_grab_roundtrip_us"):
        panels.append(("libfprint virtual reader (bx_bench_fprint)", [
            ("fprint_grab_roundtrip_us", "image sent -> ABSGrab returns",
             {"color": "tab:purple", "linestyle": ":", "linewidth": 1.5}),
            ("fprint_delivery_us", "image sent -> ImageCallback (driver)",
             {"color": "tab:purple", "linewidth": 2}),
            ("fprint_cancel_us", "ABSCancelOperation -> ABSGrab returns",
             {"color": "tab:brown", "linewidth": 2}),
            ("fprint_wake_floor_us", "floor: condition-variable wake",
             {"color": "black", "linestyle": "--", "linewidth": 1.5}),
        ]))
    # Top: the whole distribution. Bottom: the tail (fraction of samples slower than x, log
    # scale), where p99 and worse are readable.
    fig, axes = plt.subplots(2, len(panels), figsize=(6 * len(panels), 8.4), dpi=110,
                             sharex="col")
    for column, (title, series) in enumerate(panels):
        top, tail = axes[0][column], axes[1][column]
        for name, label, style in series:
            values = sorted(samples.get(name) or [])
            if not values:
                continue
            n = len(values)
            p50, p99 = values[n // 2], values[min(n - 1, math.ceil(0.99 * n) - 1)]
            top.step(values, [(i + 1) / n for i in range(n)], where="post",
                     label=f"{label} (p50 {p50:.1f}, p99 {p99:.1f} µs)", **style)
            tail.step(values, [max(1.0 - (i + 1) / n, 0.5 / n) for i in range(n)], where="post",
                      **style)
        top.set_title(title, fontsize=11)
        top.set_ylabel("fraction of samples ≤ x")
        top.set_ylim(0, 1.01)
        top.axhline(0.5, color="lightgray", linewidth=0.8, zorder=0)
        # The libfprint panel's curves sit at both ends of its axis; its legend goes between.
        top.legend(loc="center" if column == 2 else "center right", fontsize=8)
        tail.set_yscale("log")
        tail.set_ylabel("fraction of samples > x")
        tail.axhline(0.01, color="lightgray", linewidth=0.8, zorder=0)
        tail.text(0.99, 0.012, "p99", color="gray", fontsize=8,
                  transform=tail.get_yaxis_transform(), ha="right")
        tail.set_xlabel("µs (log scale)")
        for ax in (top, tail):
            ax.set_xscale("log")
            ax.grid(True, which="both", axis="x", color="0.92")
    for ax in (axes[0][0], axes[1][0]):
        ax.axvline(100, color="tab:orange", linewidth=1)
    axes[0][0].text(105, 0.9, "p99 goal\n100 µs", color="tab:orange", fontsize=8)
    fig.suptitle("Latency distributions against their floors (same run)", fontsize=12)
    fig.tight_layout()
    fig.savefig(out)
    return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("results")
    parser.add_argument("samples")
    parser.add_argument("--also", nargs=2, action="append", default=[],
                        metavar=("RESULTS", "SAMPLES"))
    parser.add_argument("--table")
    parser.add_argument("--plot")
    args = parser.parse_args()
    context, runs = load_benchmarks(args.results)
    for results, _ in args.also:
        runs.update(load_benchmarks(results)[1])
    table = build_table(context, runs)
    print(table)
    if args.table:
        with open(args.table, "w") as f:
            f.write(table)
    if args.plot:
        samples = {}
        for path in [args.samples] + [s for _, s in args.also]:
            with open(path) as f:
                samples.update(json.load(f))
        if plot(samples, args.plot):
            print(f"plot: {args.plot}")


if __name__ == "__main__":
    main()
