#!/bin/bash
# contig-cohort.sh SIMULATE OUT.vcf.gz CONTIGS SAMPLES MARKERS [simulate-array options]
#
# One simulated cohort spread over several contigs, as a bgzipped VCF with a
# TBI index: simulate-array (SIMULATE) writes each contig of the
# comma-separated CONTIGS with MARKERS markers on its own seed (1, 2, ...),
# and the bodies follow one header that declares every contig. The other
# options (say -c 0=0.05) go to every contig, so a contaminated sample is
# contaminated throughout. The contigs are simulated at the same time.
set -euo pipefail
sim=$1 out=$2 contigs=$3 samples=$4 markers=$5
shift 5
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
IFS=, read -ra names <<<"$contigs"
# The contigs side by side, a process each.
seed=1
pids=()
for c in "${names[@]}"; do
    "$sim" -n "$samples" -m "$markers" -s "$seed" --chrom "$c" "$@" -o "$tmp/$seed.vcf" &
    pids+=($!)
    seed=$((seed + 1))
done
for p in "${pids[@]}"; do wait "$p"; done
{
    grep '^##' "$tmp/1.vcf" | grep -v '^##contig='
    for ((k = 1; k < seed; k++)); do grep '^##contig=' "$tmp/$k.vcf"; done
    grep '^#CHROM' "$tmp/1.vcf"
    for ((k = 1; k < seed; k++)); do grep -v '^#' "$tmp/$k.vcf" || true; done
} | bgzip -c >"$out"
tabix -f -p vcf "$out"
