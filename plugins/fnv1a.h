/*  fnv1a.h -- FNV-1a, 64 bits: the fingerprint of the markers a pass
    selects and the checksum on a sums file's closing line.
*/

#ifndef MORVANE_FNV1A_H
#define MORVANE_FNV1A_H

#include <stddef.h>
#include <stdint.h>

namespace morvane {

static const uint64_t FNV_OFFSET = 0xcbf29ce484222325ull;

static inline uint64_t fnv1a(uint64_t h, const void *data, size_t len)
{
    const uint8_t *p = (const uint8_t *)data;
    for (size_t i = 0; i < len; i++) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

} // namespace morvane

#endif
