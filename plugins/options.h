/*  options.h -- the command's settings: the usage text, the settings
    record and its defaults, the parsers of the option values, and the one
    check of the rules that join several options.
*/

#ifndef MORVANE_OPTIONS_H
#define MORVANE_OPTIONS_H

namespace morvane {

/* The plugin's version, as the usage prints it and sums files record it. */
#define MORVANE_VERSION "2025-08-19"

/* The command's settings; text settings point into the argument vector. */
struct settings_t {
    float af_threshold;
    const char *af_fname;
    const char *af_tag;
    int adj_baf;
    int truncate_baf;
    int use_maf;
    int stats;
    const char *estimate_fname;
    const char *output_fname;
    int output_type;
    int clevel;
    const char *regions_list;
    int regions_is_file;
    int regions_overlap;
    const char *targets_list;
    int targets_is_file;
    int targets_overlap;
    int n_threads;
    const char *sample_names;
    int sample_is_file;
    int force_samples;
    int write_index;
    const char *input_fname;
    const char *sources_fname;
    double source_min;
    int baf_of_alt;   // A is REF and B is ALT on every marker; no ALLELE_A/ALLELE_B read
    int no_progress;  // no progress line even on a terminal
    const char *sums_fname;     // --sums: this run's per-sample partial sums
    int merge;                  // --merge: the positional arguments are sums files
    char **merge_fnames;
    int n_merge_fnames;
    int merge_refused_opt;      // the first option given that --merge cannot take (its code), 0 if none
    const char *flagged_fname;  // --flagged: an estimates table whose samples --sources scores
    int b_freq;                 // --B-freq: the --tag frequency is of the B allele, not of ALT
    const char *batches_fname;  // --batches: a sample sheet; candidates from the flagged sample's batch
    const char *spill_dir;      // --spill-dir: the folder of --sources' spill; NULL: the table's
    int no_spill;               // --no-spill: --sources reads the input again instead
};

/* The usage text, printed through error("%s", ...). */
const char *usage_text(void);

/* Defaults of every setting. */
void settings_init(settings_t *args);

/* Fills the settings from the options and the positional input path; every
   misuse ends the process through error(). */
void parse_args(int argc, char **argv, settings_t *args);

/* The rules that join several settings, once the options are read: one
   setting that overrides another, values refused whatever the input. Ends
   the process through error() on a setting no run can take. */
void check_settings(settings_t *args);

} // namespace morvane

#endif
