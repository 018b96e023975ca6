/*  arrays.h -- owned blocks of plain memory: per-sample arrays freed with
    free, and the reader destroyed with its htslib function, so that
    teardown stays in one place without the C++ runtime.
*/

#ifndef MORVANE_ARRAYS_H
#define MORVANE_ARRAYS_H

#include <stdlib.h>

#include <memory>

#include <htslib/synced_bcf_reader.h>

#include "bcftools.h"

namespace morvane {

struct free_deleter {
    void operator()(void *p) const { free(p); }
};
template <typename T> using c_array = std::unique_ptr<T[], free_deleter>;

struct srs_deleter {
    void operator()(bcf_srs_t *p) const { bcf_sr_destroy(p); }
};

/* n_smpls zeroed elements (at least one); the process ends without memory. */
template <typename T> static T *alloc_per_sample(int n_smpls)
{
    // calloc(0) may give NULL; a run without samples still needs its arrays.
    T *p = (T *)calloc(n_smpls > 0 ? (size_t)n_smpls : 1, sizeof(T));
    if (!p) error("Error: cannot allocate memory for %d samples\n", n_smpls);
    return p;
}

} // namespace morvane

#endif
