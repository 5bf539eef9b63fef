#!/usr/bin/env bash
# The demo summary's cut (summarise in scripts/demo-run): every error and warning and the first 20
# other lines are shown; a cut says how many lines it left out and which file holds them, and
# notes that the log goes with the run unless it is kept.
set -euo pipefail
root=$1
eval "$(sed -n '/^summarise() {/,/^}/p' "$root/scripts/demo-run")"
lines() { for i in $(seq 1 25); do echo "info: [demo-chat] line $i"; done; echo "error: [demo-chat] late"; echo "warning: [demo-chat] odd"; }
keep_logs=1
out=$(lines | summarise 20 /logs/client-runtime.log)
expected=$(for i in $(seq 1 20); do echo "    info: [demo-chat] line $i"; done
           echo "    error: [demo-chat] late"; echo "    warning: [demo-chat] odd"
           echo "    ... 5 more lines: /logs/client-runtime.log")
[ "$out" = "$expected" ] || { echo "got:"; echo "$out"; exit 1; }
keep_logs=0
out=$(lines | summarise 20 /tmp/x.log)
[ "$(printf '%s\n' "$out" | tail -n 1)" = "    (the log is removed with the run: scripts/demo --logs DIR keeps it)" ] || { echo "$out"; exit 1; }
# Nothing cut, nothing said.
out=$(printf 'info: a\ninfo: b\n' | summarise 20 /tmp/x.log)
[ "$out" = $'    info: a\n    info: b' ] || { echo "$out"; exit 1; }
echo ok
