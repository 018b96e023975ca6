"""Batches and plates of morvane-report --sheet.

A sample sheet says where each sample was handled: its batch and, when the
sheet has them, its plate and well. Contamination in a lab happens on the
bench, from a neighbouring well or a sample of the same batch, so the report
shows the estimates by batch (a table and a strip picture: a batch whose
whole distribution sits high is a reagent or process fault, not one
sample's) and a map of each plate that holds a flagged well, coloured by
estimate, with an arrow from a source's well to the well it contaminated.

The script passes in its own helpers (a Tools object): this module reads,
computes and draws; the script decides what is written where."""

import base64
import html
import json
import math
import os
import re
import sys
import textwrap

# Plates by their wells: rows and columns.
PLATE_SHAPES = {96: (8, 12), 384: (16, 24)}
ROW_LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
# A row letter and a column number, A1 or A01; the plate's size bounds both.
WELL = re.compile(r"([A-Z])(0?[1-9]|[1-9][0-9])")

# The strip picture is the cohort picture's size; a plate map a little
# taller, for the list of flagged wells beside it.
STRIP_SIZE = (12.0, 5.0)
PLATE_SIZE = (12.0, 6.5)
# Batches named below the strip: beyond this many, every k-th.
STRIP_LABELS = 40
# Flagged wells listed beside a map; a note counts the others.
MAP_LABELS = 34
# Characters of a label's line beside a map.
LABEL_CHARS = 52

COLORMAP = "YlOrRd"
NO_ESTIMATE_COLOUR = "#9e9e9e"
EMPTY_COLOUR = "#ffffff"
ARROW_COLOUR = "#1f4e9c"

MULTIQC_FILE = "morvane_plates_mqc.html"  # the script removes it on runs without a sheet
# Maps embedded in a MultiQC section (a PNG each, about 150 kB) and in the
# page (an SVG each); every map is written beside -o.
MULTIQC_MAPS = 40
PAGE_MAPS = 100


class SheetError(Exception):
    """A sheet the report cannot use; one line for the user."""


class Tools:
    """The script's own helpers that this module uses: printable(name) for
    names shown in pictures and pages, robust_centre(np, values),
    load_matplotlib(), render(fig, fmt) -> bytes, and the picture's dpi."""

    def __init__(self, printable, robust_centre, load_matplotlib, render, dpi):
        self.printable = printable
        self.robust_centre = robust_centre
        self.load_matplotlib = load_matplotlib
        self.render = render
        self.dpi = dpi


# ---------------------------------------------------------------- the sheet

class Sheet:
    """Where the cohort's samples were handled, by cohort index: batch[i],
    plate[i] and well[i] as the sheet wrote them (plate and well None
    without those columns), place[i] = (row, column), 0-based, of the well.
    order[i]: the sample's line in the sheet, for listing batches and
    plates in the sheet's order. rows, columns: the plate's shape."""

    def __init__(self, path, plate_size):
        self.path = path
        self.rows, self.columns = PLATE_SHAPES[plate_size]
        self.plate_size = plate_size
        self.has_wells = False
        self.batch, self.plate, self.well, self.place, self.order = {}, {}, {}, {}, {}


def shown(path):
    return "standard input" if path == "-" else path


def parse_well(text, rows, columns):
    """(row, column), 0-based, of a well written A1 or A01; None when it is
    malformed or not on a plate of ROWS x COLUMNS."""
    match = WELL.fullmatch(text)
    if match is None:
        return None
    row, column = ROW_LETTERS.index(match.group(1)), int(match.group(2)) - 1
    return (row, column) if row < rows and column < columns else None


def well_range(sheet):
    return "A1 to %s%d" % (ROW_LETTERS[sheet.rows - 1], sheet.columns)


def header_columns(header, name):
    """The places of the columns the report reads in the sheet's HEADER;
    refuses a header without sample_id or batch, a column named twice, and
    wells without plates."""
    places = {}
    for column in ("sample_id", "batch", "plate", "well"):
        count = header.count(column)
        if count > 1:
            raise SheetError("%s: the header names the column %s %d times" % (name, column, count))
        if count == 1:
            places[column] = header.index(column)
    for column in ("sample_id", "batch"):
        if column not in places:
            raise SheetError("%s: not a sample sheet: the header line names no %s column "
                             "(tab-separated: sample_id, batch, and optionally plate and well)"
                             % (name, column))
    if "well" in places and "plate" not in places:
        raise SheetError("%s: the sheet has a well column but no plate column" % name)
    return places


def sheet_lines(path, decode):
    """The lines of PATH ('-': standard input) without line ends, decoded by
    DECODE."""
    try:
        if path == "-":
            data = sys.stdin.buffer.read()
        else:
            with open(path, "rb") as f:
                data = f.read()
    except OSError as e:
        raise SheetError("cannot read %s: %s" % (shown(path), e.strerror))
    if data == b"":
        raise SheetError("%s: empty file, not a sample sheet" % shown(path))
    # Spreadsheets save UTF-8 text with a byte-order mark before the header.
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    lines = data.split(b"\n")
    if lines[-1] == b"":
        lines.pop()
    return [decode(line) for line in lines]


def read_sheet(path, names, plate_size, decode):
    """The sheet of the samples NAMES (the cohort's, in order) from PATH.
    Every line must have the header's fields; the rows of samples that
    NAMES do not hold are otherwise ignored. A sample listed twice, an
    empty batch or plate, a malformed well, a well that is not on the
    plate, two samples in one well of a plate, or a sample of NAMES that
    the sheet lacks is refused (SheetError)."""
    lines = sheet_lines(path, decode)
    name = shown(path)
    header = lines[0].split("\t")
    places = header_columns(header, name)
    sheet = Sheet(path, plate_size)
    sheet.has_wells = "well" in places
    index = {name: i for i, name in enumerate(names)}
    first_line = {}
    occupant = {}
    for lineno, line in enumerate(lines[1:], 2):
        where = "%s line %d" % (name, lineno)
        fields = line.split("\t")
        if len(fields) < len(header):
            raise SheetError("%s: %d tab-separated field%s, the header has %d"
                             % (where, len(fields), "" if len(fields) == 1 else "s", len(header)))
        sample = fields[places["sample_id"]]
        i = index.get(sample)
        if i is None:
            continue
        if i in sheet.batch:
            raise SheetError("%s: sample %s is listed twice (first on line %d)"
                             % (where, sample, first_line[i]))
        first_line[i] = lineno
        values = {column: fields[k] for column, k in places.items()}
        for column in ("batch", "plate"):
            if column in values and values[column] == "":
                raise SheetError("%s: sample %s has an empty %s" % (where, sample, column))
        sheet.batch[i] = values["batch"]
        sheet.plate[i] = values.get("plate")
        sheet.well[i] = values.get("well")
        sheet.order[i] = lineno
        if sheet.has_wells:
            place = parse_well(values["well"], sheet.rows, sheet.columns)
            if place is None:
                what = ("not on a %d-well plate (%s)" % (plate_size, well_range(sheet))
                        if WELL.fullmatch(values["well"]) else
                        "not a well (a row letter and a column number, A1 or A01)")
                raise SheetError("%s: sample %s: well '%s' is %s" % (where, sample, values["well"],
                                                                   what))
            key = (values["plate"], place)
            if key in occupant:
                raise SheetError("%s: samples %s and %s are both in well %s of plate %s"
                                 % (where, names[occupant[key]], sample, values["well"],
                                    values["plate"]))
            occupant[key] = i
            sheet.place[i] = place
    missing = [name for i, name in enumerate(names) if i not in sheet.batch]
    if missing:
        more = " (and %d more)" % (len(missing) - 1) if len(missing) > 1 else ""
        raise SheetError("sample %s%s is not in the sample sheet %s" % (missing[0], more, name))
    return sheet


# ---------------------------------------------------------------- batches

class Batch:
    """One batch: its name, its samples (cohort indexes in the sheet's
    order), median and robust SD of their estimates (nan without any), and
    how many of them are flagged."""

    def __init__(self, name, members, median, robust_sd, flagged):
        self.name = name
        self.members = members
        self.median = median
        self.robust_sd = robust_sd
        self.flagged = flagged


def grouped(sheet, key):
    """Cohort indexes grouped by KEY[i], groups and members in the sheet's
    order."""
    groups = {}
    for i in sorted(key, key=lambda i: sheet.order[i]):
        groups.setdefault(key[i], []).append(i)
    return groups


def batch_table(np, tools, sheet, cohort, flags):
    batches = []
    for name, members in grouped(sheet, sheet.batch).items():
        values = np.asarray([cohort.estimate[i] for i in members], dtype=float)
        with np.errstate(all="ignore"):
            median, robust_sd = tools.robust_centre(np, values[np.isfinite(values)])
        flagged = sum(1 for i in members if i in flags.reasons)
        batches.append(Batch(name, members, median, robust_sd, flagged))
    return batches


def figure_text(value):
    return "%.4f" % value if math.isfinite(value) else "nan"


# ---------------------------------------------------------------- the flagged list

def well_distance(sheet, i, j):
    """Wells between samples I and J on one plate, diagonal neighbours 1
    (the larger of the row and column distances); None on two plates or
    without wells."""
    if not sheet.has_wells or j is None or sheet.plate[i] != sheet.plate[j]:
        return None
    (r1, c1), (r2, c2) = sheet.place[i], sheet.place[j]
    return max(abs(r1 - r2), abs(c1 - c2))


def source_index(cohort, index, i):
    """The cohort index of sample I's source; None without one."""
    if cohort.sources is None or i not in cohort.sources:
        return None
    return index.get(cohort.sources[i][0])


def flagged_columns(sheet, cohort):
    """The flagged list's columns from the sheet: the header's names and a
    function giving sample I's cells (batch, plate, well, and with sources
    the well distance to its source: '.' where it is on another plate or
    there is none); '.' for columns the sheet does not have."""
    index = {name: i for i, name in enumerate(cohort.names)}
    head = ["batch", "plate", "well"]
    if cohort.sources is not None:
        head.append("well_distance")

    def cells(i):
        out = [sheet.batch[i], sheet.plate[i] or ".", sheet.well[i] or "."]
        if cohort.sources is not None:
            d = well_distance(sheet, i, source_index(cohort, index, i))
            out.append("." if d is None else "%d" % d)
        return out
    return head, cells


# ---------------------------------------------------------------- plate maps

def colour_scale(sheet, cohort, plates, threshold):
    """The estimates' colour range for every map of a run, so that one
    colour means one estimate on every plate: from 0 to the highest
    estimate mapped, at least the level."""
    top = max([threshold, 0.01] + [cohort.estimate[i] for members in plates.values()
                                   for i in members if math.isfinite(cohort.estimate[i])])
    return 0.0, min(top, 1.0)


def source_note(tools, sheet, cohort, index, i):
    """What a flagged well's label says of its source, or None without a
    sources table."""
    if cohort.sources is None:
        return None
    source = cohort.sources.get(i, ("-",))[0]
    if source == "-":
        return "not scored for a source"
    if source == ".":
        return "no source found"
    j = index.get(source)
    name = tools.printable(source)
    if j is None:
        return "source %s (not in the tables)" % name
    if sheet.plate[j] == sheet.plate[i]:
        return "source %s in %s" % (name, sheet.well[j])
    where = "plate %s" % tools.printable(sheet.plate[j])
    if sheet.has_wells:
        where += " %s" % sheet.well[j]
    same = " of the batch" if sheet.batch[j] == sheet.batch[i] else ", batch %s" % (
        tools.printable(sheet.batch[j]))
    return "source %s on %s%s" % (name, where, same)


def plate_maps(tools, sheet, cohort, flags, threshold):
    """The maps of the plates that hold a flagged well, in the sheet's
    order, as plain data (what the JSON beside a picture holds): plate,
    batches, shape, the colour scale, every occupied well with its sample,
    estimate, colour and flag, and an arrow from each source on the plate
    to the flagged well it explains."""
    if not sheet.has_wells:
        return []
    import matplotlib
    plates = {name: members for name, members in grouped(sheet, sheet.plate).items()
              if any(i in flags.reasons for i in members)}
    low, high = colour_scale(sheet, cohort, plates, threshold)
    cmap = matplotlib.colormaps[COLORMAP]
    index = {name: i for i, name in enumerate(cohort.names)}
    maps = []
    for plate, members in plates.items():
        wells, arrows = [], []
        for i in members:
            value = cohort.estimate[i]
            if math.isfinite(value):
                share = min(max((value - low) / (high - low), 0.0), 1.0)
                colour = matplotlib.colors.to_hex(cmap(share))
            else:
                colour = NO_ESTIMATE_COLOUR
            row, column = sheet.place[i]
            well = {"well": sheet.well[i], "row": row, "column": column,
                    "sample": tools.printable(cohort.names[i]),
                    "estimate": value if math.isfinite(value) else None,
                    "text": cohort.texts[i], "flagged": i in flags.reasons, "colour": colour}
            if i in flags.reasons:
                well["reason"] = flags.reasons[i]
                note = source_note(tools, sheet, cohort, index, i)
                if note is not None:
                    well["source"] = note
                j = source_index(cohort, index, i)
                if j is not None and sheet.plate[j] == plate:
                    arrows.append({"from": sheet.well[j], "to": sheet.well[i],
                                   "from_place": list(sheet.place[j]),
                                   "to_place": [row, column],
                                   "source": tools.printable(cohort.names[j]),
                                   "sample": well["sample"]})
            wells.append(well)
        batches = []
        for i in members:
            if sheet.batch[i] not in batches:
                batches.append(sheet.batch[i])
        maps.append({"plate": tools.printable(plate), "batches": [tools.printable(b) for b in batches],
                     "rows": sheet.rows, "columns": sheet.columns,
                     "scale": {"low": low, "high": high, "colormap": COLORMAP},
                     "wells": wells, "arrows": arrows})
    return maps


def safe_file_part(name):
    """A plate's name as part of a file name: letters, digits, '.', '_'
    and '-' kept, anything else '_'."""
    return re.sub(r"[^A-Za-z0-9._-]", "_", name) or "_"


def output_names(output, maps):
    """Beside the picture OUTPUT (report.png): report.batches.png and its
    report.batches.json, and for each map report.plate-NAME.png and
    report.plate-NAME.json, NAME the plate's name made safe for a file
    name (-2, -3, ... after a name that two plates share). Returns the
    batches' (picture, json) and the maps' list of the same."""
    stem, ext = os.path.splitext(output)
    taken = set()
    names = []
    for m in maps:
        part = safe_file_part(m["plate"])
        k = 1
        while (part if k == 1 else "%s-%d" % (part, k)) in taken:
            k += 1
        part = part if k == 1 else "%s-%d" % (part, k)
        taken.add(part)
        names.append(("%s.plate-%s%s" % (stem, part, ext), "%s.plate-%s.json" % (stem, part)))
    return ("%s.batches%s" % (stem, ext), "%s.batches.json" % stem), names


# ---------------------------------------------------------------- drawing

def draw_batches(np, tools, batches, cohort, flags, threshold):
    """The strip picture: each batch's estimates side by side, spread a
    little sideways, its median as a bar; flagged samples in red, the level
    dashed."""
    Figure, FigureCanvasAgg = tools.load_matplotlib()[:2]
    fig = Figure(figsize=STRIP_SIZE, dpi=tools.dpi)
    FigureCanvasAgg(fig)
    ax = fig.add_axes((0.07, 0.25, 0.91, 0.62))
    n_flagged = sum(b.flagged for b in batches)
    fig.suptitle("Morvane estimates by batch: %d batch%s, %d flagged sample%s"
                 % (len(batches), "" if len(batches) == 1 else "es", n_flagged,
                    "" if n_flagged == 1 else "s"), fontsize=12, y=0.97)
    ax.axhline(threshold, color="#c0392b", lw=1.2, ls="--", zorder=1.5,
               label="estimate at least %g" % threshold)
    # A fixed spread (golden-ratio steps), so that the same table gives the
    # same file.
    size = 10 if len(cohort.names) <= 2000 else 3
    for x, b in enumerate(batches):
        values = np.asarray([cohort.estimate[i] for i in b.members], dtype=float)
        marks = np.asarray([i in flags.reasons for i in b.members])
        shown = np.isfinite(values) & (np.abs(values) <= 1)
        spread = x + (((np.arange(values.size) * 0.6180339887) % 1.0) - 0.5) * 0.6
        ax.scatter(spread[shown & ~marks], values[shown & ~marks], s=size, c="#34568b", lw=0,
                   alpha=0.7, rasterized=True, zorder=2, label="sample" if x == 0 else None)
        ax.scatter(spread[shown & marks], values[shown & marks], s=24, c="#c0392b", lw=0,
                   rasterized=True, zorder=3, label="flagged sample" if x == 0 else None)
        if math.isfinite(b.median):
            ax.plot([x - 0.38, x + 0.38], [b.median, b.median], color="#222222", lw=1.6,
                    zorder=4, label="batch median" if x == 0 else None)
    step = max(1, math.ceil(len(batches) / STRIP_LABELS))
    ax.set_xticks(range(0, len(batches), step))
    ax.set_xticklabels([tools.printable(batches[k].name) for k in range(0, len(batches), step)],
                       rotation=90 if len(batches) > 12 else 0, fontsize=8)
    for label in ax.get_xticklabels():
        label.set_parse_math(False)
    ax.set_xlim(-0.7, len(batches) - 0.3)
    ax.set_xlabel("batch" if step == 1 else "batch (one in %d named)" % step)
    ax.set_ylabel("estimated contamination fraction")
    ax.grid(True, axis="y", color="#e4e4e4", lw=0.6)
    ax.set_axisbelow(True)
    fig.legend(loc="lower left", bbox_to_anchor=(0.065, 0.01), ncol=4, frameon=False)
    return fig


def label_lines(m):
    """The flagged wells of map M in words, for beside the picture: a well
    a line, its source's note wrapped below it; up to MAP_LABELS lines."""
    lines, shown = [], 0
    flagged = [w for w in m["wells"] if w["flagged"]]
    for k, w in enumerate(flagged):
        block = textwrap.wrap("%s  %s  %s" % (w["well"], w["sample"], w["text"]), LABEL_CHARS,
                              subsequent_indent="     ")
        if "source" in w:
            block += textwrap.wrap(w["source"], LABEL_CHARS, initial_indent="     ",
                                   subsequent_indent="     ")
        if len(lines) + len(block) > MAP_LABELS - (k + 1 < len(flagged)):
            lines.append("and %d more flagged wells" % (len(flagged) - k))
            break
        lines += block
    return lines


def draw_plate(tools, m):
    """One plate map: a circle per well, rows A.. down and columns 1..
    across, coloured by estimate on the run's scale (grey: no estimate;
    white: no sample), flagged wells outlined, arrows from a source's well
    to the well it contaminated; the flagged wells listed on the right.
    Returns the figure and each occupied well's centre in the PNG's pixels
    (x from the left, y from the top)."""
    import matplotlib
    from matplotlib.collections import EllipseCollection
    from matplotlib.patches import FancyArrowPatch
    Figure, FigureCanvasAgg = tools.load_matplotlib()[:2]
    fig = Figure(figsize=PLATE_SIZE, dpi=tools.dpi)
    FigureCanvasAgg(fig)
    rows, columns = m["rows"], m["columns"]
    ax = fig.add_axes((0.04, 0.17, 0.6, 0.72))
    ax.set_xlim(-0.6, columns - 0.4)
    ax.set_ylim(rows - 0.4, -0.6)
    ax.set_aspect("equal")
    ax.set_xticks(range(columns))
    ax.set_xticklabels([str(c + 1) for c in range(columns)], fontsize=8 if columns > 12 else 9)
    ax.set_yticks(range(rows))
    ax.set_yticklabels(list(ROW_LETTERS[:rows]), fontsize=8 if rows > 8 else 9)
    ax.xaxis.tick_top()
    ax.tick_params(length=0)
    for side in ax.spines.values():
        side.set_color("#999999")
    title = fig.suptitle("Plate %s (batch %s): %d flagged of %d samples" % (
        m["plate"], ", ".join(m["batches"]),
        sum(w["flagged"] for w in m["wells"]), len(m["wells"])), fontsize=12, y=0.97)
    title.set_parse_math(False)
    occupied = {(w["row"], w["column"]): w for w in m["wells"]}
    radius = 0.42
    # The axes take their final place from the aspect now rather than at
    # the first draw: the wells' centres are read from it below.
    ax.apply_aspect()
    # The wells' radius in points, so that an arrow ends at its well's rim.
    rim = (ax.transData.transform((radius, 0))[0] - ax.transData.transform((0, 0))[0]) * 72 / tools.dpi
    # All wells in one collection: one patch each took most of the time at
    # hundreds of plates.
    places, fills, edges, widths = [], [], [], []
    for r in range(rows):
        for c in range(columns):
            w = occupied.get((r, c))
            flagged = w is not None and w["flagged"]
            places.append((c, r))
            fills.append(EMPTY_COLOUR if w is None else w["colour"])
            edges.append("#d0d0d0" if w is None else "#000000" if flagged else "#b0b0b0")
            widths.append(0.6 if w is None else (2.4 if rows <= 8 else 1.6) if flagged else 0.5)
            if flagged and rows <= 8 and w["estimate"] is not None:
                ax.text(c, r, "%.1f%%" % (100 * w["estimate"]), ha="center", va="center",
                        fontsize=7, zorder=3,
                        color="#ffffff" if w["estimate"] > 0.6 * m["scale"]["high"] else "#000000")
    ax.add_collection(EllipseCollection(
        [2 * radius] * len(places), [2 * radius] * len(places), [0] * len(places), units="xy",
        offsets=places, offset_transform=ax.transData, facecolors=fills, edgecolors=edges,
        linewidths=widths, zorder=2), autolim=False)
    for a in m["arrows"]:
        (r0, c0), (r1, c1) = a["from_place"], a["to_place"]
        ax.add_patch(FancyArrowPatch((c0, r0), (c1, r1), arrowstyle="-|>",
                                     mutation_scale=18 if rows <= 8 else 11,
                                     lw=2.2 if rows <= 8 else 1.5, color=ARROW_COLOUR,
                                     shrinkA=0.3 * rim, shrinkB=rim + 1, zorder=4))
    scale = m["scale"]
    mappable = matplotlib.cm.ScalarMappable(
        norm=matplotlib.colors.Normalize(scale["low"], scale["high"]),
        cmap=matplotlib.colormaps[scale["colormap"]])
    bar = fig.colorbar(mappable, cax=fig.add_axes((0.05, 0.085, 0.58, 0.025)),
                       orientation="horizontal")
    bar.ax.tick_params(labelsize=8)
    bar.set_label("estimated contamination fraction (grey: no estimate; white: no sample)",
                  fontsize=8)
    lines = label_lines(m)
    text = fig.text(0.67, 0.88, "Flagged wells (outlined):\n" + "\n".join(lines), ha="left",
                    va="top", fontsize=8, family="DejaVu Sans Mono")
    text.set_parse_math(False)
    if m["arrows"]:
        fig.text(0.67, 0.06, "Arrows run from a source's well to the well it contaminated.",
                 ha="left", va="bottom", fontsize=8, color=ARROW_COLOUR)
    height = fig.get_size_inches()[1] * tools.dpi
    centres = {}
    for (r, c), w in occupied.items():
        x, y = ax.transData.transform((c, r))
        centres[w["well"]] = [round(float(x), 1), round(float(height - y), 1)]
    return fig, centres


# ---------------------------------------------------------------- the outputs

class Report:
    """Everything --sheet adds to a run: the sheet, the batch table, the
    plate maps, and their pictures as they are asked for. A map's figure is
    drawn when it is written and let go: at biobank scale a run has a
    thousand plates with a flagged well."""

    MULTIQC_FILE = MULTIQC_FILE

    def __init__(self, np, tools, sheet, cohort, flags, threshold):
        self.np, self.tools, self.sheet, self.cohort = np, tools, sheet, cohort
        self.flags, self.threshold = flags, threshold
        self.batches = batch_table(np, tools, sheet, cohort, flags)
        self.maps = plate_maps(tools, sheet, cohort, flags, threshold)
        self._strip = None
        # The PNG bytes of the strip and of the maps MultiQC embeds, kept
        # when -o draws them as PNG, so that the section draws none again.
        self._png = {}

    def strip(self):
        """The strip figure, drawn once."""
        if self._strip is None:
            self._strip = draw_batches(self.np, self.tools, self.batches, self.cohort,
                                       self.flags, self.threshold)
        return self._strip

    def batch_rows(self):
        """The batch table as rows of text: batch, samples, median, robust
        SD, flagged."""
        return [[self.tools.printable(b.name), "%d" % len(b.members), figure_text(b.median),
                 figure_text(b.robust_sd), "%d" % b.flagged] for b in self.batches]

    def batches_data(self):
        return {"columns": ["batch", "samples", "median", "robust_sd", "flagged"],
                "batches": [{"batch": self.tools.printable(b.name), "samples": len(b.members),
                             "median": b.median if math.isfinite(b.median) else None,
                             "robust_sd": b.robust_sd if math.isfinite(b.robust_sd) else None,
                             "flagged": b.flagged} for b in self.batches]}

    def flagged_columns(self):
        return flagged_columns(self.sheet, self.cohort)

    def output_names(self, output):
        return output_names(output, self.maps)

    def shown_maps(self, limit):
        """The maps a page or a MultiQC section embeds, at most LIMIT: those
        with the most flagged wells, in the sheet's order; and a note on
        the others, or None when every map is shown."""
        if len(self.maps) <= limit:
            return self.maps, None
        ranked = sorted(range(len(self.maps)),
                        key=lambda k: -sum(w["flagged"] for w in self.maps[k]["wells"]))
        chosen = sorted(ranked[:limit])
        return [self.maps[k] for k in chosen], (
            "Maps of the %d of the %d plates with a flagged well that hold the most flagged "
            "wells; the report writes every map beside its picture (-o)."
            % (limit, len(self.maps)))

    def write_pictures(self, output, fmt, write_files):
        """Writes the strip and its JSON, then each map and its JSON, beside
        the picture OUTPUT in format FMT, through WRITE_FILES (a list of
        (path, bytes), each written whole), a map at a time."""
        (strip_path, strip_json), names = self.output_names(output)
        embedded = {id(m) for m in self.shown_maps(MULTIQC_MAPS)[0]}
        picture = self.tools.render(self.strip(), fmt)
        if fmt == "png":
            self._png["strip"] = picture
        write_files([(strip_path, picture), (strip_json, json_bytes(self.batches_data()))])
        for m, (path, json_path) in zip(self.maps, names):
            fig, centres = draw_plate(self.tools, m)
            data = dict(m, picture=os.path.basename(path))
            data["wells"] = [dict(w, pixel=centres[w["well"]]) for w in m["wells"]]
            picture = self.tools.render(fig, fmt)
            if fmt == "png" and id(m) in embedded:
                self._png[id(m)] = picture
            write_files([(path, picture), (json_path, json_bytes(data))])

    def png(self, key, draw):
        """The PNG bytes of the strip or a map: kept from -o, else drawn."""
        if key not in self._png:
            self._png[key] = self.tools.render(draw(), "png")
        return self._png[key]

    def multiqc_section(self):
        """The MultiQC section 'Morvane batches and plates': the batch
        table, the strip picture and the maps (up to MULTIQC_MAPS)."""
        description = (
            "Estimates by batch of the sample sheet: a batch whose whole distribution sits "
            "high points to a reagent or process fault rather than one sample. Below, a map of "
            "each plate that holds a flagged well, coloured by estimate, flagged wells "
            "outlined; an arrow runs from a source's well to the well it contaminated.")
        head = "".join("<th>%s</th>" % h for h in ("batch", "samples", "median", "robust SD",
                                                     "flagged"))
        body = "".join("<tr>%s</tr>" % "".join("<td>%s</td>" % html.escape(c) for c in row)
                       for row in self.batch_rows())
        parts = ["<table class=\"table table-condensed\"><thead><tr>%s</tr></thead><tbody>%s"
                 "</tbody></table>" % (head, body), png_tag(self.png("strip", self.strip))]
        maps, note = self.shown_maps(MULTIQC_MAPS)
        if note is not None:
            parts.append("<p>%s</p>" % html.escape(note))
        for m in maps:
            png = self.png(id(m), lambda: draw_plate(self.tools, m)[0])
            parts.append("<h4>Plate %s</h4>%s" % (html.escape(m["plate"]), png_tag(png)))
        return ("<!--\nid: 'morvane_plates'\nsection_name: 'Morvane batches and plates'\n"
                "description: %s\n-->\n%s\n" % (json.dumps(description), "\n".join(parts)))

    def page_data(self):
        """What the --html page's plate view shows: the batch table; for the
        strip each batch's samples as [cohort index, estimate, flagged]
        (the page has their names); and the maps (up to PAGE_MAPS)."""
        data = self.batches_data()
        data["strip"] = [[[i, self.cohort.estimate[i], int(i in self.flags.reasons)]
                          for i in b.members if math.isfinite(self.cohort.estimate[i])]
                         for b in self.batches]
        data["maps"], data["maps_note"] = self.shown_maps(PAGE_MAPS)
        return data


def png_tag(png):
    return ("<div class=\"mqc-custom-content-image\"><img style=\"max-width:100%%\" "
            "src=\"data:image/png;base64,%s\" /></div>" % base64.b64encode(png).decode("ascii"))


def json_bytes(value):
    return (json.dumps(value, indent=1, allow_nan=False) + "\n").encode("utf-8")


# ---------------------------------------------------------------- the page

PAGE_CSS = """
h2 { font-size: 1.2em; margin-top: 1.5em; }
.strip { height: 340px; position: relative; margin-bottom: 1em; }
.plate-maps { display: flex; flex-wrap: wrap; gap: 1.5em; }
figure.plate { margin: 0; flex: 0 1 620px; }
figure.plate.wells384 { flex-basis: 900px; }
figure.plate figcaption { font-weight: bold; margin-bottom: 0.3em; }
figure.plate svg { width: 100%; height: auto; }
figure.plate circle.well:hover { stroke: #1f4e9c; stroke-width: 3; }
figure.plate ul { margin: 0.3em 0; padding-left: 1.2em; font-size: 0.9em; }
"""

PAGE_HTML = """
<section id="plates">
<h2>Batches</h2>
<p class="rule">Each batch's estimates: a batch whose whole distribution sits high points to a
reagent or process fault rather than one sample.</p>
<table id="batches" class="display compact" style="width:100%%"></table>
<div class="strip"><canvas id="strip"></canvas></div>
<h2>Plates with a flagged well</h2>
<p class="rule">Wells coloured by estimate (grey: no estimate; white: no sample), flagged wells
outlined; an arrow runs from a source's well to the well it contaminated. Hover a well for its
sample.</p>
<p class="rule" id="maps-note"></p>
<div id="plate-maps" class="plate-maps"></div>
</section>
<script type="application/json" id="morvane-plates">%(data)s</script>
<script>
%(js)s
</script>
"""

PAGE_JS = r"""
"use strict";
(function () {
  var data = JSON.parse(document.getElementById("morvane-plates").textContent);
  var text = $.fn.dataTable.render.text();
  var number = function (v) { return v === null ? "nan" : v.toFixed(4); };
  var batches = $("#batches").DataTable({
    data: data.batches, pageLength: 10, order: [],
    columns: [
      {title: "batch", data: "batch", render: text},
      {title: "samples", data: "samples", className: "num"},
      {title: "median", data: function (b, type) {
        return type === "display" ? number(b.median) : (b.median === null ? -Infinity : b.median); },
       className: "num"},
      {title: "robust SD", data: function (b, type) {
        return type === "display" ? number(b.robust_sd) : (b.robust_sd === null ? -Infinity : b.robust_sd); },
       className: "num"},
      {title: "flagged", data: "flagged", className: "num"}]
  });

  // The strip: each batch at its place on x, its samples spread a little
  // sideways by fixed steps, its median as a bar.
  var clean = [], hit = [], medians = [];
  data.strip.forEach(function (samples, x) {
    samples.forEach(function (s, k) {
      if (Math.abs(s[1]) > 1) return;
      var p = {x: x + (((k * 0.6180339887) % 1) - 0.5) * 0.6, y: s[1], b: x, i: s[0]};
      (s[2] ? hit : clean).push(p);
    });
    if (data.batches[x].median !== null) medians.push({x: x, y: data.batches[x].median, b: x, i: -1});
  });
  var names = data.batches.map(function (b) { return b.batch; });
  var strip = new Chart(document.getElementById("strip"), {
    type: "scatter",
    data: {datasets: [
      {label: "sample", data: clean, backgroundColor: "rgba(31,119,180,0.55)", pointRadius: 2.5},
      {label: "flagged", data: hit, backgroundColor: "#d62728", pointRadius: 4},
      {label: "batch median", data: medians, pointStyle: "line", pointRadius: 14,
       borderColor: "#222", borderWidth: 2, backgroundColor: "#222"}]},
    options: {
      animation: false, responsive: true, maintainAspectRatio: false, parsing: false,
      scales: {x: {type: "linear", min: -0.7, max: names.length - 0.3,
                   title: {display: true, text: "batch"},
                   ticks: {stepSize: 1, autoSkip: true,
                           callback: function (v) { return Number.isInteger(v) ? names[v] : ""; }}},
               y: {title: {display: true, text: "estimate"}}},
      plugins: {tooltip: {callbacks: {
        title: function (items) {
          if (!items.length) return "";
          var p = items[0].raw;
          return p.i < 0 ? "batch " + names[p.b] : morvaneReport.table.row(p.i).data()[0];
        },
        label: function (item) {
          var p = item.raw;
          return p.i < 0 ? "median " + number(p.y) : ["batch " + names[p.b], "estimate " + number(p.y)];
        }}}}}
  });

  // The plate maps, as SVG built element by element: names only ever go in
  // as text.
  var NS = "http://www.w3.org/2000/svg";
  var LETTERS = "ABCDEFGHIJKLMNOP";
  function el(name, attrs, parent) {
    var e = document.createElementNS(NS, name);
    for (var a in attrs) e.setAttribute(a, attrs[a]);
    if (parent) parent.appendChild(e);
    return e;
  }
  function label(parent, x, y, s, size) {
    var t = el("text", {x: x, y: y, "text-anchor": "middle", "dominant-baseline": "central",
                        "font-size": size, fill: "#555"}, parent);
    t.textContent = s;
  }
  function wellTitle(w) {
    var s = w.well + " " + w.sample + ": estimate " + w.text;
    if (w.flagged) s += "\nflagged: " + w.reason;
    if (w.source) s += "\n" + w.source;
    return s;
  }
  var holder = document.getElementById("plate-maps");
  if (data.maps_note) document.getElementById("maps-note").textContent = data.maps_note;
  data.maps.forEach(function (m, k) {
    var cell = m.rows > 8 ? 24 : 40, r = cell * 0.42, pad = cell;
    var fig = document.createElement("figure");
    fig.className = m.rows > 8 ? "plate wells384" : "plate";
    fig.dataset.plate = m.plate;
    var cap = document.createElement("figcaption");
    cap.textContent = "Plate " + m.plate + " (batch " + m.batches.join(", ") + ")";
    fig.appendChild(cap);
    var svg = el("svg", {viewBox: "0 0 " + (pad + m.columns * cell) + " " + (pad + m.rows * cell)});
    var defs = el("defs", {}, svg);
    var head = el("marker", {id: "arrowhead-" + k, viewBox: "0 0 10 10", refX: 9, refY: 5,
                             markerWidth: 5, markerHeight: 5, orient: "auto-start-reverse"}, defs);
    el("path", {d: "M 0 0 L 10 5 L 0 10 z", fill: "#1f4e9c"}, head);
    for (var c = 0; c < m.columns; c++) label(svg, pad + (c + 0.5) * cell, pad / 2, String(c + 1), cell * 0.35);
    for (var q = 0; q < m.rows; q++) label(svg, pad / 2, pad + (q + 0.5) * cell, LETTERS[q], cell * 0.35);
    var at = {};
    m.wells.forEach(function (w) { at[w.row + "," + w.column] = w; });
    function centre(row, col) { return [pad + (col + 0.5) * cell, pad + (row + 0.5) * cell]; }
    for (var row = 0; row < m.rows; row++) {
      for (var col = 0; col < m.columns; col++) {
        var w = at[row + "," + col], p = centre(row, col);
        var circle = el("circle", {cx: p[0], cy: p[1], r: r}, svg);
        var title = el("title", {}, circle);
        if (!w) {
          circle.setAttribute("class", "empty");
          circle.setAttribute("fill", "#ffffff");
          circle.setAttribute("stroke", "#d0d0d0");
          title.textContent = LETTERS[row] + (col + 1) + ": no sample";
          continue;
        }
        circle.setAttribute("class", w.flagged ? "well flagged" : "well");
        circle.dataset.well = w.well;
        circle.setAttribute("fill", w.colour);
        circle.setAttribute("stroke", w.flagged ? "#000" : "#b0b0b0");
        circle.setAttribute("stroke-width", w.flagged ? (m.rows > 8 ? 2.5 : 3.5) : 1);
        title.textContent = wellTitle(w);
      }
    }
    m.arrows.forEach(function (a) {
      var p0 = centre(a.from_place[0], a.from_place[1]), p1 = centre(a.to_place[0], a.to_place[1]);
      var dx = p1[0] - p0[0], dy = p1[1] - p0[1], len = Math.sqrt(dx * dx + dy * dy) || 1;
      var line = el("line", {"class": "arrow", x1: p0[0] + dx / len * r * 0.5, y1: p0[1] + dy / len * r * 0.5,
                             x2: p1[0] - dx / len * r * 1.05, y2: p1[1] - dy / len * r * 1.05,
                             stroke: "#1f4e9c", "stroke-width": m.rows > 8 ? 2 : 3,
                             "marker-end": "url(#arrowhead-" + k + ")"}, svg);
      line.dataset.from = a.from;
      line.dataset.to = a.to;
      el("title", {}, line).textContent = a.source + " (" + a.from + ") into " + a.sample + " (" + a.to + ")";
    });
    fig.appendChild(svg);
    var list = document.createElement("ul");
    m.wells.forEach(function (w) {
      if (!w.flagged) return;
      var li = document.createElement("li");
      li.textContent = w.well + " " + w.sample + " " + w.text + (w.source ? " (" + w.source + ")" : "");
      list.appendChild(li);
    });
    fig.appendChild(list);
    holder.appendChild(fig);
  });
  window.morvanePlates = {batches: batches, strip: strip};
})();
"""


def page_section(report, json_text, script_text):
    """The --html page's batches and plates: (style, body); JSON_TEXT and
    SCRIPT_TEXT make data and code safe inside a script element."""
    return PAGE_CSS, PAGE_HTML % {"data": json_text(report.page_data()),
                                  "js": script_text(PAGE_JS)}
