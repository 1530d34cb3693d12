// The summary as a self-contained web page: no script, nothing fetched.
#include <stdio.h>

#include <algorithm>
#include <functional>
#include <map>

#include "html_trend.h"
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

// Where the page lists a state's desktops, a site's, a move's. Sites go by
// their place in the page's order, as a site's name may hold anything.
std::string StateAnchor(int state) { return "state-" + std::string(kStateNames[state]); }
std::string SiteAnchor(size_t site) { return "site-" + std::to_string(site); }

std::string Link(const std::string& anchor, const std::string& html) {
  return anchor.empty() ? html : "<a href=\"#" + anchor + "\">" + html + "</a>";
}

// A count of no desktops leads nowhere: the page has no list for it.
std::string CountLink(const std::string& anchor, uint64_t n, const std::string& shown) {
  return Link(n == 0 ? std::string() : anchor, HtmlText(shown));
}
std::string CountLink(const std::string& anchor, uint64_t n) {
  return CountLink(anchor, n, Number(n));
}

// What the page knows of its own anchors while it is drawn.
struct Anchors {
  std::map<std::string, size_t> sites;  // a site's name (as a table shows it): its place
  std::string Site(const std::string& name) const {
    auto it = sites.find(name);
    return it == sites.end() ? std::string() : SiteAnchor(it->second);
  }
};

// A state's name or title, with its colour and a link to its desktops; a
// word that is no state ("(new)", "all desktops") as it is.
std::string StateLabel(const std::string& name) {
  State state;
  if (!ParseStateName(name, &state)) return HtmlText(name);
  return Link(StateAnchor(state), Swatch(state) + HtmlText(name));
}

// What a cell of a table links to: a state's list, a site's, or nothing.
using CellLink = std::function<std::string(const std::vector<std::string>& row, size_t column)>;

// `stateColumns`: columns that hold a state's name, drawn with its colour
// and linked to its list. `cards`: on a narrow screen each row becomes a
// block of its own with the column's name before each value, so that
// nothing runs off the right edge.
struct TableLook {
  std::vector<size_t> stateColumns;
  CellLink link;
  bool cards = false;
};

void AppendHtmlRows(const Table& table, size_t from, size_t to, const TableLook& look,
                    std::string* out) {
  *out += look.cards ? "<div class=\"wide\"><table class=\"cards\">\n<thead><tr>"
                     : "<div class=\"wide\"><table>\n<thead><tr>";
  for (size_t c = 0; c < table.header.size(); ++c) {
    bool number = IsNumberColumn(table, c);
    *out += (number ? "<th class=\"n\">" : "<th>") + HtmlText(table.header[c]) + "</th>";
  }
  *out += "</tr></thead>\n<tbody>\n";
  for (size_t r = from; r < to && r < table.rows.size(); ++r) {
    const std::vector<std::string>& row = table.rows[r];
    *out += "<tr>";
    for (size_t c = 0; c < row.size(); ++c) {
      bool number = IsNumberColumn(table, c);
      bool state = std::find(look.stateColumns.begin(), look.stateColumns.end(), c) !=
                   look.stateColumns.end();
      // A long free text wraps anywhere, the rest only between words, so
      // that a narrow page keeps names whole.
      std::string cls = number ? "n" : state ? "s" : c + 1 == row.size() && c > 0 ? "t" : "";
      std::string open = "<td";
      if (!cls.empty()) open += " class=\"" + cls + "\"";
      if (look.cards && c < table.header.size())
        open += " data-h=\"" + HtmlText(table.header[c]) + "\"";
      std::string cell = state ? StateLabel(row[c]) : HtmlText(row[c]);
      if (!state && look.link) cell = Link(look.link(row, c), cell);
      *out += open + ">" + cell + "</td>";
    }
    *out += "</tr>\n";
  }
  *out += "</tbody>\n</table></div>\n";
}

// The first `open` rows in sight, the rest in a collapsed section: every
// row is on the page, and the page stays short to read.
void AppendHtmlTable(const Table& table, size_t open, const TableLook& look, std::string* out) {
  if (table.rows.empty()) {
    *out += "<p>none</p>\n";
    return;
  }
  AppendHtmlRows(table, 0, open, look, out);
  if (table.rows.size() <= open) return;
  *out += "<details><summary>the other " + Number(table.rows.size() - open) + "</summary>\n";
  AppendHtmlRows(table, open, table.rows.size(), look, out);
  *out += "</details>\n";
}

const char kStyle[] =
    "body{font-family:sans-serif;margin:1.5em;color:#222;max-width:80em}\n"
    "h1{margin-bottom:.2em}\nh2{margin-top:1.6em;border-bottom:2px solid #ccc}\n"
    ".asof{color:#555;margin-top:0}\n"
    ".big{font-size:1.6em;margin:.3em 0}\n"
    ".delta{color:#555;font-size:.7em;white-space:nowrap}\n"
    ".chips{display:flex;flex-wrap:wrap;gap:.4em .8em;padding:0;list-style:none}\n"
    ".chips li{border:1px solid #bbb;padding:.2em .5em}\n"
    ".sw{display:inline-block;width:.9em;height:.9em;margin-right:.35em;vertical-align:-.1em;"
    "border:1px solid #444;-webkit-print-color-adjust:exact;print-color-adjust:exact}\n"
    "a{color:inherit}\na:hover{color:#06c}\n"
    "svg.all{width:100%;height:1.6em;display:block;border:1px solid #444}\n"
    "svg.site{width:100%;min-width:6em;height:1em;display:block}\n"
    "svg.trend{width:100%;max-width:45em;height:auto;display:block}\nsvg.trend .m{display:none}\n"
    ".wide{overflow-x:auto}\n"
    "table{border-collapse:collapse;margin:.5em 0 1em}\n"
    "th,td{border:1px solid #bbb;padding:.2em .5em;text-align:left;vertical-align:top;"
    "overflow-wrap:break-word}\n"
    "td.s{white-space:nowrap}\ntd.t{overflow-wrap:anywhere;min-width:12em}\n"
    "th{background:#f0f0f0}\nth.n{text-align:right}\ntd.n{text-align:right;white-space:nowrap}\n"
    "td.bar{width:30%;min-width:8em;vertical-align:middle}\n"
    "details{margin:.3em 0 1em}\nsummary{cursor:pointer;color:#06c}\n"
    ".more{color:#555}\n"
    ".since{margin:.2em 0 .6em}\n.index{font-size:.9em;color:#555}\n"
    "@media (max-width:40em){body{margin:.6em}.big{font-size:1.25em}"
    "table:not(.cards) th,table:not(.cards) td{padding:.15em .3em;font-size:.85em}"
    "table.cards,table.cards tbody,table.cards tr,table.cards td{display:block;width:auto}"
    "table.cards thead{display:none}table.cards tr{border:1px solid #bbb;margin:0 0 .5em}"
    "table.cards td{border:none;min-width:0;text-align:left;white-space:normal;"
    "overflow-wrap:anywhere}"
    "table.cards td[data-h]::before{content:attr(data-h) \": \";color:#555}"
    "table.cards td.bar::before{display:block}"
    "svg.trend text{font-size:20px}svg.trend .d{display:none}svg.trend .m{display:inline}}\n"
    "@media print{body{margin:0;max-width:none}.wide{overflow:visible}"
    "thead{display:table-header-group}tr{break-inside:avoid}h2,h3{break-after:avoid}"
    "svg,.sw{-webkit-print-color-adjust:exact;print-color-adjust:exact}}\n";

std::string SignedNumber(int64_t n) { return (n > 0 ? "+" : "") + std::to_string(n); }

// A move: the desktops that went from one state to another since the
// earlier run, "(new)" and "(gone)" for those that came and went.
struct Move {
  std::string from, to;  // as the table of changes shows them
  Table rows;            // the first `keep` of its desktops
  size_t count = 0;      // all of them
};

std::string MoveWord(const std::string& shown) {
  if (shown == "(new)") return "new";
  if (shown == "(gone)") return "gone";
  return shown;
}

std::string MoveAnchor(const Move& m) { return "move-" + MoveWord(m.from) + "-" + MoveWord(m.to); }

std::string MoveTitle(const Move& m) {
  if (m.from == "(new)") return "new, " + m.to;
  if (m.to == "(gone)") return m.from + ", gone";
  std::string title = m.from + " \xE2\x86\x92 " + m.to;
  return m.to == kStateNames[kHealthy] ? title + " (recovered)" : title;
}

int StateRank(const std::string& shown) {
  State state;
  return ParseStateName(shown, &state) ? int(state) : kStateCount;
}

// Grouped by the state they are in now, in the order of the states, gone
// last; within that by the state they came from, healthy first (the moves
// that most need a look), new last. Each move keeps its desktops in the
// order the table had them, the order of every list, and at most `keep` of
// them, as a state's list does.
std::vector<Move> Moves(const Table& changed, size_t keep) {
  auto fromRank = [](const std::string& shown) {
    return shown == kStateNames[kHealthy] ? -1 : StateRank(shown);
  };
  std::map<std::pair<std::pair<int, int>, std::pair<std::string, std::string>>, size_t> index;
  std::vector<Move> moves;
  for (const auto& row : changed.rows) {
    auto key = std::make_pair(std::make_pair(StateRank(row[3]), fromRank(row[2])),
                              std::make_pair(row[2], row[3]));
    auto it = index.find(key);
    if (it == index.end()) {
      it = index.emplace(key, moves.size()).first;
      moves.push_back({row[2], row[3], {changed.title, changed.header, {}, -1, 0, true}, 0});
    }
    Move& move = moves[it->second];
    if (move.count++ < keep) move.rows.rows.push_back(row);
  }
  std::vector<Move> ordered;
  for (const auto& entry : index) ordered.push_back(std::move(moves[entry.second]));
  return ordered;
}

// Since the earlier run, in one line: the change of those needing
// attention, and how many broke, recovered, came and went, each leading to
// its desktops.
void AppendSince(const Summary& s, const std::vector<Move>& moves, std::string* out) {
  uint64_t broke = 0, recovered = 0, appeared = 0, gone = 0;
  for (const Move& m : moves) {
    const uint64_t n = m.count;
    if (m.from == "(new)") appeared += n;
    else if (m.to == "(gone)") gone += n;
    else if (m.from == kStateNames[kHealthy]) broke += n;
    else if (m.to == kStateNames[kHealthy]) recovered += n;
  }
  const uint64_t attention = s.desktops - s.states[kHealthy];
  const uint64_t then = s.earlier.desktops - s.earlier.states[kHealthy];
  // The earlier run as the table of changes names it: its time and file.
  const std::string& title = s.changes[0].title;
  const std::string since =
      title.compare(0, 14, "Changes since ") == 0 ? title.substr(14) : s.earlier.name;
  *out += "<p class=\"since\">Since " + HtmlText(since) + ": need attention " +
          SignedNumber(int64_t(attention) - int64_t(then)) + "; " + CountLink("broke", broke) +
          " broke, " + CountLink("recovered", recovered) + " recovered, " +
          CountLink("from-new", appeared) + " new, " + CountLink("into-gone", gone) +
          " gone.</p>\n";
}

void AppendHeadline(const Summary& s, const std::vector<Move>& moves, std::string* out) {
  const uint64_t attention = s.desktops - s.states[kHealthy];
  *out += "<p class=\"big\"><strong>" + Number(s.desktops) + "</strong> desktops read: <strong>" +
          CountLink(StateAnchor(kHealthy), s.states[kHealthy],
                    Percent(s.states[kHealthy], s.desktops)) +
          "</strong> healthy, <strong>" + CountLink("attention", attention) +
          "</strong> need attention.</p>\n";
  if (s.earlier.given && !s.changes.empty()) AppendSince(s, moves, out);
  *out += ShareBar(s.states, "all") + "\n<ul class=\"chips\">\n";
  for (int k : {int(kHealthy), 0, 1, 2, 3, 4, 5, 6}) {
    const std::string to = s.states[k] == 0 ? std::string() : StateAnchor(k);
    std::string change;
    if (s.earlier.given)
      change = " <span class=\"delta\">" +
               SignedNumber(int64_t(s.states[k]) - int64_t(s.earlier.states[k])) + "</span>";
    *out += "<li>" + Link(to, Swatch(k) + HtmlText(kStateTitles[k])) + ": <strong>" +
            Link(to, Number(s.states[k])) + "</strong> (" + Percent(s.states[k], s.desktops) + ")" +
            change + "</li>\n";
  }
  *out += "</ul>\n";
}

void AppendChangeCounts(const Table& counts, std::string* out) {
  // Each state's count now leads to its list; what entered or left it, to
  // the moves into or out of it.
  TableLook look;
  look.stateColumns = {0};
  look.link = [](const std::vector<std::string>& row, size_t c) -> std::string {
    const bool none = c < row.size() && (row[c] == "0" || row[c].compare(0, 2, "0 ") == 0);
    if (none) return std::string();
    State state;
    if (!ParseStateName(row[0], &state)) {
      if (c == 4) return "from-new";
      if (c == 5) return "into-gone";
      return std::string();
    }
    if (c == 2) return StateAnchor(state);
    if (c == 4) return "into-" + row[0];
    if (c == 5) return "from-" + row[0];
    return std::string();
  };
  *out += "<h2>" + HtmlText(counts.title) + "</h2>\n";
  AppendHtmlTable(counts, SIZE_MAX, look, out);
  if (!counts.note.empty()) *out += "<p>" + HtmlText(counts.note) + "</p>\n";
}

void AppendMoveTable(const std::vector<Move>& moves, size_t changed, std::string* out) {
  *out += "<h3>Moves (" + Number(changed) +
          ")</h3>\n<div class=\"wide\"><table>\n<thead><tr><th>from</th><th>to</th>"
          "<th class=\"n\">desktops</th></tr></thead>\n<tbody>\n";
  for (const Move& m : moves)
    *out += "<tr><td class=\"s\">" + StateLabel(m.from) + "</td><td class=\"s\">" +
            StateLabel(m.to) + "</td><td class=\"n\">" + Link(MoveAnchor(m), Number(m.count)) +
            "</td></tr>\n";
  *out += "</tbody>\n</table></div>\n";
}

// The moves out of a state, the new desktops, the recoveries and the
// healthy ones that broke are spread over the groups below; a line each
// gathers them for its count; after the moves, as only links lead there.
void AppendMoveIndex(const std::vector<Move>& moves, std::string* out) {
  *out += "<div class=\"index\">\n";
  auto index = [&](const std::string& id, const std::string& title, auto wanted) {
    std::string links;
    for (const Move& m : moves)
      if (wanted(m))
        links += (links.empty() ? "" : ", ") +
                 Link(MoveAnchor(m), HtmlText(MoveTitle(m)) + " (" + Number(m.count) + ")");
    if (!links.empty())
      *out += "<p class=\"more\" id=\"" + id + "\">" + HtmlText(title) + ": " + links + "</p>\n";
  };
  for (int k = 0; k < kStateCount; ++k)
    index("from-" + std::string(kStateNames[k]), "Left " + std::string(kStateNames[k]),
          [k](const Move& m) { return m.from == kStateNames[k]; });
  index("from-new", "New", [](const Move& m) { return m.from == "(new)"; });
  index("recovered", "Recovered",
        [](const Move& m) { return m.to == kStateNames[kHealthy] && m.from != "(new)"; });
  index("broke", "Broke",
        [](const Move& m) { return m.from == kStateNames[kHealthy] && m.to != "(gone)"; });
  *out += "</div>\n";
}

void AppendChanges(const Summary& s, const std::vector<Move>& moves, const SummaryLimits& limits,
                   const Anchors& anchors, std::string* out) {
  if (s.changes.size() < 2) return;
  AppendChangeCounts(s.changes[0], out);
  AppendMoveTable(moves, s.changes[1].rows.size(), out);
  TableLook look;
  look.stateColumns = {2, 3};
  look.cards = true;
  look.link = [&anchors](const std::vector<std::string>& row, size_t c) {
    return c == 1 ? anchors.Site(row[1]) : std::string();
  };
  std::string into;
  for (const Move& m : moves) {
    if (m.to != into) {
      if (!into.empty()) *out += "</div>\n";
      into = m.to;
      *out += "<div id=\"into-" + HtmlText(MoveWord(into)) + "\">\n";
    }
    *out += "<section id=\"" + MoveAnchor(m) + "\"><h3>" + HtmlText(MoveTitle(m)) + " (" +
            Number(m.count) + ")</h3>\n";
    AppendHtmlTable(m.rows, limits.pageChanges, look, out);
    if (m.count > m.rows.rows.size())
      *out += "<p class=\"more\">and " + Number(m.count - m.rows.rows.size()) +
              " more, not listed here; the CSV and JSON lines have every desktop.</p>\n";
    *out += "</section>\n";
  }
  if (!into.empty()) *out += "</div>\n";
  AppendMoveIndex(moves, out);
}

uint64_t NeedingAttention(const std::array<uint64_t, kStateCount>& counts) {
  uint64_t n = 0;
  for (int k = 0; k < kStateCount; ++k) n += NeedsAttention(k) ? counts[size_t(k)] : 0;
  return n;
}

// A site's counts lead to its desktops needing attention; its healthy
// ones, to the note that says where they are.
std::string SiteStateAnchor(const std::string& siteAnchor, int state) {
  return siteAnchor + "-" + kStateNames[state];
}

std::string SiteCountAnchor(const Anchors& anchors, const std::string& site, int state) {
  if (state == kHealthy) return StateAnchor(kHealthy);
  const std::string anchor = anchors.Site(site);
  return anchor.empty() ? anchor : SiteStateAnchor(anchor, state);
}

void AppendSiteBars(const Summary& s, const SummaryLimits& limits, const Anchors& anchors,
                    std::string* out) {
  *out += "<h2>Sites</h2>\n<p>The sites with the most desktops needing attention first; each bar "
          "is the site's desktops by state, healthy from the left.</p>\n"
          "<div class=\"wide\"><table class=\"cards\">\n<thead><tr><th>site</th>"
          "<th class=\"n\">desktops</th><th class=\"n\">healthy</th>"
          "<th class=\"n\">need attention</th><th>by state</th><th>largest problem</th></tr>"
          "</thead>\n<tbody>\n";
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
    const std::string anchor = anchors.Site(site.first);
    const uint64_t attention = NeedingAttention(site.second);
    *out += "<tr><td data-h=\"site\">" + Link(anchor, HtmlText(site.first)) +
            "</td><td class=\"n\" data-h=\"desktops\">" + Number(all) +
            "</td><td class=\"n\" data-h=\"healthy\">" + Percent(site.second[kHealthy], all) +
            "</td><td class=\"n\" data-h=\"need attention\">" + CountLink(anchor, attention) +
            "</td><td class=\"bar\">" + ShareBar(site.second.data(), "site") +
            "</td><td data-h=\"largest problem\">" +
            (worstState < 0
                 ? std::string("none")
                 : StateLabel(kStateNames[worstState]) + " " +
                       Link(SiteCountAnchor(anchors, site.first, worstState), Number(worst))) +
            "</td></tr>\n";
  }
  *out += "</tbody>\n</table></div>\n";
  if (s.siteCounts.size() > limits.pageSites)
    *out += "<p class=\"more\">and " + Number(s.siteCounts.size() - limits.pageSites) +
            " more sites, in the table below.</p>\n";
}

void AppendSites(const Summary& s, const SummaryLimits& limits, const Anchors& anchors,
                 std::string* out) {
  if (s.siteCounts.empty()) return;
  AppendSiteBars(s, limits, anchors, out);
  *out += "<h3>Sites by state</h3>\n";
  TableLook look;
  look.link = [&anchors](const std::vector<std::string>& row, size_t c) -> std::string {
    if (c >= row.size() || row[c] == "0") return std::string();
    // A site's total holds its healthy desktops, which the page does not
    // list: the name leads to the site's section, the total to nothing.
    if (c == 0) return anchors.Site(row[0]);
    if (c == 1) return std::string();
    return SiteCountAnchor(anchors, row[0], int(c) - 2);
  };
  // Ten columns do not fit a narrow screen side by side.
  look.cards = true;
  AppendHtmlTable(s.siteTable, SIZE_MAX, look, out);
}

TableLook ListLook(const Anchors& anchors) {
  TableLook look;
  look.cards = true;
  look.link = [&anchors](const std::vector<std::string>& row, size_t c) {
    return c == 1 ? anchors.Site(row[1]) : std::string();
  };
  return look;
}

void AppendStateLists(const Summary& s, const SummaryLimits& limits, const Anchors& anchors,
                      std::string* out) {
  *out += "<section id=\"attention\"><h2>Desktops needing attention</h2>\n";
  bool any = false;
  std::string empty;
  for (const Table& t : s.lists) {
    if (!NeedsAttention(t.state)) continue;
    // A state's name links to its list wherever it is written: a state of
    // no desktops gets a line that says so.
    if (s.states[t.state] == 0) {
      empty += "<p class=\"more\" id=\"" + StateAnchor(t.state) + "\">" +
               HtmlText(kStateTitles[t.state]) + ": none</p>\n";
      continue;
    }
    any = true;
    *out += "<section id=\"" + StateAnchor(t.state) + "\"><h3>" + Swatch(t.state) +
            HtmlText(kStateTitles[t.state]) + " (" + Number(s.states[t.state]) + ")</h3>\n";
    AppendHtmlTable(t, limits.pageList, ListLook(anchors), out);
    // The list may hold fewer than the state's desktops: the rest were
    // never kept, and the page says how many.
    if (s.states[t.state] > t.rows.size())
      *out += "<p class=\"more\">and " + Number(s.states[t.state] - t.rows.size()) +
              " more, not listed here; the CSV and JSON lines have every desktop.</p>\n";
    *out += "</section>\n";
  }
  if (!any) *out += "<p>none</p>\n";
  *out += empty + "</section>\n";
  // Healthy desktops are most of a fleet and need nothing: the page names
  // where they are rather than list them all.
  *out += "<section id=\"" + StateAnchor(kHealthy) + "\"><h2>Healthy desktops (" +
          Number(s.states[kHealthy]) +
          ")</h2>\n<p class=\"note\">Not listed on this page; the CSV and JSON lines have every "
          "desktop with its state.</p></section>\n";
}

// Each site's desktops needing attention, in a collapsed section of its
// own, by state and oldest survey first within a state.
void AppendSiteLists(const Summary& s, const Anchors& anchors, std::string* out) {
  if (anchors.sites.empty()) return;
  std::map<std::pair<std::string, int>, Table> bySite;
  for (const Table& t : s.lists) {
    if (!NeedsAttention(t.state)) continue;
    for (const auto& row : t.rows) {
      Table& table = bySite[{row[1], t.state}];
      if (table.header.empty())
        table = {"", {"desktop", "server", "survey age (days)", "fact"}, {}, 2};
      table.rows.push_back({row[0], row[2], row[3], row[4]});
    }
  }
  *out += "<h2>Desktops needing attention by site</h2>\n";
  TableLook look;
  look.cards = true;
  for (const auto& site : s.siteCounts) {
    const std::string anchor = anchors.Site(site.first);
    if (anchor.empty()) continue;
    std::string states;
    for (int k = 0; k < kStateCount; ++k)
      if (NeedsAttention(k) && site.second[size_t(k)] != 0)
        states += (states.empty() ? "" : ", ") + std::string(kStateTitles[k]) + " " +
                  Number(site.second[size_t(k)]);
    *out += "<details id=\"" + anchor + "\"><summary>" + HtmlText(site.first) + ": " +
            Number(NeedingAttention(site.second)) + " need attention (" + HtmlText(states) +
            ")</summary>\n";
    for (int k = 0; k < kStateCount; ++k) {
      const uint64_t count = site.second[size_t(k)];
      if (!NeedsAttention(k) || count == 0) continue;
      auto it = bySite.find({site.first, k});
      const size_t listed = it == bySite.end() ? 0 : it->second.rows.size();
      *out += "<div id=\"" + SiteStateAnchor(anchor, k) + "\"><h4>" + Swatch(k) +
              HtmlText(kStateTitles[k]) + " (" + Number(count) + ")</h4>\n";
      if (it != bySite.end()) AppendHtmlTable(it->second, SIZE_MAX, look, out);
      // A state's list holds at most pageKeep desktops: a site may have
      // more than the page holds.
      if (count > listed)
        *out += "<p class=\"more\">and " + Number(count - listed) +
                " more, not listed here; the CSV and JSON lines have every desktop.</p>\n";
      *out += "</div>\n";
    }
    *out += "</details>\n";
  }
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
    AppendHtmlTable(*t, SIZE_MAX, TableLook(), out);
  }
  *out += "<h2>States</h2>\n";
  TableLook look;
  look.stateColumns = {0};
  look.link = [](const std::vector<std::string>& row, size_t c) {
    State state;
    if (c != 1 || row[1] == "0" || !ParseStateName(row[0], &state)) return std::string();
    return StateAnchor(state);
  };
  AppendHtmlTable(s.stateTable, SIZE_MAX, look, out);
}

// Sites with a desktop needing attention have a section of their own.
Anchors PageAnchors(const Summary& s) {
  Anchors anchors;
  for (size_t i = 0; i < s.siteCounts.size(); ++i)
    if (NeedingAttention(s.siteCounts[i].second) != 0) anchors.sites[s.siteCounts[i].first] = i;
  return anchors;
}

// The trend right under the headline: where the fleet is going. The
// chart draws every run given; its numbers, the newest of them, fold away
// under it.
void AppendTrend(const Summary& s, std::string* out) {
  if (s.trend.empty()) return;
  *out += "<h2>" + HtmlText(s.trendTable.title) + "</h2>\n" + TrendChart(s.trend) +
          "\n<p class=\"more\">A column per run, oldest on the left: its desktops by state in the "
          "colours above, those needing attention from the bottom, healthy on top.</p>\n";
  if (s.trendTable.rows.empty()) return;
  *out += "<details><summary>the counts per run</summary>\n";
  TableLook look;
  look.cards = true;  // a column per state does not fit a narrow screen
  AppendHtmlTable(s.trendTable, SIZE_MAX, look, out);
  *out += "</details>\n";
}

}  // namespace

std::string RenderHtml(const Summary& s, const SummaryLimits& limits) {
  std::string out = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                    "<title>Mail replication report</title>\n<style>\n" +
                    std::string(kStyle) +
                    "</style>\n</head>\n<body>\n<h1>Mail replication report</h1>\n" +
                    "<p class=\"asof\">As of " + HtmlText(s.asOf) + "</p>\n";
  const Anchors anchors = PageAnchors(s);
  const std::vector<Move> moves =
      s.changes.size() < 2 ? std::vector<Move>() : Moves(s.changes[1], limits.pageKeep);
  AppendHeadline(s, moves, &out);
  AppendTrend(s, &out);
  AppendChanges(s, moves, limits, anchors, &out);

  AppendSites(s, limits, anchors, &out);
  AppendStateLists(s, limits, anchors, &out);
  AppendSiteLists(s, anchors, &out);
  AppendDetails(s, &out);
  out += "</body>\n</html>\n";
  return out;
}

}  // namespace report
