/*  isa.h -- the instruction sets the loops over a record's samples are built
    for, and the attributes that build one function for each.

    The hottest loops are built for the baseline (SSE2 on x86-64) and for
    AVX2, which takes twice as many samples a step; the regression sums once
    more for AVX-512 (eight samples a step in double). Every variant does the
    same IEEE operations on each sample, in the same order (no contraction:
    -ffp-contract=off), so they give the same bits; only where two NaNs meet
    in one addition may another of them come out, which the table prints as
    the same "nan". The run asks the processor once (best_isa) and carries
    the answer to every loop.

    MORVANE_AVX2_CODE and MORVANE_AVX512_CODE are defined on x86-64 with GCC
    or Clang: the attribute that builds one function for that instruction
    set in an object built for the baseline. Callers pick such a function
    only where the processor has it. MORVANE_LOOP_BODY marks a loop written
    once and inlined into each variant, so that each is compiled for its
    own target.
*/

#ifndef MORVANE_ISA_H
#define MORVANE_ISA_H

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define MORVANE_AVX2_CODE __attribute__((target("avx2")))
#define MORVANE_AVX512_CODE __attribute__((target("avx512f")))
#endif

#define MORVANE_LOOP_BODY static inline __attribute__((always_inline))

namespace morvane {

/* Each one a superset of the one before; they give the same table on each.
   Only the regression sums have an AVX-512 variant: the other loops run
   their AVX2 one there. */
enum isa_t { ISA_BASELINE, ISA_AVX2, ISA_AVX512 };

/* The fastest of them that this processor and its system run. */
isa_t best_isa();

} // namespace morvane

#endif
