#!/usr/bin/env python3
"""Turns a bx_bench run into the performance table and the latency plot.

usage: plot_bench.py <results.json> <samples.json> [--also <results.json> <samples.json>]...
                     [--baseline earlier.json] [--table out.md] [--plot out.png]
                     [--scale-plot out.png]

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


COUNTS = (1, 8, 64, 256)


def spread(bench, prefix, fmt="{:.2f}"):
    """The median round with the lowest and highest beside it: '1.43 (1.30-1.55)'."""
    med, low, high = (bench.get(f"{prefix}_{s}") for s in ("median", "low", "high"))
    if med is None:
        return "n/a"
    return f"{fmt.format(med)} ({fmt.format(low)}–{fmt.format(high)})"


def markdown(head, rows):
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    lines += ["| " + " | ".join(str(c) for c in r) + " |" for r in rows]
    return "\n".join(lines)


def build_table(context, runs, baseline=None):
    """The goals with their figures and verdicts, then a table per figure over reader counts."""
    base = baseline or {}

    def get(key, counter, source=None):
        bench = (runs if source is None else source).get(key)
        if bench is None:
            return None
        if counter == "time_us":
            scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[bench.get("time_unit", "ns")]
            return bench["real_time"] * scale
        return bench.get(counter)

    goals = []

    def goal(text, figure, floor, ratio, ok):
        goals.append((text, figure, floor, ratio, verdict(ok)))

    for n in COUNTS:
        b = runs.get(f"StopCapture/readers:{n}")
        if b:
            goal(f"stopCapture p50 ≤ 2 × (wake + join), {n} capturing",
                 f"{us(b['stop_p50_us'])} (p99 {us(b['stop_p99_us'])})",
                 f"wake + join {us(b['wake_join_floor_p50_us'])} "
                 f"(p99 {us(b['wake_join_floor_p99_us'])})",
                 spread(b, "stop_p50_vs_floor"), b["stop_p50_vs_floor_median"] <= 2)
    for n in COUNTS:
        b = runs.get(f"Delivery/readers:{n}")
        if b:
            goal(f"delivery p99 < 100 µs (1 × 1 images), {n} capturing",
                 f"p99 {us(b['delivery_p99_us'])}, rounds {spread(b, 'delivery_p99_round', '{:.0f}')}"
                 f" µs (p50 {us(b['delivery_p50_us'])})",
                 f"cond-var wake {us(b['wake_floor_p50_us'])} (p99 {us(b['wake_floor_p99_us'])})",
                 "p50 " + spread(b, "delivery_p50_vs_floor"), b["delivery_p99_us"] < 100)
    b = runs.get("Finalize/capturing:256")
    if b:
        goal("finalize, 256 capturing < 10 ms and ≤ 2 × floor",
             f"p50 {us(b['finalize_p50_us'])} (max {us(b['finalize_max_us'])})",
             f"257 wakes + joins {us(b['wake_join_all_floor_p50_us'])}",
             spread(b, "finalize_vs_floor"),
             b["finalize_p50_us"] < 10000 and b["finalize_vs_floor_median"] <= 2)
    for n in COUNTS:
        b = runs.get(f"ThroughputPlugin/readers:{n}/tiny_image:0")
        if b:
            goal(f"throughput through the plug-in ≥ 0.95 × bare loop (median round), {n} readers",
                 f"{b['driver_images_per_s']:,.0f} images/s",
                 f"bare ABSGrab/ABSFree {b['bare_images_per_s']:,.0f} images/s",
                 spread(b, "round_ratio", "{:.3f}"), b["round_ratio_median"] >= 0.95)
    b = runs.get("IdleDriver/capturing:0")
    if b:
        was = get("IdleDriver/capturing:0", "core_percent", base)
        goal(f"idle cost not worse: 8 idle readers, {b['seconds']:.0f} s, < 0.1 % of a core",
             f"{b['core_percent']:.4f} % of a core ({b['passes']:.0f} passes)",
             f"before: {was:.4f} %" if was is not None else "", "",
             b["core_percent"] < 0.1)
    for key, label in (("MemoryPerAttachedReader", "attached reader (1,000 registered)"),
                       ("MemoryPerCapturingReader", "capturing reader (8 parked in a grab)")):
        b = runs.get(key)
        if b:
            was = get(key, "heap_bytes_per_reader", base)
            ok = was is None or b["heap_bytes_per_reader"] <= 1.1 * was
            if key == "MemoryPerAttachedReader":
                ok = ok and b["heap_bytes_per_reader"] < 2048
            goal(f"memory per {label} not worse (heap ≤ 1.1 × before"
                 f"{'; < 2 KiB' if key == 'MemoryPerAttachedReader' else ''})",
                 f"{b['heap_bytes_per_reader']:.0f} B heap, {b['new_bytes_per_reader']:.0f} B "
                 f"by operator new", f"before: {was:.0f} B heap" if was is not None else "",
                 f"{b['heap_bytes_per_reader'] / was:.2f}x" if was else "", ok)
    b = runs.get("MonitorPassCold/readers:1000")
    warm = runs.get("MonitorPassSteady/readers:1000")
    if b and warm:
        was = get("MonitorPassSteady/readers:1000", "time_us", base)
        goal("monitor pass not worse: 1,000 readers < 10 ms, cold and warm",
             f"cold p50 {us(b['pass_p50_us'])}, warm {us(get('MonitorPassSteady/readers:1000', 'time_us'))}",
             f"before: warm {us(was)}" if was else "", "", b["pass_p50_us"] < 10000)

    # The libfprint reader library: each goal of its helper against the direct path (libfprint
    # driven in the bench's own process by the helper's backend), measured in the same run.
    b = runs.get("FprintRoundTrip")
    if b and b.get("direct_p50_us"):
        goal("libfprint capture through the helper (image sent -> ABSGrab returns) p50 "
             "≤ 1.05 × direct",
             f"through the helper {us(b['grab_p50_us'])} (p99 {us(b['grab_p99_us'])})",
             f"direct {us(b['direct_p50_us'])} (p99 {us(b['direct_p99_us'])})",
             f"{b['helper_vs_direct_p50']:.3f}x", b["helper_vs_direct_p50"] <= 1.05)
    b = runs.get("FprintCancel")
    if b and b.get("direct_p50_us"):
        goal("libfprint cancel through the helper (ABSCancelOperation -> ABSGrab returns) p50 "
             "≤ 1.5 × direct",
             f"through the helper {us(b['cancel_p50_us'])} (p99 {us(b['cancel_p99_us'])})",
             f"direct {us(b['direct_p50_us'])} (p99 {us(b['direct_p99_us'])}); cond-var wake "
             f"{us(b['wake_floor_p50_us'])}",
             f"{b['helper_vs_direct_p50']:.2f}x", b["helper_vs_direct_p50"] <= 1.5)
    lister, both = runs.get("FprintIdleHelper/0"), runs.get("FprintIdleHelper/1")
    if lister and both:
        own = both.get("reader_helper_idle_core_percent")
        if own is None:  # an older run: the two windows' difference
            own = both["helper_idle_core_percent"] - lister["helper_idle_core_percent"]
        goal("libfprint idle: an open reader's own helper ≤ 0.01 % of a core",
             f"{own:.4f} % (both helpers {both['helper_idle_core_percent']:.4f} %, "
             f"{both['measured_s']:.0f} s)",
             f"the listing helper alone {lister['helper_idle_core_percent']:.4f} %; direct: "
             f"no process, nothing", "", own <= 0.01)
    b = runs.get("FprintHelperRestart")
    if b:
        goal("libfprint restart: a killed reader's helper -> the reader listed under its new "
             "string, p50 below a start (ABSInitialize)",
             f"{us(b['reader_gone_p50_us'])} (p99 {us(b['reader_gone_p99_us'])})",
             f"ABSInitialize {us(b['initialize_p50_us'])}; direct: no helper to lose",
             f"{b['gone_vs_initialize_p50']:.2f}x", b["gone_vs_initialize_p50"] < 1)

    out = [f"Run {context.get('date', '?')} on {context.get('host_name', '?')}, "
           f"{context.get('num_cpus', '?')} CPUs at {context.get('mhz_per_cpu', '?')} MHz, "
           f"load average at start {' '.join(context.get('loadavg_at_start', '?').split()[0:3])}, "
           f"kernel {context.get('kernel', '?')}. Ratios: the median round, the lowest and "
           f"highest round in brackets.", "", "#### Goals", "",
           markdown(["Goal", "Measured", "Floor / before", "Ratio", "Met"], goals)]

    rows = []
    for n in COUNTS:
        b = runs.get(f"StopCapture/readers:{n}")
        if b:
            rows.append((n, f"{us(b['stop_p50_us'])} / {us(b['stop_p99_us'])}",
                         f"{us(b['wake_join_floor_p50_us'])} / {us(b['wake_join_floor_p99_us'])}",
                         spread(b, "stop_p50_vs_floor"),
                         f"{us(b['start_p50_us'])} / {us(b['start_p99_us'])}",
                         f"{us(b['create_floor_p50_us'])} / {us(b['create_floor_p99_us'])}",
                         spread(b, "start_p50_vs_floor")))
    if rows:
        out += ["", "#### stopCapture and startCapture (plug-in), one reader at a time while the "
                "others stay parked", "",
                markdown(["capturing", "stop p50 / p99", "floor: wake + join p50 / p99",
                          "stop p50 ÷ floor", "start p50 / p99", "floor: pthread_create",
                          "start p50 ÷ floor"], rows)]
    rows = []
    for n in COUNTS:
        b = runs.get(f"Delivery/readers:{n}")
        if b:
            rows.append((n, f"{us(b['delivery_p50_us'])} / {us(b['delivery_p99_us'])}",
                         spread(b, "delivery_p99_round", "{:.0f}"),
                         f"{us(b['wake_floor_p50_us'])} / {us(b['wake_floor_p99_us'])}",
                         spread(b, "delivery_p50_vs_floor")))
    if rows:
        out += ["", "#### Delivery, finger placed -> ImageCallback (plug-in, 1 × 1 images)", "",
                markdown(["capturing", "p50 / p99", "p99 of the rounds (µs)",
                          "floor: cond-var wake p50 / p99", "p50 ÷ floor"], rows)]
    rows = []
    for n in (0,) + COUNTS:
        b = runs.get(f"Finalize/capturing:{n}")
        if b:
            rows.append((n, f"{us(b['finalize_p50_us'])} / {us(b['finalize_max_us'])}",
                         f"{n + 1}: {us(b['wake_join_all_floor_p50_us'])}",
                         spread(b, "finalize_vs_floor")))
    if rows:
        out += ["", "#### finalize (plug-in), every reader capturing", "",
                markdown(["capturing", "p50 / max", "floor: n + 1 wakes + joins p50",
                          "finalize ÷ floor"], rows)]
    rows = []
    for key, label in (("ThroughputPlugin", "plug-in"), ("Throughput", "linked")):
        for n in COUNTS:
            b = runs.get(f"{key}/readers:{n}/tiny_image:0")
            if b:
                rows.append((n, label, f"{b['driver_images_per_s']:,.0f}",
                             f"{b['bare_images_per_s']:,.0f}",
                             spread(b, "round_ratio", "{:.3f}"), f"{b['ratio']:.3f}"))
    b = runs.get("Throughput/readers:1/tiny_image:1")
    if b:
        rows.append(("1, 1 × 1 images", "linked", f"{b['driver_images_per_s']:,.0f}",
                     f"{b['bare_images_per_s']:,.0f}", spread(b, "round_ratio", "{:.3f}"),
                     f"{b['ratio']:.3f}; driver adds {b['driver_ns_per_image']:.0f} ns/image"))
    if rows:
        out += ["", "#### Throughput, 256 × 360 images in instant mode", "",
                markdown(["readers", "driver", "through the driver, images/s",
                          "bare loop, images/s", "median round ratio", "all rounds"], rows)]
    rows = []
    for n in (10, 100, 1000, 10000):
        w, c = runs.get(f"MonitorPassSteady/readers:{n}"), runs.get(f"MonitorPassCold/readers:{n}")
        if w or c:
            t = get(f"MonitorPassSteady/readers:{n}", "time_us")
            rows.append((f"{n:,}", us(t), f"{us(w['library_us'])}" if w else "n/a",
                         f"{us(c['pass_p50_us'])} (rounds {spread(c, 'pass_p50_round', '{:.0f}')} µs)"
                         if c else "n/a", f"{us(c['library_p50_us'])}" if c else "n/a",
                         f"{c['pass_p50_us'] / t:.2f}x" if c and t else "",
                         f"{(c['pass_p50_us'] if c else t) / n * 1000:.0f} ns"))
    if rows:
        out += ["", "#### Monitor pass, steady (nothing changes)", "",
                markdown(["readers", "warm (back to back)", "enumerate + free, warm",
                          "cold p50 (caches flushed)", "enumerate + free, cold", "cold ÷ warm",
                          "cold per reader"], rows)]

    others = []

    def row(figure, measured, against, ratio):
        others.append((figure, measured, against, ratio))

    k = "DeliverySplit/full_image:0"
    if k in runs:
        b = runs[k]
        row("Delivery, 1 reader, linked driver: reader library part (finger -> ABSGrab returns) "
            "p50 / p99", f"{us(b['library_p50_us'])} / {us(b['library_p99_us'])}",
            f"cond-var wake {us(b['wake_floor_p50_us'])}", spread(b, "delivery_p50_vs_floor"))
        row("  driver part (ABSGrab returns -> ImageCallback) p50 / p99",
            f"{us(b['driver_p50_us'])} / {us(b['driver_p99_us'])}", "", "")
    k = "DeliverySplit/full_image:1"
    if k in runs:
        b = runs[k]
        row("Delivery, 1 reader, 256 × 360 image (the simulator renders it) p50 / p99",
            f"{us(b['delivery_p50_us'])} / {us(b['delivery_p99_us'])}",
            f"driver part p50 {us(b['driver_p50_us'])}", "")
    k = "FinalizeAfterFailedEnumeration"
    if k in runs:
        p50, mx = get(k, "failed_enum_finalize_p50_us"), get(k, "failed_enum_finalize_max_us")
        e50 = get(k, "empty_finalize_p50_us")
        row("finalize right after a failed enumeration p50 / max", f"{us(p50)} / {us(mx)}",
            f"empty finalize p50 {us(e50)}", f"{p50 / e50:.2f}x")
    steady = get("MonitorPassSteady/readers:1000", "time_us")
    for add, label in ((1, "adds 100"), (0, "removes 100")):
        k = f"MonitorPassChange/add:{add}/base:1000"
        if k in runs:
            p50, p99 = get(k, "pass_p50_us"), get(k, "pass_p99_us")
            row(f"Monitor pass that {label} (1,000 stay) p50 / p99", f"{us(p50)} / {us(p99)}",
                f"steady 1,000 {us(steady)}", f"{p50 / steady:.2f}x" if steady else "")
    k = "FprintRoundTrip"
    if k in runs:
        g50, g99 = get(k, "grab_p50_us"), get(k, "grab_p99_us")
        row("libfprint through its helper, 256x360: image sent -> ABSGrab returns p50 / p99",
            f"{us(g50)} / {us(g99)}",
            f"grab set-up (ABSGrab called -> reader asks for a finger) p50 "
            f"{us(get(k, 'grab_setup_p50_us'))}", f"max {us(get(k, 'grab_max_us'))}")
        p50, p99 = get(k, "delivery_p50_us"), get(k, "delivery_p99_us")
        row("libfprint through its helper: image sent -> ImageCallback (driver) p50 / p99",
            f"{us(p50)} / {us(p99)}", f"ABSGrab alone p50 {us(g50)} (alternating groups)",
            f"{p50 / g50:.2f}x")
        row("  of which driver (ABSGrab returns -> ImageCallback) p50 / p99",
            f"{us(get(k, 'driver_p50_us'))} / {us(get(k, 'driver_p99_us'))}", "", "")
    k = "FprintCancel"
    if k in runs:
        p50, p99 = get(k, "cancel_p50_us"), get(k, "cancel_p99_us")
        f50 = get(k, "wake_floor_p50_us")
        row("libfprint through its helper: ABSCancelOperation -> ABSGrab returns p50 / p99",
            f"{us(p50)} / {us(p99)}", f"cond-var wake p50 {us(f50)}; the cancel call itself "
            f"returns in p50 {us(get(k, 'cancel_call_p50_us'))}", f"{p50 / f50:.1f}x wake")

    for capturing, label in ((0, "idle readers"), (1, "readers capturing, no finger")):
        k = f"IdleDriver/capturing:{capturing}"
        if k in runs:
            pct, ms, sec = get(k, "core_percent"), get(k, "cpu_ms"), get(k, "seconds")
            row(f"Idle driver, 8 {label}, {sec:.0f} s", f"{pct:.4f} % of a core",
                f"{ms:.2f} ms CPU in {sec:.0f} s, {get(k, 'passes'):.0f} passes", "")
    k = "MemoryPerAttachedReader"
    if k in runs:
        nb, hb, rb = (get(k, "new_bytes_per_reader"), get(k, "heap_bytes_per_reader"),
                      get(k, "record_bytes"))
        row("Memory per attached reader (1,000 registered)",
            f"{nb:.0f} B by operator new, {hb:.0f} B heap", f"records {rb:.0f} B "
            f"(SensorEntry {get(k, 'sensor_entry_bytes'):.0f} + sensor {get(k, 'sensor_bytes'):.0f})",
            f"{hb / rb:.2f}x")
    k = "MemoryPerCapturingReader"
    if k in runs:
        row("Memory per capturing reader (8 parked in a grab)",
            f"{get(k, 'new_bytes_per_reader'):.0f} B by operator new, "
            f"{get(k, 'heap_bytes_per_reader'):.0f} B heap",
            f"+ its thread: resident {get(k, 'resident_kib_per_reader'):.0f} KiB, "
            f"virtual {get(k, 'virtual_kib_per_reader'):.0f} KiB "
            f"(default stack {get(k, 'default_stack_kib'):.0f} KiB)", "")
    if others:
        out += ["", "#### Other figures", "",
                markdown(["Figure", "Measured", "Against (same run)", "Ratio"], others)]
    return "\n".join(out) + "\n"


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
        ("Delivery: finger placed -> ImageCallback (1 x 1)", [
            ("delivery_1_us", "1 capturing", {"color": "tab:blue", "linewidth": 2}),
            ("delivery_256_us", "256 capturing", {"color": "tab:cyan", "linewidth": 2}),
            ("delivery_split_library_us", "1, library part (finger -> ABSGrab returns)",
             {"color": "tab:blue", "linestyle": ":", "linewidth": 1.5}),
            ("delivery_1_wake_floor_us", "floor: cond-var wake (1 thread)",
             {"color": "black", "linestyle": "--", "linewidth": 1.5}),
            ("delivery_256_wake_floor_us", "floor: cond-var wake (256 in turn)",
             {"color": "gray", "linestyle": "--", "linewidth": 1.5}),
        ]),
        ("stopCapture / startCapture, one reader of n", [
            ("stop_1_us", "stopCapture, 1 capturing", {"color": "tab:red", "linewidth": 2}),
            ("stop_256_us", "stopCapture, 256 capturing",
             {"color": "tab:orange", "linewidth": 2}),
            ("wake_join_floor_1_us", "floor: wake + join (1)",
             {"color": "black", "linestyle": "--", "linewidth": 1.5}),
            ("wake_join_floor_256_us", "floor: wake + join (ring of 256)",
             {"color": "gray", "linestyle": "--", "linewidth": 1.5}),
            ("start_256_us", "startCapture, 256 capturing",
             {"color": "tab:green", "linewidth": 1.5}),
            ("create_floor_256_us", "floor: pthread_create",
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


def scale_plot(runs, out):
    """Each figure over the reader counts, its floor beside it, the rounds' spread as bars."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False

    def series(key, counter):
        xs, ys = [], []
        for n in COUNTS:
            bench = runs.get(key.format(n=n))
            if bench is not None and bench.get(counter) is not None:
                xs.append(n)
                ys.append(bench[counter])
        return xs, ys

    def ratio(ax, key, prefix, goal, label, color):
        xs, med = series(key, f"{prefix}_median")
        _, low = series(key, f"{prefix}_low")
        _, high = series(key, f"{prefix}_high")
        if xs:
            ax.errorbar(xs, med, yerr=[[m - lo for m, lo in zip(med, low)],
                                       [hi - m for m, hi in zip(med, high)]],
                        marker="o", capsize=3, color=color, label=label)
        ax.axhline(goal, color="tab:orange", linewidth=1, label=f"goal {goal}")

    fig, axes = plt.subplots(1, 4, figsize=(22, 5), dpi=100)
    ax = axes[0]
    ratio(ax, "StopCapture/readers:{n}", "stop_p50_vs_floor", 2,
          "stopCapture p50 ÷ wake + join", "tab:red")
    ratio(ax, "StopCapture/readers:{n}", "start_p50_vs_floor", 2,
          "startCapture p50 ÷ pthread_create", "tab:green")
    ax.set_title("stop / start ÷ floor (median round, spread)")
    ax.set_ylim(0, 3)
    ax = axes[1]
    for counter, label, style in (("delivery_p99_us", "delivery p99", {"color": "tab:blue"}),
                                  ("delivery_p50_us", "delivery p50",
                                   {"color": "tab:blue", "linestyle": ":"}),
                                  ("wake_floor_p99_us", "floor: cond-var wake p99",
                                   {"color": "black", "linestyle": "--"}),
                                  ("wake_floor_p50_us", "floor: cond-var wake p50",
                                   {"color": "gray", "linestyle": "--"})):
        xs, ys = series("Delivery/readers:{n}", counter)
        ax.plot(xs, ys, marker="o", label=label, **style)
    ax.axhline(100, color="tab:orange", linewidth=1, label="goal p99 < 100 µs")
    ax.set_title("delivery, 1 x 1 images (µs)")
    ax.set_yscale("log")
    ax = axes[2]
    for counter, label, style in (("finalize_p50_us", "finalize p50", {"color": "tab:purple"}),
                                  ("finalize_max_us", "finalize max",
                                   {"color": "tab:purple", "linestyle": ":"}),
                                  ("wake_join_all_floor_p50_us", "floor: n + 1 wakes + joins",
                                   {"color": "black", "linestyle": "--"})):
        xs, ys = series("Finalize/capturing:{n}", counter)
        ax.plot(xs, [y / 1000 for y in ys], marker="o", label=label, **style)
    ax.axhline(10, color="tab:orange", linewidth=1, label="goal at 256: < 10 ms")
    ax.set_title("finalize, every reader capturing (ms)")
    ax.set_yscale("log")
    ax = axes[3]
    ratio(ax, "ThroughputPlugin/readers:{n}/tiny_image:0", "round_ratio", 0.95,
          "plug-in ÷ bare loop", "tab:brown")
    ax.set_title("throughput ÷ bare grab loop (median round, spread)")
    ax.set_ylim(0.8, 1.2)
    for ax in axes:
        ax.set_xscale("log", base=2)
        ax.set_xticks(COUNTS, [str(n) for n in COUNTS])
        ax.set_xlabel("readers capturing")
        ax.grid(True, color="0.92")
        ax.legend(fontsize=8)
    fig.suptitle("Figures over reader counts against floors measured in the same run", fontsize=12)
    fig.tight_layout()
    fig.savefig(out)
    return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("results")
    parser.add_argument("samples")
    parser.add_argument("--also", nargs=2, action="append", default=[],
                        metavar=("RESULTS", "SAMPLES"))
    parser.add_argument("--baseline", help="an earlier run's results, for the not-worse goals")
    parser.add_argument("--table")
    parser.add_argument("--plot", help="the latency distributions (PNG)")
    parser.add_argument("--scale-plot", help="the figures over reader counts (PNG)")
    args = parser.parse_args()
    context, runs = load_benchmarks(args.results)
    for results, _ in args.also:
        runs.update(load_benchmarks(results)[1])
    baseline = load_benchmarks(args.baseline)[1] if args.baseline else None
    table = build_table(context, runs, baseline)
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
    if args.scale_plot and scale_plot(runs, args.scale_plot):
        print(f"plot: {args.scale_plot}")


if __name__ == "__main__":
    main()
