#!/usr/bin/env bash
# Regenerates the bundled example cohort (cohort.vcf.gz, its .tbi index and
# cohort.truth.tsv) with fixed options; the output is the same on every run.
# Usage: examples/make-example.sh [path/to/simulate-array]
# Without an argument the tool is built in build-sim/ first.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
sim="${1:-}"
if [ -z "$sim" ]; then
  cmake -S "$root" -B "$root/build-sim" -DMORVANE_TESTS=OFF >/dev/null
  cmake --build "$root/build-sim" --target simulate-array >/dev/null
  sim="$root/build-sim/tools/simulate-array"
fi
"$sim" --samples 80 --markers 20000 --seed 20250819 \
  --contaminate 0=0.02,1=0.05,2=0.1,3=0.2 \
  --truth "$root/examples/cohort.truth.tsv" \
  --index -o "$root/examples/cohort.vcf.gz"
