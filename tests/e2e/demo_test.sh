#!/usr/bin/env bash
# scripts/demo.sh against the built tree, without setup: it exits 0, prints
# under 80 lines, leaves the scan file and four reports that open in the
# folder it was given, and its closing lines are commands that work.
#   demo_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
SOURCE_DIR="${1:?source dir}"
BUILD_DIR="${2:?build dir}"

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
# A space in the folder's name: the printed commands must quote it.
OUT_NAME="demo output"
OUT="$WORK/$OUT_NAME"

fail() {
  echo "FAIL: $*"
  echo "--- standard output"; cat "$WORK/stdout"
  echo "--- standard error"; cat "$WORK/stderr"
  exit 1
}

# Run from another folder than the repository: the folder is the caller's.
status=0
(cd "$WORK" && env -u CORVANE_DEMO_OUTPUT CORVANE_DEMO_SKIP_SETUP=1 BUILD_DIR="$BUILD_DIR" NO_COLOR=1 \
  bash "$SOURCE_DIR/scripts/demo.sh" "$OUT_NAME") >"$WORK/stdout" 2>"$WORK/stderr" || status=$?
[ "$status" -eq 0 ] || fail "demo.sh exited $status"

lines="$(cat "$WORK/stdout" "$WORK/stderr" | wc -l)"
[ "$lines" -lt 80 ] || fail "demo.sh printed $lines lines"
grep -q '^Scan complete: [0-9]* finding(s), \$[0-9,.]*/mo\( ([^)]*)\)\{0,1\}, written to ' "$WORK/stderr" ||
  fail "no console summary line"
grep -q '"finding_id"' "$WORK/stdout" "$WORK/stderr" && fail "the JSON envelope was printed"

for file in scan.json executive-report.pdf one-page-summary.pdf report.html executive-report.html; do
  [ -s "$OUT/$file" ] || fail "$file is missing or empty"
done
if ! command -v pdfinfo >/dev/null 2>&1; then
  echo "pdfinfo is not installed (scripts/setup.sh --tests installs it)"
  exit 77
fi
pages() { pdfinfo "$1" 2>/dev/null | sed -n 's/^Pages: *//p'; }
[ "$(pages "$OUT/one-page-summary.pdf")" = 1 ] || fail "one-page-summary.pdf does not read as one page"
[ "$(pages "$OUT/executive-report.pdf")" -gt 1 ] 2>/dev/null || fail "executive-report.pdf does not read as a report"
if [ -x /usr/bin/chromium ]; then
  for page in report.html executive-report.html; do
    /usr/bin/chromium --headless --no-sandbox --disable-gpu --no-first-run \
      --user-data-dir="$WORK/profile-$page" --host-resolver-rules="MAP * ~NOTFOUND" \
      --dump-dom "file://$OUT/$page" >"$WORK/dom" 2>/dev/null </dev/null || fail "chromium could not load $page"
    grep -q '</html>' "$WORK/dom" || fail "chromium shows no document for $page"
  done
fi

# The last three lines: where the files are, then the two commands, which
# run as printed from where the demo was started.
tail -n 3 "$WORK/stdout" >"$WORK/last"
grep -q "^Files: .*demo\\\\ output/" "$WORK/last" || fail "no line naming the folder"
dashboard="$(sed -n 's/^Dashboard: *//p' "$WORK/last")"
remediate="$(sed -n 's/^Proposals: *//p' "$WORK/last")"
case "$dashboard" in *" dashboard demo\\ output/scan.json") ;; *) fail "dashboard command: $dashboard" ;; esac
(cd "$WORK" && eval "$remediate") >/dev/null 2>&1 || fail "the printed remediate command failed: $remediate"
ls "$OUT/remediation"/*.sh >/dev/null 2>&1 || fail "the remediate command wrote no proposal"
echo "demo: $lines lines, five files, commands that run"
