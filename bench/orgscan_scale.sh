#!/usr/bin/env bash
# All-rule organization scans of growing organizations against the fake AWS
# endpoint: every member account holds the demo estate's resources in each
# scanned region, the management account none, and every request waits
# LATENCY ms. Per size it prints the wall time of `corvane scan --org`, the
# requests the endpoint answered, the distinct ones among them (account,
# region, service, operation and parameters), the repeats (requests equal to
# an earlier one) and how many of those follow a failed one (retries), the
# requests per member account, the bound (distinct requests x latency /
# workers) and wall / bound, the scan's peak resident memory
# (/usr/bin/time -v), its findings (marked when the scan is partial) and the
# size of the scan file.
#
#   bench/orgscan_scale.sh <build dir> [workers, default 20] [latency ms, default 20] [sizes, default "5 50 200"]
#                          [regions, comma-separated, default us-east-1]
set -euo pipefail
BUILD=$(cd "${1:?build dir}" && pwd)
WORKERS=${2:-20}
LATENCY=${3:-20}
SIZES=${4:-5 50 200}
REGIONS=${5:-us-east-1}
SOURCE=$(cd "$(dirname "$0")/.." && pwd)
WORK=$(mktemp -d)
FAKE_PID=
cleanup() {
  if [ -n "$FAKE_PID" ]; then kill "$FAKE_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

# The estate of `members` member accounts, each a copy of the demo account's regions.
make_estate() {
  python3 - "$SOURCE/tests/fixtures/demo-estate.json" "$1" "$LATENCY" "$REGIONS" <<'EOF'
import json, sys
demo = json.load(open(sys.argv[1]))
members, latency = int(sys.argv[2]), int(sys.argv[3])
source = next(iter(demo["accounts"].values()))
resources = source["regions"]["us-east-1"]
regions = {region: resources for region in sys.argv[4].split(",")}
management = "300000000000"
accounts = {management: {"name": "management", "credentials": source["credentials"],
                         "role": {"name": "CorvaneReadOnly"}}}
for i in range(1, members + 1):
    accounts[str(300000000000 + i)] = {"name": "member-%d" % i, "role": {"name": "CorvaneReadOnly"},
                                       "regions": regions}
json.dump({"accounts": accounts, "organization": {"management_account": management},
           "faults": [{"kind": "latency", "latency_ms": latency}]}, sys.stdout)
EOF
}

# Requests, distinct requests, repeats, repeats of a failed request and
# requests per member account, from the endpoint's request log.
count_requests() {
  python3 - "$1" <<'EOF'
import json, sys
seen, failed = set(), set()
total = repeats = retries = 0
per_account = {}
for line in open(sys.argv[1]):
    r = json.loads(line)
    key = (r["account"], r["region"], r["service"], r["operation"],
           json.dumps(r["params"], sort_keys=True, separators=(",", ":")))
    total += 1
    per_account[r["account"]] = per_account.get(r["account"], 0) + 1
    if key in seen:
        repeats += 1
        retries += key in failed
    seen.add(key)
    if r["status"] >= 400:
        failed.add(key)
    else:
        failed.discard(key)
members = [n for account, n in per_account.items() if account != "300000000000"]
print(total, len(seen), repeats, retries, "%.1f" % (sum(members) / max(len(members), 1)))
EOF
}

echo "workers $WORKERS, $LATENCY ms a request, regions $REGIONS; $(uptime)"
printf '%8s %8s %9s %8s %8s %8s %10s %9s %7s %9s %12s %12s\n' members wall_s requests distinct repeats retries per_member \
  bound_s ratio peak_MiB findings scan_file_MB
for members in $SIZES; do
  make_estate "$members" >"$WORK/estate.json"
  rm -f "$WORK/requests.log"
  "$BUILD/bin/fakeaws" --estate "$WORK/estate.json" --request-log "$WORK/requests.log" >"$WORK/fake.out" 2>"$WORK/fake.err" &
  FAKE_PID=$!
  for _ in $(seq 100); do [ -s "$WORK/fake.out" ] && break; sleep 0.1; done
  port=$(head -n 1 "$WORK/fake.out")
  status=0
  env -i HOME="$WORK" PATH=/usr/bin:/bin NO_COLOR=1 AWS_EC2_METADATA_DISABLED=true \
    AWS_CONFIG_FILE="$WORK/no-config" AWS_SHARED_CREDENTIALS_FILE="$WORK/no-credentials" \
    AWS_ACCESS_KEY_ID=AKIADEMOESTATE000001 AWS_SECRET_ACCESS_KEY=demo-secret-for-the-local-fake-only \
    AWS_ENDPOINT_URL="http://127.0.0.1:$port" AWS_REGION=us-east-1 \
    /usr/bin/time -v -o "$WORK/time.txt" "$BUILD/bin/corvane" scan --org --quiet --region "$REGIONS" \
    --workers "$WORKERS" --output "$WORK/scan.json" 2>"$WORK/scan.err" || status=$?
  kill "$FAKE_PID"
  wait "$FAKE_PID" 2>/dev/null || true
  FAKE_PID=
  if [ "$status" -ne 0 ] && [ "$status" -ne 3 ]; then
    echo "scan of $members members failed ($status):" >&2
    cat "$WORK/scan.err" >&2
    exit 1
  fi
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i]; print s }' "$WORK/time.txt")
  rss=$(awk -F': ' '/Maximum resident set size/ { printf "%.0f", $2 / 1024 }' "$WORK/time.txt")
  read -r requests distinct repeats retries per_member < <(count_requests "$WORK/requests.log")
  findings=$(python3 -c 'import json, sys; e = json.load(open(sys.argv[1])); print("%d%s" % (e["finding_count"], " (partial)" if e.get("failed_accounts") or e.get("failed_rules") else ""))' "$WORK/scan.json")
  size=$(awk -v b="$(stat -c %s "$WORK/scan.json")" 'BEGIN { printf "%.1f", b / 1e6 }')
  bound=$(awk -v r="$distinct" -v l="$LATENCY" -v w="$WORKERS" 'BEGIN { printf "%.2f", r * l / 1000 / w }')
  ratio=$(awk -v a="$wall" -v b="$bound" 'BEGIN { printf "%.2f", a / b }')
  printf '%8s %8s %9s %8s %8s %8s %10s %9s %7s %9s %12s %12s\n' "$members" "$wall" "$requests" "$distinct" "$repeats" \
    "$retries" "$per_member" "$bound" "$ratio" "$rss" "$findings" "$size"
done
