/*  Morvane.cpp -- sample contamination from genotyping-array BAF: the
    entry points and the dispatch to the modes.

    For every sample, each homozygous call gives one point: x is the
    population frequency of the allele the sample lacks, y is how far its BAF
    has moved from its genotype cluster's centre toward that allele. The
    least-squares slope of y on x over the file estimates the share of the
    sample's DNA that comes from another person.

    run reads the settings and hands them to one of the three modes'
    drivers (drivers.h): the estimates of one pass (with --sources a second
    pass), --flagged, --merge. Below the drivers, each job lives in a room
    of its own that includes only rooms below it: sources, the pass (the
    record loop), shards (the sums files), sample_sheet (the batches of
    --batches), estimates, markers (the road of a marker), io (reader and
    outputs), staged_output, file_safety, progress, options and signals
    (the one process-wide state: the pending temporaries and the signal
    handler that removes them); under them the kernels (the loops over
    samples on each instruction set, sample_sums.h the sums they fill) and
    the self-contained algorithms (record_pipeline, vcf_text,
    source_scores, rank_select, student_t). docs/developers.md draws the
    plan.
*/

#include "drivers.h"
#include "file_safety.h"
#include "options.h"
#include "signals.h"

#include "bcftools.h"

namespace morvane {

/* The settings, then the mode they ask for. The modes that read the input
   first refuse outputs that would overwrite what they read. */
static int run_morvane(int argc, char **argv)
{
    settings_t args;
    settings_init(&args);
    parse_args(argc, argv, &args);
    check_settings(&args);
    if (args.merge) return run_merge(&args);
    refuse_clobbering(&args);
    if (args.sources_fname || args.flagged_fname) check_sources_rereadable(&args);
    if (args.flagged_fname) return run_flagged(&args);
    return run_estimates(&args);
}

} // namespace morvane

extern "C" {

BCFTOOLS_EXPORT const char *about(void)
{
    return "Detects and estimates sample contamination using BAF intensity data.\n";
}

BCFTOOLS_EXPORT int run(int argc, char **argv)
{
    // A signal that ends the run removes its temporaries first; the host
    // gets its own actions back once the run is over.
    morvane::signals_install();
    const int ret = morvane::run_morvane(argc, argv);
    morvane::signals_restore();
    return ret;
}

} // extern "C"
