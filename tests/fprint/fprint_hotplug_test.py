#!/usr/bin/python3
# Hot-plug of real readers on the libfprint path: replayed readers are added to and removed from a
# umockdev testbed while bxhost runs the plug-in over the libfprint reader library, and the
# plug-in's events are checked as bxhost prints them.
#
#   umockdev-wrapper /usr/bin/python3 fprint_hotplug_test.py CASE RECORDINGS BXHOST LIBBSAPI PLUGIN
#       [--sanitize=address] [--lsan-suppressions=FILE] [--uevent-shim=FILE] [--usb-pace-shim=FILE]
#
# The uevents are sent from this process, so it runs under umockdev's preload itself; bxhost
# inherits it. Every wait is on an event bxhost prints, each bounded far beyond what a slow
# machine needs: a bound met is a hang, reported as a failure.
#
# How a reader is plugged in here, and why not as umockdev_testbed_add_from_file does:
# a recording's `device` file lists the reader first and then its parents (hub, root hub,
# controller), and umockdev sends an "add" uevent for each device as it creates it, in file
# order. So the process under test hears of the reader before its hub and root hub exist in sysfs;
# libusb looks for the parent when the reader arrives, finds none, and keeps that answer (a later
# "add" for a device it knows is ignored). The reader then has no parent, and libfprint 1.94.5,
# which builds the reader's port path from its parents when it probes a device it has just found
# (fpi_device_configure_wakeup), sizes an empty string to length -1: the g_error "adding
# 18446744073709551615 to string would overflow" that ends the host. A kernel never announces a
# device before the hub it hangs from, so the devices are created here root first, each with its
# own "add", as a real bus reports them. The old way also announced the reader before its traffic
# was loaded (umockdev loads a usbmon recording only for a device that exists), so an open in
# between would have met a device that never answers. Here ioctl traffic is attached before the
# reader exists, and a usbmon reader is first created without its `busnum`: libusb cannot address
# it and drops that "add"; then its bus number and traffic come, and only then the "add" that
# announces it. `plug_as_add_from_file` keeps the old way for the host's survival case.
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import gi

gi.require_version('UMockdev', '1.0')
from gi.repository import UMockdev  # noqa: E402

# Far beyond a busy machine's need (times the build's slowdown, 3 under ASan): a wait that meets
# it is a hang, not slowness.
BOUND_S = 60 * int(os.environ.get('BX_TEST_SLOWDOWN', '1'))

# The reader that captures throughout replays an ioctl recording, which plays over and over (each
# grab gives the recorded image again). The one plugged in and out replays a usbmon recording:
# its one capture, then a grab that waits for ever, so it is capturing whenever it is pulled
# out. (umockdev 0.17 cannot serve two ioctl replays open at once: its ioctl tree asserts.)
CAPTURING = 'aes3500'
PLUGGED = 'upektc_img'
IMAGE_SIZE = {'aes3500': (256, 256), 'upektc_img': (144, 384)}

# The kernel ends every text attribute with a newline; some recordings lost it on the numbers
# libusb reads (libusb warns "attribute speed doesn't end with newline?" and uses them anyway).
NUMERIC_ATTRIBUTES = ('speed', 'busnum', 'devnum', 'bConfigurationValue')


class Failure(Exception):
    pass


class EmulationRace(Failure):
    """The emulation failed the test's own reader, not the host: the run is made once more."""


def device_blocks(recording):
    """The recording's device descriptions, reader first, each as umockdev-record wrote it."""
    with open(os.path.join(recording, 'device')) as description:
        text = description.read()
    return [block.strip('\n') + '\n' for block in text.split('\n\n') if block.strip()]


def sysfs_path(block):
    return '/sys' + block.splitlines()[0].split(' ', 1)[1].strip()


def with_newlines(block):
    """The block with the kernel's newline after each of the numbers libusb reads."""
    lines = []
    for line in block.splitlines():
        name = line[3:].split('=', 1)[0] if line.startswith('A: ') else ''
        if name in NUMERIC_ATTRIBUTES and not line.endswith('\\n'):
            line += '\\n'
        lines.append(line)
    return '\n'.join(lines) + '\n'


class Bench:
    """A testbed, bxhost running in it, and its events as they come."""

    def __init__(self, args, drivers):
        self.args = args
        self.testbed = UMockdev.Testbed.new()
        self.folder = tempfile.mkdtemp(prefix='bxhp-')
        self.events = []  # every event bxhost printed, in order
        self.lines = queue.Queue()
        self.drivers = drivers
        self.bxhost = None
        self.stderr_path = os.path.join(self.folder, 'bxhost.stderr')

    def plug(self, name):
        """Plugs a recorded reader in as a bus would: parents first, the reader announced once
        its traffic is there. Returns the reader's sysfs path."""
        recording = os.path.join(self.args.recordings, name)
        blocks = [with_newlines(block) for block in device_blocks(recording)]
        path = sysfs_path(blocks[0])
        for block in reversed(blocks[1:]):
            # Controllers and root hubs two recordings share are created once.
            if not os.path.exists(self.testbed.get_root_dir() + sysfs_path(block)):
                self.testbed.add_from_string(block)
        ioctl = os.path.join(recording, 'capture.ioctl')
        if os.path.exists(ioctl):
            with open(ioctl) as traffic:
                node = traffic.readline().split()[1]
            if not self.testbed.load_ioctl(node, ioctl):
                raise Failure('%s: umockdev cannot load %s' % (name, ioctl))
            self.testbed.add_from_string(blocks[0])
            return path
        reader = blocks[0].splitlines()
        busnum = [line for line in reader if line.startswith('A: busnum=')]
        if len(busnum) != 1:
            raise Failure('%s: its description has no single busnum' % name)
        self.testbed.add_from_string('\n'.join(line for line in reader if line not in busnum) +
                                     '\n')
        self.testbed.set_attribute(path, 'busnum',
                                   busnum[0].split('=', 1)[1].replace('\\n', '\n'))
        pcap = os.path.join(recording, 'capture.pcapng')
        if not self.testbed.load_pcap(path, pcap):
            raise Failure('%s: umockdev cannot load %s' % (name, pcap))
        self.testbed.uevent(path, 'add')
        return path

    def plug_as_add_from_file(self, name):
        """The emulation that ends an in-process host: reader before its parents (one "add" each,
        in file order), traffic loaded after the reader has been announced, one more "add"."""
        recording = os.path.join(self.args.recordings, name)
        self.testbed.add_from_file(os.path.join(recording, 'device'))
        path = sysfs_path(device_blocks(recording)[0])
        pcap = os.path.join(recording, 'capture.pcapng')
        if not self.testbed.load_pcap(path, pcap):
            raise Failure('%s: umockdev cannot load %s' % (name, pcap))
        self.testbed.uevent(path, 'add')
        return path

    def unplug(self, path, reader):
        """Pulls the reader out and waits for its event 20."""
        # As the kernel does: the "remove" goes out while the device is still in sysfs.
        self.testbed.uevent(path, 'remove')
        self.testbed.remove_device(path)  # and its ioctl handler: a new plug loads it afresh
        self.wait_for('event 20 of ' + reader,
                      lambda e: e.get('event') == 'unplugged' and e['reader'] == reader)

    def environment(self):
        """What every process under test runs with: this testbed, only these drivers."""
        env = dict(os.environ, UMOCKDEV_DIR=self.testbed.get_root_dir(), FP_DEVICE_EMULATION='1',
                   FP_DRIVERS_WHITELIST=':'.join(self.drivers),
                   FP_DRIVERS_ALLOWLIST=':'.join(self.drivers), NO_AT_BRIDGE='1',
                   G_DEBUG='fatal-warnings')
        # In front of umockdev's preload: every process, each of the library's helpers among
        # them, then hears every uevent (uevent_socket_shim.c says why umockdev alone does not),
        # and the replayed readers' transfers take as long as a bus makes them (usb_pace_shim.c).
        shims = [self.args.uevent_shim, self.args.usb_pace_shim]
        if any(shims):
            env['LD_PRELOAD'] = ':'.join(filter(None, shims + [env.get('LD_PRELOAD')]))
        if self.args.sanitize == 'address':
            extra = 'suppressions=' + self.args.lsan_suppressions
            env['LSAN_OPTIONS'] = ':'.join(filter(None, [env.get('LSAN_OPTIONS'), extra]))
            env['ASAN_OPTIONS'] = ':'.join(
                filter(None, [env.get('ASAN_OPTIONS'), 'fast_unwind_on_malloc=0']))
        return env

    def start(self, *command):
        env = self.environment()
        argv = [self.args.bxhost, '--reader-library', self.args.library, '--plugin',
                self.args.plugin] + list(command)
        self.stderr = open(self.stderr_path, 'w')
        self.bxhost = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=self.stderr,
                                       text=True, bufsize=1)
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.bxhost.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def wait_for(self, what, predicate):
        """The first event from now on that predicate accepts; bxhost's end or the bound fail."""
        deadline = time.monotonic() + BOUND_S
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise Failure('no %s within %d s' % (what, BOUND_S))
            if line is None:
                raise Failure('bxhost ended (%s) before %s' % (self.bxhost.wait(), what))
            try:
                event = json.loads(line)
            except ValueError:
                raise Failure('bxhost printed a line that is not JSON: %r' % line)
            self.events.append(event)
            if predicate(event):
                return event

    def plugged(self, known, since=None):
        """Event 21 of a reader not in known, among the events from index since on when given
        (the plug-in may report it before an event waited for first), else waited for; returns
        its id."""
        def new(e):
            return e.get('event') == 'plugged' and e['reader'] not in known
        seen = [e for e in self.events[since:] if new(e)] if since is not None else []
        event = seen[0] if seen else self.wait_for('event 21 of a new reader', new)
        if event.get('code') != 21:
            raise Failure('plug event with code %r' % event.get('code'))
        return event['reader']

    def image(self, reader, driver):
        width, height = IMAGE_SIZE[driver]
        event = self.wait_for('an image from %s (%s)' % (reader, driver),
                              lambda e: e.get('event') == 'image' and e['reader'] == reader)
        if (event['width'], event['height']) != (width, height):
            raise Failure('%s gave a %dx%d image, its recording %dx%d' %
                          (reader, event['width'], event['height'], width, height))

    def started(self, reader):
        """startCapture's result for the reader, reported earlier or from now on, must be 0."""
        def its(e):
            return e.get('event') == 'capture-started' and e['reader'] == reader
        seen = [e for e in self.events if its(e)]
        event = seen[0] if seen else self.wait_for('capture-started of ' + reader, its)
        if event['result'] != 0:
            raise Failure('startCapture(%s) gave %s' % (reader, event['resultName']))

    def stop(self):
        """Ctrl-C: bxhost stops the captures, finalizes and exits 130, within the bound."""
        self.bxhost.send_signal(signal.SIGINT)
        try:
            code = self.bxhost.wait(timeout=BOUND_S)
        except subprocess.TimeoutExpired:
            self.bxhost.kill()
            raise Failure('bxhost did not end within %d s of SIGINT' % BOUND_S)
        # What it printed while stopping belongs to the record too.
        while True:
            line = self.lines.get(timeout=BOUND_S)
            if line is None:
                break
            self.events.append(json.loads(line))
        if code != 130:
            raise Failure('bxhost ended with %d after SIGINT, not 130' % code)

    def newest_helper(self):
        """The helper bxhost's library started last (the children of all its threads)."""
        children = []
        task = '/proc/%d/task' % self.bxhost.pid
        for thread in os.listdir(task):
            try:
                with open(os.path.join(task, thread, 'children')) as listed:
                    children += [int(pid) for pid in listed.read().split()]
            except FileNotFoundError:
                pass  # a thread that ended meanwhile: its children went to another one
        if not children:
            raise Failure('bxhost has no helper process')

        def started(pid):  # field 22 of stat, counted after the parenthesised name
            with open('/proc/%d/stat' % pid) as stat:
                return int(stat.read().rsplit(')', 1)[1].split()[19])
        return max(children, key=started)

    def close(self):
        if self.bxhost is not None:
            if self.bxhost.poll() is None:
                self.bxhost.kill()
                self.bxhost.wait()
            self.stderr.close()
        shutil.rmtree(self.folder, ignore_errors=True)

    def report(self):
        print('events of bxhost:')
        for event in self.events:
            print('  ', json.dumps(event))
        if os.path.exists(self.stderr_path):
            with open(self.stderr_path) as stderr:
                print('stderr of bxhost:\n' + stderr.read())


def begin(bench, *command):
    """Plugs in the capturing reader, starts bxhost, waits for that reader's first image."""
    bench.plug(CAPTURING)
    bench.start(*command)
    first = bench.plugged(set())
    bench.image(first, CAPTURING)
    return first


def events_of(bench, reader, kind):
    return [e for e in bench.events if e.get('reader') == reader and e.get('event') == kind]


def expect_single_plug(bench, reader):
    for kind in ('plugged', 'unplugged'):
        count = len(events_of(bench, reader, kind))
        if count > 1:
            raise Failure('%s: %d events %s' % (reader, count, kind))


# A reader plugged in while another captures: 21 with a new id, its capture runs (the recorded
# image), and the first reader's capture goes on after it.
def added_while_another_captures(bench):
    first = begin(bench, 'watch', '--start', '--json')
    bench.started(first)
    bench.plug(PLUGGED)
    second = bench.plugged({first})
    bench.started(second)
    bench.image(second, PLUGGED)
    bench.image(first, CAPTURING)
    bench.stop()
    for reader in (first, second):
        expect_single_plug(bench, reader)
        if events_of(bench, reader, 'unplugged'):
            raise Failure('%s reported unplugged but stayed attached' % reader)


# A capturing reader pulled out: 20 for it, its capture ends and bxhost stops cleanly, the other
# reader captures again, and the removed one never comes back under its old id. (Plugging a usbmon
# replay in again after it was open is beyond umockdev 0.17: libusb then polls a descriptor that
# umockdev no longer serves. The idle case below plugs one in again.)
def removed_during_capture(bench):
    first = begin(bench, 'watch', '--start', '--json')
    path = bench.plug(PLUGGED)
    second = bench.plugged({first})
    bench.image(second, PLUGGED)
    bench.unplug(path, second)
    # The reader left attached captures on under its id. (Under umockdev, removing a device cuts
    # the ioctl stream of the process that has it open, and umockdev's preload then ends that
    # process: the removed reader's own helper, not the other reader's.)
    for _ in range(2):
        bench.image(first, CAPTURING)
    bench.stop()
    for reader in (first, second):
        expect_single_plug(bench, reader)
    if events_of(bench, first, 'unplugged'):
        raise Failure('%s reported unplugged but stayed attached' % first)
    unplugged = bench.events.index(events_of(bench, second, 'unplugged')[0])
    late = [e for e in bench.events[unplugged + 1:] if e.get('reader') == second and
            e.get('event') not in ('finger-down', 'image', 'finger-up')]
    if late:
        raise Failure('%s after its event 20: %s' % (second, late))


# What a helper per open reader is for: the helper serving one reader killed while the other
# captures. The other reader's capture goes on under its id with nothing but its images and
# finger events, and the killed helper's reader leaves (20) and comes back under a new id (21),
# served by a new helper.
def helper_killed_while_another_captures(bench):
    first = begin(bench, 'watch', '--start', '--json')
    bench.plug(PLUGGED)
    second = bench.plugged({first})
    bench.image(second, PLUGGED)
    # Opened last, waiting in its next grab (the recording holds one image): the second's.
    helper = bench.newest_helper()
    mark = len(bench.events)
    os.kill(helper, signal.SIGKILL)
    bench.wait_for('event 20 of ' + second,
                   lambda e: e.get('event') == 'unplugged' and e['reader'] == second)
    # In one monitor pass the new id's 21 comes before the old one's 20.
    bench.plugged({first, second}, since=mark)
    for _ in range(3):
        bench.image(first, CAPTURING)
    late = [e for e in bench.events[mark:] if e.get('reader') == first and
            e.get('event') not in ('finger-down', 'image', 'finger-up')]
    if late:
        raise Failure('%s, capturing when the other reader\'s helper died: %s' % (first, late))
    bench.stop()
    expect_single_plug(bench, first)


# A reader that is not capturing pulled out, while another captures: 21 then 20, nothing else for
# it, and the capturing one goes on; plugged in again, it is a new reader with a new id.
def removed_between_captures(bench):
    # capture -r takes images from the first reader only; a reader plugged in later stays idle.
    first = begin(bench, 'capture', '--reader', 'Upek1', '--count', '1000000', '--format',
                  'raw', '--out', os.path.join(bench.folder, 'images'), '--json')
    path = bench.plug(PLUGGED)
    second = bench.plugged({first})
    bench.image(first, CAPTURING)
    bench.unplug(path, second)
    bench.image(first, CAPTURING)
    bench.plug(PLUGGED)
    third = bench.plugged({first, second})
    bench.image(first, CAPTURING)
    bench.stop()
    idle = [e for e in bench.events if e.get('reader') == second and
            e.get('event') not in ('plugged', 'unplugged')]
    if idle:
        raise Failure('%s was not capturing, yet: %s' % (second, idle))
    for reader in (first, second, third):
        expect_single_plug(bench, reader)
    if events_of(bench, first, 'unplugged'):
        raise Failure('%s reported unplugged but stayed attached' % first)


# The emulation that makes libfprint 1.94.5 call g_error (see the top of this file): the host
# must survive it; the same reader, pulled out and plugged in the right way, is served; and the
# reader that was capturing captures again (under a new id after 20 and 21: its own helper's
# libfprint probes every added device too, and meets the same g_error). Readers are told apart by
# their images' sizes. Passes only because libfprint runs outside the host's process: in it, the
# host dies of SIGTRAP as soon as libfprint probes the reader, before any event for it.
def host_survives_faulty_emulation(bench):
    begin(bench, 'watch', '--start', '--json')
    path = bench.plug_as_add_from_file(PLUGGED)
    bench.testbed.uevent(path, 'remove')
    bench.testbed.remove_device(path)
    # uevents are taken in order: this reader's image shows the faulty one was handled.
    bench.plug(PLUGGED)
    # On a loaded machine umockdev may still hold the faulty device's ioctl socket at the same
    # node when the reader plugged the right way is opened, and that open fails (-13): the host
    # is fine, the emulation is not, and the run is made once more (exit 3, once_more.sh).
    event = bench.wait_for('an image of the reader plugged in after the fault',
                           lambda e: (e.get('event') == 'image' and
                                      (e['width'], e['height']) == IMAGE_SIZE[PLUGGED]) or
                           (e.get('event') == 'capture-started' and e.get('result') == -13))
    if event.get('event') == 'capture-started':
        raise EmulationRace('the reader plugged in after the fault could not be opened (-13)')
    bench.wait_for('an image of the capturing reader after the fault',
                   lambda e: e.get('event') == 'image' and
                   (e['width'], e['height']) == IMAGE_SIZE[CAPTURING])
    bench.stop()


# libfprint in several processes on one bus, as a process per open reader and one that only
# enumerates would use it: each holder opens its own reader, the enumerating process lists both
# readers (closed, in its own context) while they are open and capturing elsewhere, without
# opening either, and every capture goes through.
def readers_apart_in_processes(bench):
    bench.plug(CAPTURING)
    bench.plug(PLUGGED)
    env = bench.environment()
    me = [sys.executable, os.path.abspath(__file__)]
    # One at a time, so that each holder's open is seen before the next starts. (Their uevent
    # sockets no longer share a name: the environment brings uevent_socket_shim.c along.)
    holders = {}
    try:
        for driver, count in ((CAPTURING, '20'), (PLUGGED, '1')):
            holders[driver] = Holder(me + ['--hold', driver, count], env)
            holders[driver].expect('opened')

        def enumerate_all(when):
            listed = subprocess.run(me + ['--enumerate'], env=env, capture_output=True,
                                    text=True, timeout=BOUND_S)
            devices = sorted(line for line in listed.stdout.splitlines())
            wanted = sorted('%s closed' % driver for driver in holders)
            if listed.returncode != 0 or devices != wanted:
                raise Failure('enumeration %s gave %r (exit %d), not %r; stderr: %s' %
                              (when, devices, listed.returncode, wanted, listed.stderr))
        enumerate_all('while both readers are open elsewhere')
        for holder in holders.values():
            holder.send('go')
        holders[CAPTURING].expect('image %dx%d' % IMAGE_SIZE[CAPTURING])
        for _ in range(3):
            enumerate_all('while a reader captures elsewhere')
        for driver, holder in holders.items():
            holder.finish(IMAGE_SIZE[driver])
    finally:
        for holder in holders.values():
            holder.kill()


class Holder:
    """A process that holds one reader open through libfprint (`--hold`), line by line."""

    def __init__(self, argv, env):
        # stderr into a file, not a pipe nobody drains: libusb's messages would fill a pipe and
        # block the holder before it says anything.
        self.errors = tempfile.TemporaryFile(mode='w+')
        self.process = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=self.errors,
                                        text=True, bufsize=1)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.process.stdout:
            self.lines.put(line.strip())
        self.lines.put(None)

    def expect(self, wanted):
        try:
            line = self.lines.get(timeout=BOUND_S)
        except queue.Empty:
            raise Failure('%s: no "%s" within %d s; stderr: %s' %
                          (self.process.args[-2], wanted, BOUND_S, self.stderr()))
        self.seen.append(line)
        if line != wanted:
            raise Failure('%s: "%s", not "%s"; before: %s; stderr: %s' %
                          (self.process.args[-2], line, wanted, self.seen, self.stderr()))

    def send(self, line):
        self.process.stdin.write(line + '\n')
        self.process.stdin.flush()

    def finish(self, size):
        """The rest of its images, then its close and a clean exit."""
        while len([line for line in self.seen if line.startswith('image')]) < \
                int(self.process.args[-1]):
            self.expect('image %dx%d' % size)
        self.expect('closed')
        if self.process.wait(timeout=BOUND_S) != 0:
            raise Failure('%s ended with %d' % (self.process.args[-2], self.process.returncode))

    def stderr(self):
        self.errors.seek(0)
        return self.errors.read()[-4000:]

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


def hold(driver, count):
    """--hold: opens the reader of that driver, waits for a line, captures count images."""
    gi.require_version('FPrint', '2.0')
    from gi.repository import FPrint
    context = FPrint.Context()
    context.enumerate()
    device = [d for d in context.get_devices() if d.get_driver() == driver][0]
    device.open_sync(None)
    print('opened', flush=True)
    sys.stdin.readline()
    for _ in range(count):
        image = device.capture_sync(True, None)
        print('image %dx%d' % (image.get_width(), image.get_height()), flush=True)
    device.close_sync(None)
    print('closed', flush=True)


def list_readers():
    """--enumerate: every reader a fresh context finds, and whether it is open in it."""
    gi.require_version('FPrint', '2.0')
    from gi.repository import FPrint
    context = FPrint.Context()
    context.enumerate()
    for device in context.get_devices():
        print(device.get_driver(), 'open' if device.is_open() else 'closed', flush=True)


CASES = {
    'added-while-another-captures': (added_while_another_captures, [CAPTURING, PLUGGED]),
    'removed-during-capture': (removed_during_capture, [CAPTURING, PLUGGED]),
    'removed-between-captures': (removed_between_captures, [CAPTURING, PLUGGED]),
    'host-survives-faulty-emulation': (host_survives_faulty_emulation,
                                       [CAPTURING, PLUGGED]),
    'helper-killed-while-another-captures': (helper_killed_while_another_captures,
                                             [CAPTURING, PLUGGED]),
    'readers-apart-in-processes': (readers_apart_in_processes, [CAPTURING, PLUGGED]),
}


class Arguments:
    def __init__(self, argv):
        if len(argv) < 6 or argv[1] not in CASES:
            raise SystemExit('usage: fprint_hotplug_test.py {%s} RECORDINGS BXHOST LIBBSAPI '
                             'PLUGIN [--sanitize=KIND] [--lsan-suppressions=FILE] [--uevent-shim=FILE] '
                             '[--usb-pace-shim=FILE]'
                             % '|'.join(CASES))
        self.case, self.recordings, self.bxhost, self.library, self.plugin = argv[1:6]
        options = dict(option.split('=', 1) for option in argv[6:] if '=' in option)
        self.sanitize = options.get('--sanitize', '')
        self.lsan_suppressions = options.get('--lsan-suppressions', '')
        self.uevent_shim = options.get('--uevent-shim', '')
        self.usb_pace_shim = options.get('--usb-pace-shim', '')


def main():
    if sys.argv[1:2] == ['--hold']:
        return hold(sys.argv[2], int(sys.argv[3]))
    if sys.argv[1:2] == ['--enumerate']:
        return list_readers()
    args = Arguments(sys.argv)
    if 'UMOCKDEV_DIR' not in os.environ and 'umockdev' not in os.environ.get('LD_PRELOAD', ''):
        raise SystemExit('run under umockdev-wrapper: the uevents are sent from this process')
    case, drivers = CASES[args.case]
    bench = Bench(args, drivers)
    try:
        case(bench)
    except EmulationRace as race:
        bench.report()
        print('EMULATION RACE %s: %s' % (args.case, race))
        return 3
    except Failure as failure:
        bench.report()
        print('FAILED %s: %s' % (args.case, failure))
        return 1
    finally:
        bench.close()
    if os.environ.get("BXTEST_HOTPLUG_VERBOSE"):
        bench.report()
    print("passed %s: %d events" % (args.case, len(bench.events)))
    return 0


if __name__ == '__main__':
    sys.exit(main())
