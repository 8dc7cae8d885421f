#!/usr/bin/env bash
# Runs a command with one recorded reader attached through umockdev, as libfprint's own suite
# replays it: replay.sh RECORDING_FOLDER COMMAND [ARGS...]. Only that recording's driver is probed,
# and GLib warnings are fatal in the command.
set -euo pipefail
recording=$1
shift
name=$(basename "$recording")
driver=${name%%-*}  # uru4000-msv2 is driver uru4000

devices=(-d "$recording/device")
for extra in "$recording"/device-*; do
  [ -e "$extra" ] && devices+=(-d "$extra")
done
traffic=()
if [ -f "$recording/capture.pcapng" ]; then
  # usbmon traffic belongs to the sysfs path on the description's first line ("P: /devices/...").
  sysfs=$(sed -n '1s/^P: //p' "$recording/device")
  traffic=(-p "/sys$sysfs=$recording/capture.pcapng")
elif [ -f "$recording/capture.ioctl" ]; then
  # ioctl traffic names its node on its first line ("@DEV /dev/bus/usb/BBB/DDD", or "... (SPI)").
  node=$(sed -n '1s/^@DEV \([^ ]*\).*/\1/p' "$recording/capture.ioctl")
  traffic=(-i "$node=$recording/capture.ioctl")
fi

# libfprint 1.94.7 renamed the whitelist; both names, so either version probes only this driver.
export FP_DEVICE_EMULATION=1 FP_DRIVERS_WHITELIST=$driver FP_DRIVERS_ALLOWLIST=$driver
export NO_AT_BRIDGE=1
# The command (the host) runs under fatal warnings unless G_DEBUG says otherwise (set but empty:
# none). umockdev-run itself does not: it warns of its own emulation's limits (a second process,
# such as the library's next helper, reaching a device's ioctl socket), which is not the host's
# fault under test.
host_debug=${G_DEBUG-fatal-warnings}
unset G_DEBUG
# What libfprint and a device given up on leave allocated (sanitizer builds only read these). The
# suppressions name frames inside GLib, which the fast unwinder cannot walk.
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$(dirname "$0")/lsan.supp"
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}fast_unwind_on_malloc=0"
exec umockdev-run "${devices[@]}" ${traffic[@]+"${traffic[@]}"} -- env G_DEBUG="$host_debug" "$@"
