#!/usr/bin/env bash
# Sets up and builds, then scans the demo estate: a fake AWS endpoint on a free
# loopback port serves tests/fixtures/demo-estate.json, corvane scans it with
# the estate's demo keys, and the JSON envelope is printed. Nothing reaches AWS.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >&2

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

# Only the demo keys and the fake's address: no profile, no instance metadata.
# Exported in a subshell, so the keys never stand on a command line.
(
  unset AWS_PROFILE AWS_DEFAULT_PROFILE AWS_SESSION_TOKEN AWS_SECURITY_TOKEN \
    AWS_CONTAINER_CREDENTIALS_RELATIVE_URI AWS_CONTAINER_CREDENTIALS_FULL_URI
  export AWS_ACCESS_KEY_ID="$ACCESS_KEY" AWS_SECRET_ACCESS_KEY="$SECRET_KEY"
  export AWS_ENDPOINT_URL="http://127.0.0.1:$PORT" AWS_REGION=us-east-1 AWS_EC2_METADATA_DISABLED=true
  export AWS_CONFIG_FILE="$WORK/no-config" AWS_SHARED_CREDENTIALS_FILE="$WORK/no-credentials"
  "$CORVANE" scan --format json
)
echo
