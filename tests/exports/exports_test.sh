#!/bin/bash
# Each shared library a host loads exports exactly what its version script names: every symbol
# in its dynamic table matches a name (or pattern) of the script's global list, and every plain
# name there is defined. Anything more would reach the host's own symbols, the C++ runtime's
# included.
#   exports_test.sh LIBRARY SCRIPT [LIBRARY SCRIPT]...
set -euo pipefail
failed=0
while [ $# -ge 2 ]; do
  library=$1 script=$2
  shift 2
  # The names between "global:" and "local:", one a line, without their semicolons.
  mapfile -t names < <(sed -e 's|/\*.*\*/||' "$script" | tr -d ' \t;' |
    sed -n '/^global:$/,/^local:$/p' | grep -v -e '^global:$' -e '^local:$' -e '^$')
  if [ ${#names[@]} -eq 0 ]; then
    echo "FAIL: $script names no global symbol" >&2
    failed=1
    continue
  fi
  mapfile -t exported < <(nm -D --defined-only "$library" | awk '{print $3}' | sed 's/@.*//' |
    sort -u)
  for symbol in "${exported[@]}"; do
    named=0
    for name in "${names[@]}"; do
      # shellcheck disable=SC2053  # the script's names are glob patterns
      [[ $symbol == $name ]] && named=1 && break
    done
    [ $named = 1 ] || { echo "FAIL: $library exports $symbol, which $script does not name" >&2; failed=1; }
  done
  for name in "${names[@]}"; do
    case $name in *'*'*) continue ;; esac
    printf '%s\n' "${exported[@]}" | grep -qxF "$name" ||
      { echo "FAIL: $library does not export $name, which $script names" >&2; failed=1; }
  done
done
exit $failed
