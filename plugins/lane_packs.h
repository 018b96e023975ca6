/*  lane_packs.h -- packing the chosen lanes of a vector of eight to its
    front, for the hand-written AVX2 loops.

    Built only where MORVANE_AVX2_CODE is defined (isa.h).

    __m256i packed_lanes(int mask);  int lane_count(int mask);
        For the lanes set in mask (bit i for lane i, mask < 256), the lane
        numbers packed to the front (the rest zero) as a permutation for
        _mm256_permutevar8x32_*, and how many there are.
*/

#ifndef MORVANE_LANE_PACKS_H
#define MORVANE_LANE_PACKS_H

#include <stdint.h>

#include "isa.h"

#ifdef MORVANE_AVX2_CODE
namespace morvane {

struct lane_packs_t {
    uint8_t lanes[256][8];
    uint8_t count[256];
};

static constexpr lane_packs_t make_lane_packs()
{
    lane_packs_t t{};
    for (int m = 0; m < 256; m++) {
        int k = 0;
        for (int lane = 0; lane < 8; lane++)
            if (m >> lane & 1) t.lanes[m][k++] = (uint8_t)lane;
        t.count[m] = (uint8_t)k;
    }
    return t;
}

static constexpr lane_packs_t lane_packs = make_lane_packs();

MORVANE_AVX2_CODE static inline __m256i packed_lanes(int mask)
{
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64((const __m128i *)lane_packs.lanes[mask]));
}

static inline int lane_count(int mask) { return lane_packs.count[mask]; }

} // namespace morvane
#endif

#endif
