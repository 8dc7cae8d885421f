#!/usr/bin/python3
"""Judges the synthetic fingers with a matcher nobody here wrote: libfprint's NBIS minutiae
detection and bozorth3 matching, through its virtual image reader.

Each job (resolution, quality, seed) runs in a worker process of its own, with its own reader
socket: the worker renders the job's fingers with fp_render, enrolls every finger with its first
five impressions, then offers each further impression to an identify against a gallery of every
finger's print, its own last: the scores libfprint logs for the other fingers are impostor
attempts, the last one the genuine attempt. Per image it also counts the minutiae libfprint finds
(in the print it made of that image: the enrolled print holds one sample per enrolment image, an
identify gives back the print of its probe), the grey histogram and the ridge period. The parent
gathers the figures, prints the table and, with --check, fails unless every goal holds.
"""

import argparse
import atexit
import json
import math
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import queue
import zlib

THRESHOLD = 40  # bozorth3's, as libfprint uses it
ENROLL = 5

# (dpi, width, height): the same 13 x 18 mm window at both resolutions.
FORMATS = {500: (256, 360), 1000: (512, 720)}

GOALS = {
    "genuine_rate_mixed": 0.95,
    "minutiae_median": (25, 55),
    "band_share_max": 0.45,
    "entropy_min": 6.5,
    "period_mm": (0.40, 0.55),
    "impostor_attempts_min": 500,
}


def jobs_for(args):
    jobs = []
    for dpi in (500, 1000):
        for seed in args.seeds:
            jobs.append({"dpi": dpi, "quality": "mixed", "seed": seed})
    # The same fingers in worse and better skin, for comparison.
    for seed in args.seeds:
        jobs.append({"dpi": 500, "quality": "poor", "seed": seed})
    jobs.append({"dpi": 500, "quality": "good", "seed": args.seeds[0]})
    if args.only:
        wanted = {tuple(o.split(":")) for o in args.only}
        jobs = [j for j in jobs if (str(j["dpi"]), j["quality"]) in wanted]
    for job in jobs:
        job["fingers"] = args.fingers
        job["impressions"] = args.impressions
    return jobs


# ---------------------------------------------------------------- image figures (numpy)

def read_pgm(path):
    with open(path, "rb") as f:
        data = f.read()
    parts = data.split(b"\n", 3)
    w, h = map(int, parts[1].split())
    return w, h, parts[3][: w * h]


def histogram_figures(np, img):
    hist = np.bincount(img.ravel(), minlength=256).astype(float)
    p = hist / hist.sum()
    nz = p[p > 0]
    entropy = float(-(nz * np.log2(nz)).sum())
    bands = np.sort(p.reshape(16, 16).sum(axis=1))[::-1]
    return float(bands[0] + bands[1]), entropy


def ridge_period_mm(np, img, dpi):
    """Median over blocks of about 3.3 mm that hold ridges of the dominant period in each block's
    power spectrum, in millimetres."""
    ppmm = dpi / 25.4
    side = 1 << int(round(math.log2(3.3 * ppmm)))
    h, w = img.shape
    hann = np.outer(np.hanning(side), np.hanning(side))
    fy = np.fft.fftfreq(side)[:, None]
    fx = np.fft.fftfreq(side)[None, :]
    radius = np.hypot(fx, fy)
    # Periods from 0.25 to 1.0 mm are what a finger can show.
    band = (radius >= 1.0 / (1.0 * ppmm)) & (radius <= 1.0 / (0.25 * ppmm))
    periods = []
    for y in range(0, h - side + 1, side // 2):
        for x in range(0, w - side + 1, side // 2):
            block = img[y:y + side, x:x + side].astype(float)
            if block.std() < 20:  # background or no contact
                continue
            power = np.abs(np.fft.fft2((block - block.mean()) * hann)) ** 2
            inband = power * band
            if inband.sum() < 0.5 * power.sum():
                continue
            # Power-weighted mean frequency near the peak ring.
            peak = radius[np.unravel_index(np.argmax(inband), inband.shape)]
            ring = band & (np.abs(radius - peak) <= 1.5 / side)
            f = (power * radius * ring).sum() / (power * ring).sum()
            periods.append(1.0 / f / ppmm)
    return float(np.median(periods)) if periods else float("nan")


# ---------------------------------------------------------------- worker (libfprint)

# libfprint 1.94's serialized print: "FP3", then this GVariant; its last member holds, for an
# NBIS print, one (x, y, theta) triple of arrays per sample.
PRINT_TYPE = "(issbymsmsia{sv}v)"
NBIS_SAMPLES_TYPE = "(a(aiaiai))"
# bozorth3 keeps at most this many minutiae of an image in a print.
MAX_PRINT_MINUTIAE = 200


def print_minutiae(GLib, fp_print):
    """The minutiae count of each sample of a print libfprint made from images."""
    raw = bytes(fp_print.serialize())
    if raw[:3] != b"FP3":
        raise RuntimeError("a print serialized as %r..., not libfprint 1.94's FP3" % raw[:3])
    data = GLib.Variant.new_from_bytes(GLib.VariantType.new(PRINT_TYPE),
                                       GLib.Bytes.new(raw[3:]), False)
    samples = data.get_child_value(data.n_children() - 1).get_variant()
    if samples is None or samples.get_type_string() != NBIS_SAMPLES_TYPE:
        raise RuntimeError("a print holds no NBIS samples")
    counts = [len(x) for x, _, _ in samples.unpack()[0]]
    if any(c >= MAX_PRINT_MINUTIAE for c in counts):
        raise RuntimeError("an image has %d minutiae or more: its count is cut in the print" %
                           MAX_PRINT_MINUTIAE)
    return counts

def worker(job, render, workdir):
    """Runs one job; prints its figures as one JSON line on stdout."""
    import numpy as np

    dpi = job["dpi"]
    w, h = FORMATS[dpi]
    fingers, impressions = job["fingers"], job["impressions"]
    imgdir = os.path.join(workdir, "img")
    os.makedirs(imgdir, exist_ok=True)
    subprocess.run([render, imgdir, "--seed", str(job["seed"]), "--fingers", "0", str(fingers),
                    "--impressions", str(impressions), "--format", str(w), str(h), str(dpi),
                    "--quality", job["quality"]], check=True, timeout=600,
                   stdout=subprocess.DEVNULL)
    images = {}
    per_image = []
    for f in range(fingers):
        for n in range(impressions):
            iw, ih, pixels = read_pgm(os.path.join(imgdir, "f%d_i%d.pgm" % (f, n)))
            images[(f, n)] = (iw, ih, pixels)
            arr = np.frombuffer(pixels, dtype=np.uint8).reshape(ih, iw)
            share, entropy = histogram_figures(np, arr)
            per_image.append({"finger": f, "n": n, "band_share": share, "entropy": entropy,
                              "period_mm": ridge_period_mm(np, arr, dpi)})

    # GLib writes debug messages to stdout, the rest to stderr: both into a file of ours, read
    # after each request completes (the minutiae thread logs before the request it serves
    # completes). The figures go out on the original stdout.
    log_path = os.path.join(workdir, "libfprint.log")
    log_fd = os.open(log_path, os.O_CREAT | os.O_TRUNC | os.O_WRONLY, 0o600)
    report = os.fdopen(os.dup(1), "w")
    sys.stdout.flush()
    os.dup2(log_fd, 1)
    os.dup2(log_fd, 2)
    log = open(log_path, "r")
    # AF_UNIX paths hold at most 108 bytes: the socket goes in a short private folder of its own
    # (mode 0700), never under the build tree, however deep the checkout is.
    sock_dir = tempfile.mkdtemp(prefix="bxfpq-", dir="/tmp")
    atexit.register(shutil.rmtree, sock_dir, True)
    sock_path = os.path.join(sock_dir, "reader.sock")
    os.environ["FP_VIRTUAL_IMAGE"] = sock_path
    os.environ["G_MESSAGES_DEBUG"] = "all"
    import gi
    gi.require_version("FPrint", "2.0")
    from gi.repository import FPrint, GLib

    ctx = FPrint.Context()
    devices = [d for d in ctx.get_devices() if d.get_driver() == "virtual_image"]
    if not devices:
        raise RuntimeError("libfprint offers no virtual_image reader")
    dev = devices[0]
    dev.open_sync()
    if dev.get_nr_enroll_stages() != ENROLL:
        raise RuntimeError("enrolment takes %d images" % dev.get_nr_enroll_stages())
    conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    conn.connect(sock_path)

    # A thread writes to the socket: a large image does not fit the socket's buffer, and the
    # driver reads it on the main loop that the signal handler below runs on.
    outbox = queue.Queue()

    def sender():
        while True:
            item = outbox.get()
            if item is None:
                return
            iw, ih, pixels = item
            conn.sendall(struct.pack("<ii", iw, ih) + pixels)

    threading.Thread(target=sender, daemon=True).start()
    pending = []
    needed = FPrint.FingerStatusFlags.NEEDED
    last = [FPrint.FingerStatusFlags.NONE]

    # The driver drops an image that arrives outside its capture state: send one each time the
    # reader starts needing a finger.
    def on_status(device, _pspec):
        status = device.get_finger_status()
        if (status & needed) and not (last[0] & needed):
            if pending:
                outbox.put(pending.pop(0))
        last[0] = status

    dev.connect("notify::finger-status", on_status)

    def scores():
        return [int(s) for s in re.findall(r"score (\d+)/%d" % THRESHOLD, log.read())]

    ctxloop = GLib.MainContext.default()

    # libfprint's thermal model disables a reader kept busy for minutes, which a slow machine
    # reaches: then the call is made again, with the same images, once the reader has cooled.
    def cooled(call, inputs):
        while True:
            pending[:] = list(inputs)
            try:
                return call()
            except GLib.Error as e:
                if not e.matches(FPrint.DeviceError.quark(), FPrint.DeviceError.TOO_HOT):
                    raise
            scores()  # whatever the failed call logged is not a result
            deadline = time.monotonic() + 1200
            while dev.get_temperature() == FPrint.Temperature.HOT:
                if time.monotonic() > deadline:
                    raise RuntimeError("the reader did not cool down in 20 minutes")
                while ctxloop.iteration(False):
                    pass
                time.sleep(0.5)

    # Minutiae per image, by libfprint's own detection: the enrolled print holds one sample per
    # enrolment image, an identify gives back the print of its probe.
    minutiae = {}
    prints = []
    for f in range(fingers):
        prints.append(cooled(lambda: dev.enroll_sync(FPrint.Print.new(dev), None, None, None),
                             [images[(f, n)] for n in range(ENROLL)]))
        counts = print_minutiae(GLib, prints[-1])
        if len(counts) != ENROLL:
            raise RuntimeError("finger %d enrolled %d samples, not %d" % (f, len(counts), ENROLL))
        for n, count in enumerate(counts):
            minutiae[(f, n)] = count
    scores()

    genuine, impostor = [], []
    for f in range(fingers):
        gallery = [prints[g] for g in range(fingers) if g != f] + [prints[f]]
        owners = [g for g in range(fingers) if g != f] + [f]
        for n in range(ENROLL, impressions):
            _, probe = cooled(lambda: dev.identify_sync(gallery, None, None, None),
                              [images[(f, n)]])
            minutiae[(f, n)], = print_minutiae(GLib, probe)
            # Each print is tried sample by sample until one reaches the threshold.
            seen, t, count, best = scores(), 0, 0, 0
            result = {}
            for s in seen:
                best = max(best, s)
                count += 1
                if s >= THRESHOLD or count == ENROLL:
                    result[owners[t]] = best
                    if s >= THRESHOLD:
                        break
                    t, count, best = t + 1, 0, 0
            for g, s in result.items():
                if g != f:
                    impostor.append({"print": g, "probe": [f, n], "score": s})
            if f in result:
                genuine.append({"finger": f, "n": n, "score": result[f]})
            else:
                # An impostor matched first; the genuine attempt on its own.
                cooled(lambda: dev.verify_sync(prints[f], None, None, None), [images[(f, n)]])
                genuine.append({"finger": f, "n": n, "score": max(scores() + [0])})
    outbox.put(None)
    dev.close_sync()
    for item in per_image:
        item["minutiae"] = minutiae[(item["finger"], item["n"])]
    out = dict(job)
    out.update({"images": per_image, "genuine": genuine, "impostor": impostor})
    report.write(json.dumps(out) + "\n")
    report.flush()


# ---------------------------------------------------------------- parent

def median(v):
    v = sorted(v)
    if not v:
        return float("nan")
    k = len(v) // 2
    return v[k] if len(v) % 2 else 0.5 * (v[k - 1] + v[k])


def percentile(v, p):
    v = sorted(v)
    return v[min(len(v) - 1, int(p * (len(v) - 1) + 0.5))] if v else float("nan")


def summarise(results):
    rows = {}
    for r in results:
        key = (r["dpi"], r["quality"])
        row = rows.setdefault(key, {"seeds": [], "fingers": 0, "images": [], "genuine": [],
                                    "impostor": []})
        row["seeds"].append(r["seed"])
        row["fingers"] += r["fingers"]
        row["images"] += r["images"]
        row["genuine"] += r["genuine"]
        row["impostor"] += r["impostor"]
    table = []
    for (dpi, quality), row in sorted(rows.items(), key=lambda kv: (kv[0][0], kv[0][1])):
        g = [a["score"] for a in row["genuine"]]
        i = [a["score"] for a in row["impostor"]]
        m = [a["minutiae"] for a in row["images"]]
        table.append({
            "dpi": dpi, "quality": quality, "seeds": row["seeds"], "fingers": row["fingers"],
            "images": len(row["images"]),
            "genuine_attempts": len(g), "genuine_accepted": sum(s >= THRESHOLD for s in g),
            "genuine_min": min(g) if g else None, "genuine_p10": percentile(g, 0.10),
            "genuine_median": median(g),
            "impostor_attempts": len(i), "false_matches": sum(s >= THRESHOLD for s in i),
            "impostor_max": max(i) if i else None,
            "minutiae_median": median(m), "minutiae_min": min(m), "minutiae_max": max(m),
            "band_share_max": max(a["band_share"] for a in row["images"]),
            "band_share_median": median([a["band_share"] for a in row["images"]]),
            "entropy_min": min(a["entropy"] for a in row["images"]),
            "entropy_median": median([a["entropy"] for a in row["images"]]),
            "period_median": median([a["period_mm"] for a in row["images"]]),
            "period_min": min(a["period_mm"] for a in row["images"]),
            "period_max": max(a["period_mm"] for a in row["images"]),
        })
    return table


def print_table(table, to):
    to.write("| dpi | quality | fingers x impressions | genuine accepted | genuine score min / p10 / "
             "median (threshold 40) | impostor attempts, false matches (max score) | minutiae "
             "median (range) | two fullest of 16 bands, max | entropy bits, min | ridge period "
             "mm, median (range) |\n")
    to.write("|" + " --- |" * 10 + "\n")
    for t in table:
        to.write("| %d | %s | %d x %d | %d/%d (%.1f %%) | %s / %s / %s | %d, %d (%s) | %s (%d-%d) | "
                 "%.2f | %.2f | %.3f (%.3f-%.3f) |\n" % (
                     t["dpi"], t["quality"], t["fingers"], t["images"] // max(1, t["fingers"]),
                     t["genuine_accepted"], t["genuine_attempts"],
                     100.0 * t["genuine_accepted"] / max(1, t["genuine_attempts"]),
                     t["genuine_min"], t["genuine_p10"], t["genuine_median"],
                     t["impostor_attempts"], t["false_matches"], t["impostor_max"],
                     t["minutiae_median"], t["minutiae_min"], t["minutiae_max"],
                     t["band_share_max"], t["entropy_min"], t["period_median"], t["period_min"],
                     t["period_max"]))


def check(table):
    failures = []
    by = {(t["dpi"], t["quality"]): t for t in table}
    for t in table:
        name = "%d dpi %s" % (t["dpi"], t["quality"])
        if t["impostor_attempts"] < GOALS["impostor_attempts_min"]:
            failures.append("%s: only %d impostor attempts" % (name, t["impostor_attempts"]))
        if t["false_matches"]:
            failures.append("%s: %d false matches" % (name, t["false_matches"]))
        # Poor skin and contact are meant to look worse; the grey goals hold for the others.
        if t["quality"] != "poor" and t["band_share_max"] > GOALS["band_share_max"]:
            failures.append("%s: two fullest bands hold %.2f" % (name, t["band_share_max"]))
        if t["quality"] != "poor" and t["entropy_min"] < GOALS["entropy_min"]:
            failures.append("%s: entropy %.2f bits" % (name, t["entropy_min"]))
        lo, hi = GOALS["period_mm"]
        if not lo <= t["period_median"] <= hi:
            failures.append("%s: ridge period %.3f mm" % (name, t["period_median"]))
        if t["quality"] == "mixed":
            rate = t["genuine_accepted"] / max(1, t["genuine_attempts"])
            if rate < GOALS["genuine_rate_mixed"]:
                failures.append("%s: genuine rate %.3f" % (name, rate))
            if t["fingers"] < 16 or t["images"] < 12 * t["fingers"] or len(t["seeds"]) < 2:
                failures.append("%s: too few fingers, impressions or seeds" % name)
            if t["dpi"] == 500:
                lo, hi = GOALS["minutiae_median"]
                if not lo <= t["minutiae_median"] <= hi:
                    failures.append("%s: minutiae median %s" % (name, t["minutiae_median"]))
    mixed, poor = by.get((500, "mixed")), by.get((500, "poor"))
    if mixed and poor:
        rate = lambda t: t["genuine_accepted"] / max(1, t["genuine_attempts"])
        if not rate(poor) < rate(mixed) or not poor["genuine_median"] < mixed["genuine_median"]:
            failures.append("poor is not measurably worse than mixed")
        if rate(poor) < 0.5:
            failures.append("poor is broken: genuine rate %.3f" % rate(poor))
    return failures


def write_png(path, width, height, pixels):
    rows = b"".join(b"\0" + pixels[y * width:(y + 1) * width] for y in range(height))
    chunk = lambda kind, data: (struct.pack(">I", len(data)) + kind + data +
                                struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0,
                                                                  0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def contact_sheet(render, path, workdir, fingers=4, impressions=6, seed=1):
    """Impressions of a few fingers side by side: one row a finger, 256 x 360 at 500 dpi,
    quality mixed, halved."""
    subprocess.run([render, workdir, "--seed", str(seed), "--fingers", "0", str(fingers),
                    "--impressions", str(impressions)], check=True, timeout=300,
                   stdout=subprocess.DEVNULL)
    tw, th, gap = 128, 180, 4
    W, H = impressions * (tw + gap) - gap, fingers * (th + gap) - gap
    sheet = bytearray([255]) * (W * H)
    for f in range(fingers):
        for n in range(impressions):
            w, h, px = read_pgm(os.path.join(workdir, "f%d_i%d.pgm" % (f, n)))
            for y in range(th):
                for x in range(tw):
                    s = (px[2 * y * w + 2 * x] + px[2 * y * w + 2 * x + 1] +
                         px[(2 * y + 1) * w + 2 * x] + px[(2 * y + 1) * w + 2 * x + 1] + 2) // 4
                    sheet[(f * (th + gap) + y) * W + n * (tw + gap) + x] = s
    write_png(path, W, H, bytes(sheet))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--render", required=True, help="the fp_render tool")
    ap.add_argument("--out", required=True, help="folder for images, logs and results.json")
    ap.add_argument("--seeds", type=int, nargs="+", default=[1, 2])
    ap.add_argument("--fingers", type=int, default=16)
    ap.add_argument("--impressions", type=int, default=12)
    ap.add_argument("--workers", type=int, default=0, help="default: the CPUs this may use")
    ap.add_argument("--timeout", type=float, default=900, help="seconds before a worker hangs")
    ap.add_argument("--check", action="store_true", help="fail unless the goals hold")
    ap.add_argument("--sheet", help="also write a contact sheet PNG here")
    ap.add_argument("--only", nargs="+", metavar="DPI:QUALITY", help="only these jobs")
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.worker:
        job = json.loads(args.worker)
        worker(job, args.render, job["dir"])
        return 0

    os.makedirs(args.out, exist_ok=True)
    jobs = jobs_for(args)
    if args.only:
        # A row asked for that no job measures would pass its goals unmeasured.
        for row in args.only:
            if not any("%d:%s" % (j["dpi"], j["quality"]) == row for j in jobs):
                print("FAIL: no job measures %s (rows are DPI:QUALITY: 500 or 1000, and good, "
                      "mixed or poor)" % row)
                return 1
    for k, job in enumerate(jobs):
        job["dir"] = tempfile.mkdtemp(prefix="job%d-" % k, dir=args.out)
    workers = args.workers or max(1, len(os.sched_getaffinity(0)))
    results, errors = [], []
    running = []
    todo = list(jobs)
    # Largest jobs first, so the last to finish are short.
    todo.sort(key=lambda j: -j["dpi"])
    while todo or running:
        while todo and len(running) < workers:
            job = todo.pop(0)
            proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--render",
                                     args.render, "--out", args.out, "--worker", json.dumps(job)],
                                    stdout=subprocess.PIPE, text=True)
            running.append((job, proc))
        job, proc = running.pop(0)
        try:
            out, _ = proc.communicate(timeout=args.timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            errors.append("worker %s hung (see %s/libfprint.log)" % (job, job["dir"]))
            continue
        if proc.returncode != 0:
            errors.append("worker %s failed with %d (see %s/libfprint.log)" %
                          (job, proc.returncode, job["dir"]))
            continue
        results.append(json.loads(out.strip().splitlines()[-1]))

    table = summarise(results)
    with open(os.path.join(args.out, "results.json"), "w") as f:
        json.dump({"table": table, "jobs": results}, f, indent=1)
    print_table(table, sys.stdout)
    if args.sheet:
        sheet_dir = tempfile.mkdtemp(prefix="sheet-", dir=args.out)
        contact_sheet(args.render, args.sheet, sheet_dir)
    failures = errors + (check(table) if args.check else [])
    for f in failures:
        print("FAIL: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
