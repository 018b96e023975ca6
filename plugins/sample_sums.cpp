/*  sample_sums.cpp -- the per-sample sums' arrays (sample_sums.h).
*/

#include "sample_sums.h"

#include <stdlib.h>
#include <string.h>

namespace morvane {

/* calloc(0) may give NULL; a run without samples still needs its arrays. */
template <typename T> static T *zeroed(int n)
{
    return (T *)calloc(n > 0 ? (size_t)n : 1, sizeof(T));
}

int sample_sums_init(sample_sums_t *s, int n_smpls, int with_doubles)
{
    // Clearing every pointer first lets the failure path free the whole struct after a partial
    // allocation, and leaves the double sums NULL when with_doubles is 0.
    memset(s, 0, sizeof(*s));
    s->sumx2 = zeroed<float>(n_smpls);
    s->sumxy = zeroed<float>(n_smpls);
    s->sumx = zeroed<float>(n_smpls);
    s->sumy = zeroed<float>(n_smpls);
    s->n = zeroed<int>(n_smpls);
    int ok = s->sumx2 && s->sumxy && s->sumx && s->sumy && s->n;
    // The doubles are tried only once the first five arrays exist; ok then covers both groups.
    if (ok && with_doubles) {
        s->sx = zeroed<double>(n_smpls);
        s->sy = zeroed<double>(n_smpls);
        s->sxx = zeroed<double>(n_smpls);
        s->sxy = zeroed<double>(n_smpls);
        s->syy = zeroed<double>(n_smpls);
        ok = s->sx && s->sy && s->sxx && s->sxy && s->syy;
    }
    if (ok) return 0;
    sample_sums_free(s);
    return -1;
}

void sample_sums_free(sample_sums_t *s)
{
    // Arrays that were not allocated are NULL here, which free ignores, so the struct must have
    // been through sample_sums_init or zeroed.
    void *arrays[] = {s->sumx2, s->sumxy, s->sumx, s->sumy, s->n,
                      s->sx,    s->sy,    s->sxx,  s->sxy,  s->syy};
    for (void *p : arrays) free(p);
    memset(s, 0, sizeof(*s));
}

int call_counts_init(call_counts_t *c, int n_smpls)
{
    c->n_markers = 0;
    c->called = zeroed<int>(n_smpls);
    return c->called ? 0 : -1;
}

void call_counts_free(call_counts_t *c)
{
    free(c->called);
    // With the pointer cleared, a second call frees NULL and does nothing.
    c->called = NULL;
    c->n_markers = 0;
}

} // namespace morvane
