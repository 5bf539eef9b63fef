#!/usr/bin/env bash
# Every entry of every fault list still applies to the code (a list whose find text moved on would
# otherwise be skipped unseen).
set -euo pipefail
root=$1
cd "$root"
scripts/mutate --check tests/mutations/*.txt
