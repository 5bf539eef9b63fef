#!/usr/bin/env bash
# scripts/mutate on a list whose entries no longer fit the code: each such entry is STALE with its
# reason and the run goes on to the next one; --check lists only the stale ones, builds nothing.
# Runs a copy of the script in a tiny repository whose build and test scripts are stand-ins.
set -euo pipefail
root=$1
work=$(mktemp -d)
trap 'git -C "$work/repo" worktree prune 2>/dev/null || true; rm -rf "$work"' EXIT
repo=$work/repo
mkdir -p "$repo/scripts" "$repo/tests/mutations" "$repo/src"
cp "$root/scripts/mutate" "$repo/scripts/mutate"
printf 'vek_test(test_toy SOURCES toy.cpp)\n' > "$repo/tests/CMakeLists.txt"
printf '#!/bin/sh\nexit 0\n' > "$repo/scripts/build"
# The stand-in test fails when the fault is in: the file then says "broken".
cat > "$repo/scripts/test" <<'TEST'
#!/bin/sh
if grep -q broken src/toy.txt; then
  echo "The following tests FAILED:"; echo "	  1 - test_toy (Failed)"; exit 8
fi
echo "100% tests passed"
TEST
chmod +x "$repo/scripts/"*
printf 'line one\nrepeated\nrepeated\nlast line\n' > "$repo/src/toy.txt"
cat > "$repo/tests/mutations/toy.txt" <<'LIST'
# Toy faults.
== find text gone
file src/toy.txt
tests test_toy
--- find
no such line
--- replace
x
== good entry
file src/toy.txt
tests test_toy
--- find
last line
--- replace
broken
== find text twice
file src/toy.txt
tests test_toy
--- find
repeated
--- replace
x
== file gone
file src/missing.txt
tests test_toy
--- find
a
--- replace
b
== patch that does not apply
patch nowhere.patch
tests test_toy
LIST
printf -- '--- a/src/toy.txt\n+++ b/src/toy.txt\n@@ -1 +1 @@\n-not this line\n+x\n' > "$repo/tests/mutations/nowhere.patch"
git -C "$repo" init -q && git -C "$repo" add -A && git -C "$repo" -c user.email=t@t -c user.name=t commit -qm toy

fail() { echo "$1"; echo "output:"; cat "$work/out.txt"; exit 1; }

# --check: the four stale entries with their reasons, not the good one; exit 1.
set +e; (cd "$repo" && scripts/mutate --check tests/mutations/toy.txt) > "$work/out.txt" 2>&1; rc=$?; set -e
[ "$rc" = 1 ] || fail "--check with stale entries exits $rc"
grep -q "STALE.*find text gone.*occurs 0 times in src/toy.txt" "$work/out.txt" || fail "0 times not reported"
grep -q "STALE.*find text twice.*occurs 2 times in src/toy.txt" "$work/out.txt" || fail "2 times not reported"
grep -q "STALE.*file gone.*src/missing.txt is missing" "$work/out.txt" || fail "missing file not reported"
grep -q "STALE.*patch that does not apply.*does not apply" "$work/out.txt" || fail "bad patch not reported"
! grep -q "good entry" "$work/out.txt" || fail "--check reports an entry that applies"
[ "$(grep -c '^STALE' "$work/out.txt")" = 4 ] || fail "--check does not report exactly the 4 stale entries"
[ "$(git -C "$repo" worktree list | wc -l)" = 1 ] || fail "--check made a scratch tree"
grep -q "broken" "$repo/src/toy.txt" && fail "--check changed the file"

# --check on a list with only entries that apply: exit 0, nothing stale.
sed -n '/^== good entry/,/^broken/p' "$repo/tests/mutations/toy.txt" > "$repo/tests/mutations/good.txt"
(cd "$repo" && scripts/mutate --check tests/mutations/good.txt) > "$work/out.txt" 2>&1 || fail "--check fails a good list"
! grep -q STALE "$work/out.txt" || fail "--check reports a good entry stale"

# --list: the run goes past every stale entry, still runs the good one, and exits non-zero.
set +e; (cd "$repo" && TMPDIR=$work scripts/mutate --list tests/mutations/toy.txt) > "$work/out.txt" 2>&1; rc=$?; set -e
[ "$rc" = 1 ] || fail "--list with stale entries exits $rc"
grep -q "^STALE .*find text gone" "$work/out.txt" || fail "--list: first stale entry not reported"
grep -q "^CAUGHT .*good entry" "$work/out.txt" || fail "--list stopped before the good entry"
grep -q "^STALE .*patch that does not apply" "$work/out.txt" || fail "--list: last stale entry not reported"
# --list of the good entry alone: caught, exit 0.
(cd "$repo" && TMPDIR=$work scripts/mutate --list tests/mutations/good.txt) > "$work/out.txt" 2>&1 || fail "a caught list exits non-zero"
echo "ok"
