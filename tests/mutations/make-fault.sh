#!/bin/bash
# Writes a fault patch for tests/mutations/faults/ from a file of the tree and a broken copy of it:
#   tests/mutations/make-fault.sh FILE BROKEN-COPY "fault" "tests regex" "targets" > faults/NAME.patch
# FILE is relative to the checkout's root; run it from there.
f=$1; m=$2
printf '# fault: %s\n# tests: %s\n# targets: %s\n' "$3" "$4" "$5"
git diff --no-index "$f" "$m" | sed -e "1s|.*|diff --git a/$f b/$f|" -e "s|^--- a/.*|--- a/$f|" -e "s|^+++ b/.*|+++ b/$f|" | grep -v '^index '
