#!/usr/bin/env bash
# The README cannot rot: every scenario in a ```vxs block runs and holds,
# every `vxagnss-sim` line of a ```sh block that needs no running serve
# succeeds, and the two set-up commands exist. (The serve, gpsd, terminal
# and ctl lines are what serve_clients_test.sh does.)
#
# usage: readme_examples_test.sh PROGRAM README
set -uo pipefail
program=$1
readme=$2
root=$(dirname "$readme")
work=$(mktemp -d /tmp/vxa-readme-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0

awk -v dir="$work" '
  /^```vxs$/ { n++; file = sprintf("%s/example%02d.vxs", dir, n); inside = 1; next }
  /^```sh$/ { shell = 1; next }
  /^```$/ { inside = 0; shell = 0; next }
  inside { print > file }
  shell && /^vxagnss-sim / { print > (dir "/commands.txt") }
' "$readme"

count=0
for script in "$work"/example*.vxs; do
  [ -e "$script" ] || break
  count=$((count + 1))
  if ! "$program" run "$script" >"$script.out" 2>&1; then
    echo "FAIL: README scenario example $count:"; cat "$script"; echo "---"; cat "$script.out"
    failures=$((failures + 1))
  fi
done
[ $count -ge 5 ] || { echo "FAIL: only $count scenario examples found"; failures=$((failures + 1)); }

while read -r line; do
  words=($line)
  case "${words[1]}" in serve | ctl) continue ;; esac
  if ! (cd "$root" && "$program" "${words[@]:1}" >"$work/command.out" 2>&1); then
    echo "FAIL: README command: $line"; tail -20 "$work/command.out"
    failures=$((failures + 1))
  fi
done <"$work/commands.txt"

for setup in scripts/demo scripts/test-all; do
  grep -q "^    $setup\$" "$readme" || { echo "FAIL: the README does not give $setup"; failures=$((failures + 1)); }
  [ -x "$root/$setup" ] || { echo "FAIL: $setup is not executable"; failures=$((failures + 1)); }
done
[ $failures -eq 0 ] && echo "README: $count scenario examples and $(wc -l <"$work/commands.txt") commands ok"
exit $((failures > 0))
