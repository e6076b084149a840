#!/usr/bin/env bash
# Runs every benchmark present: bench/*/run.sh, in name order.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
status=0
for script in "$here"/*/run.sh; do
  [ -f "$script" ] || continue
  echo "== $(basename "$(dirname "$script")")"
  bash "$script" || status=1
done
exit $status
