#!/usr/bin/python3
"""bxhost view in a real browser: headless Chromium, driven over its DevTools protocol, opens the
page on three simulated readers (one unplugged after a while) and checks what a person sees: a
tile per reader, images that change at their true shape, the unplugged tile greyed, Stop
stopping the images, Save downloading a PNG with its resolution, and no script error. Every wait
is on page state, polled up to a generous bound; none decides a verdict by time.

usage: view_browser_test.py BXHOST SIMULATOR PLUGIN SCREENSHOT [COPY]
Exit 0 pass, 1 fail, 77 skipped (no Chromium or no python3-websocket)."""

import base64
import ctypes
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

try:
    import websocket  # python3-websocket
except ImportError:
    print("skipped: python3-websocket is not installed")
    sys.exit(77)

SLOWDOWN = max(1, int(os.environ.get("BX_TEST_SLOWDOWN", "1") or "1"))
BOUND = 90 * SLOWDOWN  # seconds: reaching it means a hang, not a slow machine

# Upek1 keeps capturing until Stop, Upek2 is unplugged after a while, Upek3 is the clock that
# shows time passing after the Stop.
SCENARIO = """seed 5
finger 250ms
jitter 0
reader usb:0001:0002:a
reader usb:0001:0003:b unplug 4s
reader usb:0001:0004:c image 300 400 500 1000
"""


PR_SET_PDEATHSIG = 1


def dies_with_this_test():
    """For Popen's preexec_fn: the child is killed when this script ends, however it ends (a
    watchdog's SIGKILL included), so that no bxhost or Chromium outlives a test killed midway."""
    parent = os.getppid()
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0) != 0 or os.getppid() != parent:
        os._exit(127)  # the parent is gone already, or the tie could not be made


def chromium_binary():
    for candidate in ("/usr/lib/chromium/chromium", shutil.which("chromium") or ""):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    return None


class Failure(Exception):
    pass


class DevTools:
    """One page's DevTools connection: commands in order, events kept."""

    def __init__(self, url):
        self.ws = websocket.create_connection(url, timeout=BOUND, suppress_origin=True)
        self.next_id = 0
        self.events = []

    def call(self, method, **params):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            message = json.loads(self.ws.recv())
            if message.get("id") == self.next_id:
                if "error" in message:
                    raise Failure(f"{method}: {message['error']}")
                return message.get("result", {})
            if "method" in message:
                self.events.append(message)

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True,
                           awaitPromise=True)
        if "exceptionDetails" in result:
            raise Failure(f"evaluating {expression!r}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def wait_for(self, what, expression):
        deadline = time.monotonic() + BOUND
        while True:
            value = self.evaluate(expression)
            if value:
                return value
            if time.monotonic() > deadline:
                raise Failure(f"gave up waiting for {what} ({expression})")
            time.sleep(0.05)  # how often to look, not a verdict

    def script_errors(self):
        errors = []
        for event in self.events:
            method, params = event["method"], event.get("params", {})
            if method == "Runtime.exceptionThrown":
                errors.append(params["exceptionDetails"])
            elif method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "assert"):
                errors.append(params.get("args"))
            elif method == "Log.entryAdded" and params["entry"].get("level") == "error":
                errors.append(params["entry"])
        return errors


def tile(id_, part=""):
    return f"document.querySelector('.tile[data-id=\"{id_}\"] {part}')"


def frame_of(id_):
    return f"Number({tile(id_, 'img')}?.dataset.frame || 0)"


def png_phys(data):
    """(x, y, unit) of a PNG's pHYs chunk, or None."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    at = 8
    while at + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        if kind == b"pHYs":
            return struct.unpack(">IIB", data[at + 8:at + 17])
        at += 12 + length
    return None


def run(bxhost, simulator, plugin, screenshot, copy):
    browser = chromium_binary()
    if browser is None:
        print("skipped: chromium is not installed")
        return 77
    work = tempfile.mkdtemp(prefix="bxhost-view-browser.")
    env = dict(os.environ, BXSIM_SCENARIO_TEXT=SCENARIO)
    view = subprocess.Popen([bxhost, "view", "--listen", "127.0.0.1:0", "--start",
                             "--reader-library", simulator, "--plugin", plugin],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True,
                            preexec_fn=dies_with_this_test)
    chrome = None
    try:
        url = view.stdout.readline().strip()
        if not url.startswith("http://127.0.0.1:") or "/?token=" not in url:
            raise Failure(f"bxhost printed {url!r} instead of its URL")
        chrome = subprocess.Popen(
            [browser, "--headless=new", "--no-sandbox", "--disable-gpu",
             "--disable-dev-shm-usage", "--no-first-run", "--no-default-browser-check",
             "--disable-extensions", "--disable-background-networking", "--hide-scrollbars",
             "--window-size=1200,1000", "--remote-debugging-port=0",
             f"--user-data-dir={work}/profile", "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True,
            preexec_fn=dies_with_this_test)
        port_file = os.path.join(work, "profile", "DevToolsActivePort")
        deadline = time.monotonic() + BOUND
        while not (os.path.exists(port_file) and open(port_file).read().count("\n") >= 1):
            if chrome.poll() is not None or time.monotonic() > deadline:
                raise Failure("Chromium did not open its DevTools port")
            time.sleep(0.05)
        devtools_port = int(open(port_file).read().split()[0])
        with urllib.request.urlopen(f"http://127.0.0.1:{devtools_port}/json/list",
                                    timeout=BOUND) as answer:
            pages = [t for t in json.load(answer) if t["type"] == "page"]
        page = DevTools(pages[0]["webSocketDebuggerUrl"])
        page.call("Runtime.enable")
        page.call("Log.enable")
        page.call("Page.enable")
        downloads = os.path.join(work, "downloads")
        os.makedirs(downloads)
        page.call("Browser.setDownloadBehavior", behavior="allow", downloadPath=downloads)
        page.call("Page.navigate", url=url)

        # A tile per reader, each showing images that change.
        page.wait_for("three tiles", "document.querySelectorAll('.tile').length === 3")
        # The token has been traded for a cookie the page's script cannot read, and has left the
        # address bar; without it bxhost answers nothing.
        if page.evaluate("window.location.search") != "":
            raise Failure("the token is still in the address bar")
        if page.evaluate("document.cookie") != "":
            raise Failure("the page's script can read the token's cookie")
        try:
            urllib.request.urlopen(url.split("?")[0] + "state", timeout=BOUND)
            raise Failure("/state answered a request without the token")
        except urllib.error.HTTPError as error:
            if error.code != 401:
                raise Failure(f"/state without the token gave {error.code}, not 401")
        first = {}
        for i in (1, 3):
            page.wait_for(f"an image on tile {i}", f"{frame_of(i)} >= 1")
            first[i] = page.evaluate(frame_of(i))
        for i in (1, 3):
            page.wait_for(f"a newer image on tile {i}", f"{frame_of(i)} > {first[i]}")
        # At its true shape: Upek3's pixels are half as tall as wide (500 x 1000 dpi), so its
        # 300 x 400 pixels show as 3:2.
        # Read while a frame is loaded: each new frame swaps the source, and until it has loaded
        # the element has no natural size.
        shape = page.wait_for("tile 3's image loaded",
                              f"(() => {{ const i = {tile(3, 'img')}; return i.complete &&"
                              " i.naturalWidth > 0 && i.clientHeight > 0 ? [i.naturalWidth,"
                              " i.naturalHeight, i.clientWidth, i.clientHeight] : null; })()")
        if shape[:2] != [300, 400] or abs(shape[2] / shape[3] - 300 / 200) > 0.03:
            raise Failure(f"tile 3's image is {shape}, not 300x400 pixels shown as 3:2")
        meta = page.evaluate(f"{tile(3, '.size')}.textContent")
        if "300 × 400 px" not in meta or "500 × 1000 dpi" not in meta:
            raise Failure(f"tile 3 shows {meta!r}")

        # The unplug greys its tile without a reload.
        page.wait_for("tile 2 unplugged",
                      f"{tile(2)}.classList.contains('unplugged') && "
                      f"{tile(2, '.state')}.textContent === 'unplugged'")
        if "grayscale" not in page.evaluate(f"getComputedStyle({tile(2)}).filter"):
            raise Failure("the unplugged tile is not greyed")
        if page.evaluate("performance.getEntriesByType('navigation').length") != 1:
            raise Failure("the page was reloaded")

        # Save downloads the image shown, a PNG with its resolution.
        page.evaluate(f"{tile(1, '.save')}.click()")
        deadline = time.monotonic() + BOUND
        while True:
            done = [f for f in os.listdir(downloads) if f.endswith(".png")]
            if done:
                break
            if time.monotonic() > deadline:
                raise Failure("Save downloaded nothing")
            time.sleep(0.05)
        with open(os.path.join(downloads, done[0]), "rb") as saved:
            phys = png_phys(saved.read())
        if not done[0].startswith("Upek1-") or phys != (19685, 19685, 1):
            raise Failure(f"Save gave {done[0]} with pHYs {phys}")

        shot = page.call("Page.captureScreenshot", format="png")["data"]
        os.makedirs(os.path.dirname(os.path.abspath(screenshot)), exist_ok=True)
        with open(screenshot, "wb") as out:
            out.write(base64.b64decode(shot))
        if copy:
            shutil.copyfile(screenshot, copy)

        # Stop stops the images: once Stop is answered, tile 1 is told of no new image while
        # Upek3 delivers three more.
        page.evaluate(f"{tile(1, '.stop')}.click()")
        page.wait_for("Stop's answer",
                      f"{tile(1)}.dataset.state === 'idle' && "
                      f"{tile(1, '.result')}.textContent.includes('CAP_OK')")
        stopped_at = page.evaluate(f"Number({tile(1)}.dataset.announced)")
        clock = page.evaluate(f"Number({tile(3)}.dataset.announced)")
        page.wait_for("three more images on tile 3",
                      f"Number({tile(3)}.dataset.announced) >= {clock + 3}")
        if page.evaluate(f"Number({tile(1)}.dataset.announced)") != stopped_at:
            raise Failure("tile 1 still gets images after Stop")
        if "capture-stopped CAP_OK" not in page.evaluate("document.getElementById('log').textContent"):
            raise Failure("the page's log does not show the stop")

        errors = page.script_errors()
        if errors:
            raise Failure(f"the page logged errors: {errors}")
        page.ws.close()
        print(f"pass: screenshot in {screenshot}")
        return 0
    except Failure as failure:
        print(f"FAIL: {failure}")
        return 1
    finally:
        if chrome is not None:
            os.killpg(chrome.pid, signal.SIGKILL)
            chrome.wait()
        view.send_signal(signal.SIGTERM)
        try:
            _, err = view.communicate(timeout=BOUND)
        except subprocess.TimeoutExpired:
            view.kill()
            _, err = view.communicate()
            print("FAIL: bxhost did not stop on SIGTERM")
        if view.returncode != 143:
            print(f"FAIL: bxhost exited {view.returncode}: {err}")
            sys.exit(1)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) not in (5, 6):
        print(__doc__)
        sys.exit(2)
    sys.exit(run(*sys.argv[1:5], sys.argv[5] if len(sys.argv) == 6 else None))
