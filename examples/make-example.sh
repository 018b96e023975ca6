#!/usr/bin/env bash
# Regenerates the bundled example cohort (cohort.vcf.gz, its .tbi index and
# cohort.truth.tsv) and the plate example (plates.vcf.gz, its .tbi index,
# plates.truth.tsv and its sample sheet plates.sheet.tsv) with fixed options;
# the output is the same on every run.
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
# Three 96-well plates, two a batch, with contaminations from the next well
# down the column (@well), one from a well of another plate of the batch
# and one from outside the cohort.
"$sim" --samples 288 --markers 5000 --seed 20270103 \
  --sheet "$root/examples/plates.sheet.tsv" --plate-size 96 --batch-plates 2 \
  --contaminate 10=0.05@well,54=0.1@well,132=0.03@well,150=0.04,170=0.06@20,200=0.02@well,287=0.08@well \
  --truth "$root/examples/plates.truth.tsv" \
  --index -o "$root/examples/plates.vcf.gz"
