"""The report page of morvane-report --html: one self-contained HTML file.

Every script and style is inlined from Debian's packages (libjs-chart.js for
the plots, libjs-jquery and libjs-jquery-datatables for the table), so the
page works opened from disk with no network. The cohort travels as JSON in
a script element of its own type, read with JSON.parse: sample names are
data, and the page only ever sets them as text, never as markup."""

import base64
import json
import math
import os
import re

JS_ROOT = "/usr/share/javascript"
LIBRARIES = {
    "chart": ("libjs-chart.js", "chart.js/chart.min.js"),
    "jquery": ("libjs-jquery", "jquery/jquery.min.js"),
    "datatables": ("libjs-jquery-datatables", "jquery-datatables/jquery.dataTables.min.js"),
    "datatables_css": ("libjs-jquery-datatables", "jquery-datatables/css/jquery.dataTables.min.css"),
}


class PageError(Exception):
    """A library the page needs is missing; the message names its package."""


def read_library(key, root=JS_ROOT):
    package, rel = LIBRARIES[key]
    path = os.path.join(root, rel)
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except OSError as e:
        raise PageError("--html needs Debian's %s (%s: %s)" % (package, path, e.strerror))


def inline_images(css, css_dir):
    """CSS with each url(...) of an image beside it replaced by a data: URI:
    from file:// a page may not load files next to it."""
    def data_uri(match):
        path = os.path.normpath(os.path.join(css_dir, match.group(2)))
        try:
            with open(path, "rb") as f:
                data = base64.b64encode(f.read()).decode("ascii")
        except OSError:
            return "none"
        return 'url("data:image/png;base64,%s")' % data
    return re.sub(r"""url\((["']?)([^"')]+\.png)\1\)""", data_uri, css)


def script_text(text):
    # "</script" inside an inlined script would end the element early.
    return text.replace("</script", "<\\/script")


def json_text(value):
    """JSON that can stand inside a script element: <, > and & escaped, so
    that no sample name can close the element or open a comment."""
    text = json.dumps(value, separators=(",", ":"), allow_nan=False)
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


def finite_or_none(value):
    return value if value is not None and math.isfinite(value) else None


def cohort_data(cohort, flags, rule, printable, summary):
    """What the page shows: columns, one row per sample, the rule."""
    stats = any(p is not None for p in cohort.pval)
    columns = ["sample_id", "morvane", "Nhom"]
    if stats:
        columns += ["stderr", "pval", "callrate"]
    columns.append("reason")
    if cohort.sources is not None:
        columns += ["source_id", "source_fraction", "improvement"]
    rows = []
    for i, name in enumerate(cohort.names):
        # Numbers as numbers for sorting and plotting, nan as null; the
        # table shows each as the plugin printed it.
        row = [printable(name), finite_or_none(cohort.estimate[i]), cohort.texts[i],
               finite_or_none(cohort.nhom_value[i]), cohort.nhom[i]]
        if stats:
            row += [cohort.se[i] if math.isfinite(cohort.se[i]) else None,
                    finite_or_none(cohort.pval[i]), cohort.pval_text[i] or "",
                    cohort.callrate_text[i] or ""]
        row.append(flags.reasons.get(i, ""))
        if cohort.sources is not None:
            source, fraction, improvement = cohort.sources.get(i, ("-", "-", "-"))
            row += [printable(source), fraction, improvement]
        rows.append(row)
    return {"columns": columns, "stats": stats, "sources": cohort.sources is not None,
            "rows": rows, "rule": rule, "summary": summary,
            "median": finite_or_none(flags.median), "robust_sd": finite_or_none(flags.robust_sd)}


PAGE = """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Morvane contamination report</title>
<style>%(datatables_css)s</style>
<style>
body { font-family: "DejaVu Sans", Arial, sans-serif; font-size: 14px; margin: 1em 2em; color: #222; }
h1 { font-size: 1.5em; margin-bottom: 0.2em; }
.rule { color: #555; margin: 0.2em 0 1em; }
.plots { display: flex; flex-wrap: wrap; gap: 1em; }
.plot { flex: 1 1 480px; min-width: 320px; height: 380px; position: relative; }
.plot-tools { margin: 0.3em 0 1em; color: #555; font-size: 0.9em; }
button { font-size: 0.9em; }
table.dataTable tbody tr.flagged td { background-color: #fde2e1; }
table.dataTable tbody tr.flagged td:first-child { font-weight: bold; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
%(extra_css)s</style>
</head>
<body>
<h1>Morvane contamination report</h1>
<p id="summary"></p>
<p class="rule" id="rule"></p>
<div class="plots">
  <div class="plot"><canvas id="scatter"></canvas></div>
  <div class="plot"><canvas id="ranked"></canvas></div>
</div>
<p class="plot-tools">Drag across a plot to zoom into that box; double-click it or
<button id="reset-zoom" type="button">reset zoom</button>. Hover or tap a point for the sample.</p>
<table id="samples" class="display compact" style="width:100%%"></table>
<script type="application/json" id="morvane-data">%(data)s</script>
<script>%(jquery)s</script>
<script>%(datatables)s</script>
<script>%(chart)s</script>
<script>
%(page_js)s
</script>
%(extra_html)s</body>
</html>
"""

PAGE_JS = r"""
"use strict";
(function () {
  var data = JSON.parse(document.getElementById("morvane-data").textContent);
  var cols = data.columns, rows = data.rows;
  document.getElementById("summary").textContent = data.summary;
  document.getElementById("rule").textContent = data.rule;

  // Row layout: name, estimate, estimate text, nhom, nhom text,
  // [stderr, pval, pval text, callrate text], reason, [source, fraction, improvement].
  var R = {name: 0, est: 1, estText: 2, nhom: 3, nhomText: 4};
  var k = 5;
  if (data.stats) { R.se = k; R.pval = k + 1; R.pvalText = k + 2; R.callrate = k + 3; k += 4; }
  R.reason = k++;
  if (data.sources) { R.source = k; R.fraction = k + 1; R.improvement = k + 2; }

  function flagged(row) { return row[R.reason] !== ""; }

  // ---- the table
  var text = $.fn.dataTable.render.text();
  function numberColumn(title, value, shown) {
    return {title: title, className: "num", type: "num",
            data: function (row, type) {
              if (type === "sort" || type === "type") {
                var v = row[value];
                return v === null ? -Infinity : v;
              }
              return text.display(row[shown]);
            }};
  }
  function textColumn(title, index) {
    return {title: title, data: function (row, type) {
      return type === "display" ? text.display(row[index]) : row[index];
    }};
  }
  var columns = [textColumn("sample_id", R.name), numberColumn("morvane", R.est, R.estText),
                 numberColumn("Nhom", R.nhom, R.nhomText)];
  if (data.stats) {
    columns.push(numberColumn("pval", R.pval, R.pvalText));
    columns.push(textColumn("callrate", R.callrate));
  }
  columns.push(textColumn("reason", R.reason));
  if (data.sources) {
    columns.push(textColumn("source_id", R.source));
    columns.push(textColumn("source_fraction", R.fraction));
    columns.push(textColumn("improvement", R.improvement));
  }
  var table = $("#samples").DataTable({
    data: rows, columns: columns, deferRender: true, pageLength: 25,
    order: [[1, "desc"]],
    createdRow: function (tr, row) { if (flagged(row)) tr.classList.add("flagged"); }
  });

  // ---- the plots
  function tooltipLines(row) {
    var lines = ["estimate " + row[R.estText], "Nhom " + row[R.nhomText]];
    if (data.stats) lines.push("pval " + row[R.pvalText]);
    if (data.sources && flagged(row)) {
      var s = row[R.source];
      lines.push("source " + (s === "." ? "none found" : s === "-" ? "not scored" : s));
    }
    if (flagged(row)) lines.push("flagged: " + row[R.reason]);
    return lines;
  }
  var drawn = [];
  for (var i = 0; i < rows.length; i++)
    if (rows[i][R.est] !== null && rows[i][R.nhom] !== null) drawn.push(i);
  var ranked = drawn.slice().sort(function (a, b) { return rows[a][R.est] - rows[b][R.est]; });
  function points(list, x) {
    var clean = [], hit = [];
    list.forEach(function (i, rank) {
      var p = {x: x(i, rank), y: rows[i][R.est], i: i};
      (flagged(rows[i]) ? hit : clean).push(p);
    });
    return [clean, hit];
  }
  function band(chart) {
    if (data.median === null || data.robust_sd === null) return;
    var y = chart.scales.y, area = chart.chartArea, ctx = chart.ctx;
    ctx.save();
    ctx.fillStyle = "rgba(128,128,128,0.15)";
    var top = y.getPixelForValue(data.median + data.sd * data.robust_sd);
    var bottom = y.getPixelForValue(data.median - data.sd * data.robust_sd);
    ctx.beginPath();
    ctx.rect(area.left, area.top, area.right - area.left, area.bottom - area.top);
    ctx.clip();
    ctx.fillRect(area.left, top, area.right - area.left, bottom - top);
    if (data.threshold !== null) {
      var t = y.getPixelForValue(data.threshold);
      ctx.strokeStyle = "#d62728"; ctx.setLineDash([6, 4]);
      ctx.beginPath(); ctx.moveTo(area.left, t); ctx.lineTo(area.right, t); ctx.stroke();
    }
    ctx.restore();
  }
  var zoomBox = {};
  // Each axis spans the drawn points with a little room: a logarithmic
  // axis left to itself runs out to whole powers of ten.
  function span(list, value, log) {
    var lo = Infinity, hi = -Infinity;
    list.forEach(function (p) { var v = p[value]; if (v < lo) lo = v; if (v > hi) hi = v; });
    if (lo > hi) return {};
    if (log) return {min: lo / 1.15, max: hi * 1.15};
    var pad = hi > lo ? (hi - lo) * 0.04 : Math.abs(lo) * 0.1 || 1;
    return {min: lo - pad, max: hi + pad};
  }
  function makeChart(id, sets, xTitle, xType) {
    var canvas = document.getElementById(id);
    var all = sets[0].concat(sets[1]);
    // The threshold line stays in sight.
    var ys = all.concat(Math.abs(data.threshold) <= 1 ? [{y: data.threshold}] : []);
    var home = {x: span(all, "x", xType === "logarithmic"), y: span(ys, "y", false)};
    var chart = new Chart(canvas, {
      type: "scatter",
      data: {datasets: [
        {label: "sample", data: sets[0], backgroundColor: "rgba(31,119,180,0.55)", pointRadius: 2.5},
        {label: "flagged", data: sets[1], backgroundColor: "#d62728", pointRadius: 4}]},
      options: {
        animation: false, responsive: true, maintainAspectRatio: false, parsing: false,
        scales: {x: {type: xType, min: home.x.min, max: home.x.max, ticks: {includeBounds: false},
                     title: {display: true, text: xTitle}},
                 y: {min: home.y.min, max: home.y.max, ticks: {includeBounds: false},
                     title: {display: true, text: "estimate"}}},
        plugins: {
          legend: {display: true},
          tooltip: {callbacks: {
            title: function (items) { return items.length ? rows[items[0].raw.i][R.name] : ""; },
            label: function (item) { return tooltipLines(rows[item.raw.i]); }}}}
      },
      plugins: [{id: "band", beforeDatasetsDraw: band}, {id: "zoombox", afterDraw: function (c) {
        var b = zoomBox[id];
        if (!b) return;
        c.ctx.save(); c.ctx.strokeStyle = "#444"; c.ctx.setLineDash([3, 3]);
        c.ctx.strokeRect(b.x0, b.y0, b.x1 - b.x0, b.y1 - b.y0); c.ctx.restore();
      }}]
    });
    // A small zoom of the page's own (Debian packages no zoom plugin):
    // drag a box, double-click to go back.
    function at(ev) { var r = canvas.getBoundingClientRect(); return {x: ev.clientX - r.left, y: ev.clientY - r.top}; }
    canvas.addEventListener("mousedown", function (ev) { var p = at(ev); zoomBox[id] = {x0: p.x, y0: p.y, x1: p.x, y1: p.y}; });
    canvas.addEventListener("mousemove", function (ev) {
      var b = zoomBox[id]; if (!b) return; var p = at(ev); b.x1 = p.x; b.y1 = p.y; chart.draw(); });
    canvas.addEventListener("mouseup", function () {
      var b = zoomBox[id]; zoomBox[id] = null;
      if (!b || Math.abs(b.x1 - b.x0) < 5 || Math.abs(b.y1 - b.y0) < 5) { chart.draw(); return; }
      var xs = [chart.scales.x.getValueForPixel(b.x0), chart.scales.x.getValueForPixel(b.x1)].sort(function (a, c) { return a - c; });
      var ys = [chart.scales.y.getValueForPixel(b.y0), chart.scales.y.getValueForPixel(b.y1)].sort(function (a, c) { return a - c; });
      chart.options.scales.x.min = xs[0]; chart.options.scales.x.max = xs[1];
      chart.options.scales.y.min = ys[0]; chart.options.scales.y.max = ys[1];
      chart.update("none");
    });
    canvas.addEventListener("dblclick", function () { reset(chart); });
    chart.morvaneHome = home;
    return chart;
  }
  function reset(chart) {
    ["x", "y"].forEach(function (a) {
      chart.options.scales[a].min = chart.morvaneHome[a].min;
      chart.options.scales[a].max = chart.morvaneHome[a].max;
    });
    chart.update("none");
  }
  // Nhom on a logarithmic axis when it spans more than a decade (runs of
  // very different sizes), else on a plain one.
  var nhoms = drawn.map(function (i) { return rows[i][R.nhom]; });
  var logNhom = nhoms.length > 0 && nhoms.every(function (v) { return v > 0; }) &&
      Math.max.apply(null, nhoms) > 10 * Math.min.apply(null, nhoms);
  var charts = [
    makeChart("scatter", points(drawn, function (i) { return rows[i][R.nhom]; }), "Nhom", logNhom ? "logarithmic" : "linear"),
    makeChart("ranked", points(ranked, function (i, rank) { return rank + 1; }), "rank of the estimate", "linear")];
  document.getElementById("reset-zoom").addEventListener("click", function () { charts.forEach(reset); });
  // When the page finished its first draw, for the benchmark.
  window.morvaneReport = {table: table, charts: charts, readyAt: performance.now()};
})();
"""


def page(cohort, flags, threshold, sd, rule, printable, root=JS_ROOT, extra=("", "")):
    """The page's text. RULE is what flags a sample, in words; EXTRA is a
    section's (style, body) to add after the table, its scripts
    included, which runs once the libraries are in."""
    n_flagged = sum(1 for i in flags.reasons if math.isfinite(cohort.estimate[i]))
    n_none = len(flags.reasons) - n_flagged
    summary = "%d samples; %d flagged" % (len(cohort.names), n_flagged)
    if n_none:
        summary += "; %d without an estimate" % n_none
    data = cohort_data(cohort, flags, rule, printable, summary + ".")
    data["threshold"] = threshold
    data["sd"] = sd
    css_rel = LIBRARIES["datatables_css"][1]
    css = inline_images(read_library("datatables_css", root),
                        os.path.dirname(os.path.join(root, css_rel)))
    return PAGE % {
        "datatables_css": css.replace("</style", "<\\/style"),
        "data": json_text(data),
        "jquery": script_text(read_library("jquery", root)),
        "datatables": script_text(read_library("datatables", root)),
        "chart": script_text(read_library("chart", root)),
        "page_js": PAGE_JS,
        "extra_css": extra[0],
        "extra_html": extra[1],
    }
