#!/usr/bin/env bash
# Sets up and builds, then shows the product on the demo estate: a fake AWS
# endpoint on a free loopback port serves tests/fixtures/demo-estate.json and
# corvane scans it with the estate's demo keys. Nothing reaches AWS.
#
#   bash scripts/demo.sh [FOLDER]
#
# FOLDER (else CORVANE_DEMO_OUTPUT, else ./demo-output) receives the scan file
# (scan.json, the JSON envelope) and its four reports; those five files are
# replaced on each run, nothing else in the folder is touched. The console
# summary and the narrative are printed; the build's output goes to standard
# error. CORVANE_DEMO_SKIP_SETUP=1 skips scripts/setup.sh when the build in
# BUILD_DIR (default build/) already exists, as the end-to-end test runs it.
set -euo pipefail

if [ $# -gt 1 ] || [[ "${1:-}" == -* ]]; then
  echo "usage: bash scripts/demo.sh [FOLDER]" >&2
  exit 2
fi
CALLER_DIR="$PWD"
OUT="${1:-${CORVANE_DEMO_OUTPUT:-demo-output}}"
case "$OUT" in /*) ;; *) OUT="$CALLER_DIR/$OUT" ;; esac

cd "$(dirname "$0")/.."
[ "${CORVANE_DEMO_SKIP_SETUP:-}" = 1 ] || bash scripts/setup.sh >&2

BUILD_DIR="${BUILD_DIR:-build}"
ESTATE="tests/fixtures/demo-estate.json"
CORVANE="$BUILD_DIR/bin/corvane"
FAKEAWS="$BUILD_DIR/bin/fakeaws"
if [ ! -x "$FAKEAWS" ]; then
  FAKEAWS="$(find "$BUILD_DIR" -type f -name fakeaws -perm -u+x 2>/dev/null | head -n 1)"
fi
if [ ! -x "$CORVANE" ] || [ -z "$FAKEAWS" ] || [ ! -x "$FAKEAWS" ]; then
  echo "demo: corvane or fakeaws is not built in $BUILD_DIR" >&2
  exit 1
fi
case "$CORVANE" in /*) ;; *) CORVANE="$PWD/$CORVANE" ;; esac

# The demo account's static keys, as the estate declares them.
estate_value() { sed -n "s/.*\"$1\": *\"\([^\"]*\)\".*/\1/p" "$ESTATE" | head -n 1; }
ACCESS_KEY="$(estate_value access_key)"
SECRET_KEY="$(estate_value secret_key)"

WORK="$(mktemp -d)"
FAKE_PID=""
cleanup() {
  if [ -n "$FAKE_PID" ]; then
    kill "$FAKE_PID" 2>/dev/null || true
    wait "$FAKE_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

# Port 0: the fake picks a free port and prints it as its first line.
"$FAKEAWS" --estate "$ESTATE" --port 0 >"$WORK/port" 2>"$WORK/fakeaws.log" &
FAKE_PID=$!
PORT=""
for _ in $(seq 1 100); do
  PORT="$(head -n 1 "$WORK/port" 2>/dev/null || true)"
  [ -n "$PORT" ] && break
  if ! kill -0 "$FAKE_PID" 2>/dev/null; then break; fi
  sleep 0.1
done
if [ -z "$PORT" ]; then
  echo "demo: the fake AWS endpoint did not start:" >&2
  cat "$WORK/fakeaws.log" >&2
  exit 1
fi
echo "demo: fake AWS endpoint on 127.0.0.1:$PORT serving $ESTATE" >&2

mkdir -p "$OUT"
SCAN="$OUT/scan.json"

# Only the demo keys and the fake's address: no profile, no instance metadata.
# Exported in a subshell, so the keys never stand on a command line.
scan() (
  unset AWS_PROFILE AWS_DEFAULT_PROFILE AWS_SESSION_TOKEN AWS_SECURITY_TOKEN \
    AWS_CONTAINER_CREDENTIALS_RELATIVE_URI AWS_CONTAINER_CREDENTIALS_FULL_URI
  export AWS_ACCESS_KEY_ID="$ACCESS_KEY" AWS_SECRET_ACCESS_KEY="$SECRET_KEY"
  export AWS_ENDPOINT_URL="http://127.0.0.1:$PORT" AWS_REGION=us-east-1 AWS_EC2_METADATA_DISABLED=true
  export AWS_CONFIG_FILE="$WORK/no-config" AWS_SHARED_CREDENTIALS_FILE="$WORK/no-credentials"
  "$CORVANE" scan --output "$SCAN"
)
# On a terminal the progress is one live line; elsewhere corvane writes a
# line per rule run, which the demo leaves out (the console summary stays).
if [ -t 2 ]; then
  scan
else
  scan_status=0
  scan 2>"$WORK/scan.err" || scan_status=$?
  if [ "$scan_status" -ne 0 ]; then
    cat "$WORK/scan.err" >&2
    exit "$scan_status"
  fi
  grep -Ev '^  AWS-[A-Z0-9-]+ in [a-z0-9-]+$' "$WORK/scan.err" >&2 || true
fi

# The reports read only the scan file.
"$CORVANE" report "$SCAN" --format pdf --output "$OUT/executive-report.pdf"
"$CORVANE" report "$SCAN" --format onepager --output "$OUT/one-page-summary.pdf"
"$CORVANE" report "$SCAN" --format html --output "$OUT/report.html"
"$CORVANE" report "$SCAN" --format executive-html --output "$OUT/executive-report.html"

echo
"$CORVANE" narrative "$SCAN"
echo

# Paths as the caller can type them: relative to where the demo was started,
# quoted for the shell where they need it.
shown() {
  case "$1" in "$CALLER_DIR"/*) printf '%q' "${1#"$CALLER_DIR"/}" ;; *) printf '%q' "$1" ;; esac
}
echo "Files:      $(shown "$OUT")/ (scan.json, executive-report.pdf, one-page-summary.pdf, report.html, executive-report.html)"
echo "Dashboard:  $(shown "$CORVANE") dashboard $(shown "$SCAN")"
echo "Proposals:  $(shown "$CORVANE") remediate $(shown "$SCAN") --out $(shown "$OUT")/remediation"
