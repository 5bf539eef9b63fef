#!/usr/bin/env bash
# scripts/retried-tests on the output of a real ctest run with retries: a test that fails once and
# then passes is listed, one that passes or fails both times is not; a run without retries lists
# nothing.
set -euo pipefail
root=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat > "$work/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.16)
project(retries NONE)
enable_testing()
add_test(NAME Flaky.PassesOnItsRetry COMMAND bash -c "[ -e $work/ran ] || { touch $work/ran; echo first failure; exit 1; }")
add_test(NAME Steady.Passes COMMAND true)
add_test(NAME Broken.FailsTwice COMMAND false)
CMAKE
cmake -S "$work" -B "$work/build" >/dev/null
ctest --test-dir "$work/build" --output-on-failure -j 3 --repeat until-pass:2 > "$work/out.txt" 2>&1 || true
listed=$("$root/scripts/retried-tests" < "$work/out.txt")
expected=$'test: 1 passed only on a retry (their first failure is above):\n  Flaky.PassesOnItsRetry'
if [ "$listed" != "$expected" ]; then
  echo "listed:"; echo "$listed"; echo "ctest output:"; cat "$work/out.txt"; exit 1
fi
ctest --test-dir "$work/build" -R Steady --repeat until-pass:2 > "$work/out2.txt" 2>&1
[ -z "$("$root/scripts/retried-tests" < "$work/out2.txt")" ] || { echo "a run without retries lists tests"; exit 1; }
echo "ok"
