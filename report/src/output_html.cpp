// The summary as a self-contained web page: no script, nothing fetched.
#include <stdio.h>

#include <algorithm>

#include "output.h"
#include "output_parts.h"

namespace report {

std::string HtmlText(const std::string& value) {
  std::string out;
  for (char ch : value) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += Hex(c);
        else out += char(c);
    }
  }
  return out;
}

namespace {

// One bar of shares, stretched to whatever width the page gives it; it
// holds no text, so the stretching distorts nothing, and each piece names
// its state and count for a pointer that rests on it.
std::string ShareBar(const uint64_t counts[kStateCount], const char* cssClass) {
  uint64_t all = 0;
  for (int k = 0; k < kStateCount; ++k) all += counts[k];
  std::string svg = "<svg class=\"" + std::string(cssClass) +
                    "\" viewBox=\"0 0 1000 10\" preserveAspectRatio=\"none\" role=\"img\" "
                    "xmlns=\"http://www.w3.org/2000/svg\">";
  if (all == 0) return svg + "<rect width=\"1000\" height=\"10\" fill=\"#eee\"/></svg>";
  double x = 0;
  // Healthy first from the left, the rest in the order of the states.
  int order[kStateCount];
  order[0] = kHealthy;
  for (int k = 0, n = 1; k < kStateCount; ++k)
    if (k != kHealthy) order[n++] = k;
  for (int k : order) {
    if (counts[k] == 0) continue;
    double w = 1000.0 * double(counts[k]) / double(all);
    char rect[300];
    // A white edge between pieces, as thin at any width, keeps two pieces
    // of like grey apart in print.
    snprintf(rect, sizeof rect,
             "<rect x=\"%.2f\" width=\"%.2f\" height=\"10\" fill=\"%s\" stroke=\"#fff\" "
             "stroke-width=\"1\" vector-effect=\"non-scaling-stroke\"/>",
             x, w, kStateColours[k]);
    svg += "<g><title>" + std::string(kStateTitles[k]) + ": " + Number(counts[k]) + "</title>" +
           rect + "</g>";
    x += w;
  }
  return svg + "</svg>";
}

std::string Swatch(int state) {
  return "<span class=\"sw\" style=\"background:" + std::string(kStateColours[state]) +
         "\"></span>";
}

std::string StateLabel(const std::string& name) {
  State state;
  if (!ParseStateName(name, &state)) return HtmlText(name);
  return Swatch(state) + HtmlText(name);
}

// `stateColumns`: columns that hold a state's name, drawn with its colour.
void AppendHtmlTable(const Table& table, size_t most, std::string* out,
                     const std::vector<size_t>& stateColumns = {}) {
  if (table.rows.empty()) {
    *out += "<p>none</p>\n";
    return;
  }
  *out += "<div class=\"wide\"><table>\n<thead><tr>";
  for (size_t c = 0; c < table.header.size(); ++c) {
    bool number = IsNumberColumn(table, c);
    *out += (number ? "<th class=\"n\">" : "<th>") + HtmlText(table.header[c]) + "</th>";
  }
  *out += "</tr></thead>\n<tbody>\n";
  size_t shown = 0;
  for (const auto& row : table.rows) {
    if (shown++ == most) break;
    *out += "<tr>";
    for (size_t c = 0; c < row.size(); ++c) {
      bool number = IsNumberColumn(table, c);
      bool state = std::find(stateColumns.begin(), stateColumns.end(), c) != stateColumns.end();
      // A long free text wraps anywhere, the rest only between words, so
      // that a narrow page keeps names whole and scrolls the table instead.
      const char* open = number                         ? "<td class=\"n\">"
                         : state                        ? "<td class=\"s\">"
                         : c + 1 == row.size() && c > 0 ? "<td class=\"t\">"
                                                        : "<td>";
      *out += open + (state ? StateLabel(row[c]) : HtmlText(row[c])) + "</td>";
    }
    *out += "</tr>\n";
  }
  *out += "</tbody>\n</table></div>\n";
  if (table.rows.size() > most)
    *out += "<p class=\"more\">and " + Number(table.rows.size() - most) +
            " more, not listed here; the CSV and JSON lines have every desktop.</p>\n";
}

const char kStyle[] =
    "body{font-family:sans-serif;margin:1.5em;color:#222;max-width:80em}\n"
    "h1{margin-bottom:.2em}\nh2{margin-top:1.6em;border-bottom:2px solid #ccc}\n"
    ".asof{color:#555;margin-top:0}\n"
    ".big{font-size:1.6em;margin:.3em 0}\n"
    ".chips{display:flex;flex-wrap:wrap;gap:.4em .8em;padding:0;list-style:none}\n"
    ".chips li{border:1px solid #bbb;padding:.2em .5em;white-space:nowrap}\n"
    ".sw{display:inline-block;width:.9em;height:.9em;margin-right:.35em;vertical-align:-.1em;"
    "border:1px solid #444;-webkit-print-color-adjust:exact;print-color-adjust:exact}\n"
    "svg.all{width:100%;height:1.6em;display:block;border:1px solid #444}\n"
    "svg.site{width:100%;min-width:6em;height:1em;display:block}\n"
    ".wide{overflow-x:auto}\n"
    "table{border-collapse:collapse;margin:.5em 0 1em}\n"
    "th,td{border:1px solid #bbb;padding:.2em .5em;text-align:left;vertical-align:top;"
    "overflow-wrap:break-word}\n"
    "td.s{white-space:nowrap}\ntd.t{overflow-wrap:anywhere;min-width:12em}\n"
    "th{background:#f0f0f0}\nth.n{text-align:right}\ntd.n{text-align:right;white-space:nowrap}\n"
    "td.bar{width:30%;min-width:8em;vertical-align:middle}\n"
    ".more{color:#555}\n"
    "@media print{body{margin:0;max-width:none}.wide{overflow:visible}"
    "thead{display:table-header-group}tr{break-inside:avoid}h2,h3{break-after:avoid}"
    "svg,.sw{-webkit-print-color-adjust:exact;print-color-adjust:exact}}\n";

void AppendHeadline(const Summary& s, std::string* out) {
  uint64_t attention = s.desktops - s.states[kHealthy];
  *out += "<p class=\"big\"><strong>" + Number(s.desktops) + "</strong> desktops read: <strong>" +
          Percent(s.states[kHealthy], s.desktops) + "</strong> healthy, <strong>" +
          Number(attention) + "</strong> need attention.</p>\n";
  *out += ShareBar(s.states, "all") + "\n<ul class=\"chips\">\n";
  for (int k : {int(kHealthy), 0, 1, 2, 3, 4, 5, 6}) {
    *out += "<li>" + Swatch(k) + HtmlText(kStateTitles[k]) + ": <strong>" + Number(s.states[k]) +
            "</strong> (" + Percent(s.states[k], s.desktops) + ")</li>\n";
  }
  *out += "</ul>\n";
}

void AppendChanges(const Summary& s, const SummaryLimits& limits, std::string* out) {
  if (s.changes.empty()) return;
  *out += "<h2>" + HtmlText(s.changes[0].title) + "</h2>\n";
  AppendHtmlTable(s.changes[0], SIZE_MAX, out, {0});
  if (!s.changes[0].note.empty()) *out += "<p>" + HtmlText(s.changes[0].note) + "</p>\n";
  *out +=
      "<h3>" + HtmlText(s.changes[1].title) + " (" + Number(s.changes[1].rows.size()) + ")</h3>\n";
  AppendHtmlTable(s.changes[1], limits.pageChanges, out, {2, 3});
}

void AppendSites(const Summary& s, const SummaryLimits& limits, std::string* out) {
  if (s.siteCounts.empty()) return;
  *out += "<h2>Sites</h2>\n<p>The sites with the most desktops needing attention first; each bar "
          "is the site's desktops by state, healthy from the left.</p>\n"
          "<div class=\"wide\"><table>\n<thead><tr><th>site</th><th class=\"n\">desktops</th>"
          "<th class=\"n\">healthy</th><th class=\"n\">need attention</th><th>by state</th>"
          "<th>largest problem</th></tr></thead>\n<tbody>\n";
  size_t shown = 0;
  for (const auto& site : s.siteCounts) {
    if (shown++ == limits.pageSites) break;
    uint64_t all = 0, worst = 0;
    int worstState = -1;
    for (int k = 0; k < kStateCount; ++k) {
      all += site.second[size_t(k)];
      if (k != kHealthy && site.second[size_t(k)] > worst) {
        worst = site.second[size_t(k)];
        worstState = k;
      }
    }
    *out += "<tr><td>" + HtmlText(site.first) + "</td><td class=\"n\">" + Number(all) +
            "</td><td class=\"n\">" + Percent(site.second[kHealthy], all) +
            "</td><td class=\"n\">" + Number(all - site.second[kHealthy]) +
            "</td><td class=\"bar\">" + ShareBar(site.second.data(), "site") + "</td><td>" +
            (worstState < 0 ? std::string("none")
                            : StateLabel(kStateNames[worstState]) + " " + Number(worst)) +
            "</td></tr>\n";
  }
  *out += "</tbody>\n</table></div>\n";
  if (s.siteCounts.size() > limits.pageSites)
    *out += "<p class=\"more\">and " + Number(s.siteCounts.size() - limits.pageSites) +
            " more sites, in the table below.</p>\n";
  *out += "<h3>Sites by state</h3>\n";
  AppendHtmlTable(s.siteTable, SIZE_MAX, out);
}

void AppendAttention(const Summary& s, const SummaryLimits& limits, std::string* out) {
  *out += "<h2>Desktops needing attention</h2>\n";
  bool any = false;
  for (const Table& t : s.lists) {
    if (!NeedsAttention(t.state) || s.states[t.state] == 0) continue;
    any = true;
    *out += "<h3>" + Swatch(t.state) + HtmlText(kStateTitles[t.state]) + " (" +
            Number(s.states[t.state]) + ")</h3>\n";
    Table shown = t;
    // The list may hold fewer than the state's desktops: the rest were
    // never kept, and the page says how many.
    AppendHtmlTable(shown, limits.pageList, out);
    if (t.rows.size() <= limits.pageList && s.states[t.state] > t.rows.size())
      *out += "<p class=\"more\">and " + Number(s.states[t.state] - t.rows.size()) +
              " more, not listed here; the CSV and JSON lines have every desktop.</p>\n";
  }
  if (!any) *out += "<p>none</p>\n";
}

void AppendDetails(const Summary& s, std::string* out) {
  // Templates and servers first, as an administrator asks next; then the
  // remaining counts of the summary.
  std::vector<const Table*> details;
  for (const Table& t : s.details)
    if (t.title == "Templates" || t.title == "Mail servers") details.push_back(&t);
  for (const Table& t : s.details)
    if (t.title != "Templates" && t.title != "Mail servers") details.push_back(&t);
  for (const Table* t : details) {
    *out += "<h2>" + HtmlText(t->title) + "</h2>\n";
    AppendHtmlTable(*t, SIZE_MAX, out);
  }
  *out += "<h2>States</h2>\n";
  AppendHtmlTable(s.stateTable, SIZE_MAX, out, {0});
}

}  // namespace

std::string RenderHtml(const Summary& s, const SummaryLimits& limits) {
  std::string out = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                    "<title>Mail replication report</title>\n<style>\n" +
                    std::string(kStyle) +
                    "</style>\n</head>\n<body>\n<h1>Mail replication report</h1>\n" +
                    "<p class=\"asof\">As of " + HtmlText(s.asOf) + "</p>\n";
  AppendHeadline(s, &out);
  AppendChanges(s, limits, &out);
  AppendSites(s, limits, &out);
  AppendAttention(s, limits, &out);
  AppendDetails(s, &out);
  out += "</body>\n</html>\n";
  return out;
}

}  // namespace report
