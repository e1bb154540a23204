#!/usr/bin/env bash
# Loads and formats a large scan file with scanfile_tool and with the Python
# reference, checks both write the same bytes, and prints times, peak memory
# (maximum resident set from /usr/bin/time -v) and the ratios.
#
#   bench/scanfile_compare.sh <build dir> [findings, default 100000] [work dir]
set -euo pipefail
BUILD=${1:?build dir}
COUNT=${2:-100000}
WORK=${3:-$(mktemp -d)}
TOOL="$BUILD/bin/scanfile_tool"
REFERENCE="$(dirname "$0")/scanfile_reference.py"
SCAN="$WORK/scan.json"

[ -f "$SCAN" ] || "$TOOL" generate "$COUNT" "$SCAN"
SIZE_BYTES=$(stat -c %s "$SCAN")
SIZE_MB=$(( SIZE_BYTES / 1000000 ))
echo "scan file: $COUNT findings, $SIZE_MB MB; $(uptime)"

# Runs a command under /usr/bin/time; prints "<seconds of the step> <peak MiB>".
measure() {
  local step=$1; shift
  local out
  out=$(/usr/bin/time -v "$@" 2>"$WORK/time.txt")
  local seconds rss
  seconds=$(awk -v s="${step}_seconds" '$1 == s { print $2 }' <<<"$out")
  rss=$(awk -F': ' '/Maximum resident set size/ { printf "%.0f", $2 / 1024 }' "$WORK/time.txt")
  echo "$seconds $rss"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", a / b }'; }
# Peak memory (MiB) over the file's size, both in bytes.
of_file() { awk -v m="$1" -v f="$SIZE_BYTES" 'BEGIN { printf "%.2f", m * 1048576 / f }'; }

read -r ours ours_rss < <(measure load "$TOOL" load "$SCAN")
read -r whole whole_rss < <(measure load "$TOOL" load-whole "$SCAN")
read -r python python_rss < <(measure load python3 "$REFERENCE" load "$SCAN")
printf '%-22s ours %6.2f s %5d MiB | whole-text reader %6.2f s %5d MiB | python %6.2f s %5d MiB | %sx faster, peak %s x file\n' \
  "load + verify" "$ours" "$ours_rss" "$whole" "$whole_rss" "$python" "$python_rss" "$(ratio "$python" "$ours")" \
  "$(of_file "$ours_rss")"

for format in json csv ndjson; do
  read -r ours ours_rss < <(measure format "$TOOL" format "$format" "$SCAN" "$WORK/ours.$format")
  read -r python python_rss < <(measure format python3 "$REFERENCE" format "$format" "$SCAN" "$WORK/python.$format")
  same=$(cmp -s "$WORK/ours.$format" "$WORK/python.$format" && echo "same bytes" || echo "BYTES DIFFER")
  out_mb=$(( $(stat -c %s "$WORK/ours.$format") / 1000000 ))
  printf '%-22s ours %6.2f s %5d MiB | python %6.2f s %5d MiB | %sx faster, peak %s x file | %d MB out, %s\n' \
    "format $format" "$ours" "$ours_rss" "$python" "$python_rss" "$(ratio "$python" "$ours")" "$(of_file "$ours_rss")" \
    "$out_mb" "$same"
done
