#!/usr/bin/env bash
# The README's rule table against `corvane rules`: the same rules, in the
# same order, with the same category and description, and a figure column
# filled in. On a difference it prints the rows the table should start from.
#   readme_rules_test.sh CORVANE README
set -euo pipefail
CORVANE="${1:?corvane executable}"
README="${2:?README.md}"

# `corvane rules` prints fixed columns: the id in 20 characters, the
# category label in 28, then the resource type (one word, which may run
# over its 24) and the description.
expected="$("$CORVANE" rules 2>/dev/null | awk '{
  id = substr($0, 1, 20); sub(/ +$/, "", id)
  category = substr($0, 22, 28); sub(/ +$/, "", category)
  rest = substr($0, 51); sub(/^ +/, "", rest); sub(/^[^ ]+ */, "", rest)
  print id " | " category " | " rest
}')"
[ -n "$expected" ] || { echo "FAIL: corvane rules printed no rule"; exit 1; }

# The table's rows: "| id | category | what it looks for | figure |".
table="$(sed -n '/^## What it finds/,/^## /p' "$README" | grep '^| AWS-' || true)"
actual="$(printf '%s\n' "$table" | awk -F' [|] ' '{ sub(/^[|] /, "", $1); print $1 " | " $2 " | " $3 }')"
unfilled="$(printf '%s\n' "$table" | awk -F' [|] ' 'NF != 4 || $4 ~ /^ *[|]?$/' || true)"

status=0
if [ "$expected" != "$actual" ]; then
  echo "FAIL: the README's rule table differs from corvane rules (< corvane rules, > README):"
  diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") || true
  echo "Rows as corvane rules gives them (add the figure column):"
  printf '%s\n' "$expected" | sed 's/^/| /; s/$/ |  |/'
  status=1
fi
if [ -n "$unfilled" ]; then
  echo "FAIL: rows without a figure column:"
  printf '%s\n' "$unfilled"
  status=1
fi
[ "$status" -eq 0 ] && echo "README rule table: $(printf '%s\n' "$expected" | wc -l) rules, as corvane rules lists them"
exit "$status"
