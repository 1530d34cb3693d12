#include "html_trend.h"

#include <stdio.h>

#include <algorithm>

#include "output.h"

namespace report {

namespace {

// The chart's frame, in the units of its viewBox; the page stretches it
// evenly, so the text keeps its shape.
constexpr double kWidth = 600, kHeight = 220;
constexpr double kLeft = 48, kRight = 8, kTop = 12, kBottom = 34;
constexpr double kLabelRoom = 70;  // a date's width, with room between two

// The smallest round number (10, 12, 15, 20, 25, 30, 40, 50, 60 or 80
// times a power of ten, over ten) that is at least `n`: the axis reads in
// round numbers, and the tallest column fills most of the chart.
uint64_t RoundUp(uint64_t n) {
  static const uint64_t kSteps[] = {10, 12, 15, 20, 25, 30, 40, 50, 60, 80};
  for (uint64_t power = 1;; power *= 10)
    for (uint64_t step : kSteps)
      if (step * power >= n * 10 && step * power % 10 == 0) return step * power / 10;
}

uint64_t Desktops(const TrendRun& run) {
  uint64_t sum = 0;
  for (uint64_t n : run.states) sum += n;
  return std::max(sum, run.desktops);
}

// "2026-12-17" for a known time ("~" before one its newest survey stands
// for); the file's name, cut, when the time is not known.
std::string RunDate(const TrendRun& run) {
  if (run.asOf.size() >= 8)
    return (run.asOfGuessed ? "~" : "") + run.asOf.substr(0, 4) + "-" + run.asOf.substr(4, 2) +
           "-" + run.asOf.substr(6, 2);
  return CutToChars(run.label, 10);
}

// A label's opening tag at (x, y), anchored as `anchor` says; `form`
// names it for the page's style, which shows the short date on a narrow
// screen (where the text is drawn larger) and the whole one elsewhere.
std::string TextAt(double x, double y, const char* anchor, const char* form = "") {
  char text[160];
  snprintf(text, sizeof text,
           "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"%s\" font-size=\"13\"%s%s%s>", x, y, anchor,
           *form ? " class=\"" : "", form, *form ? "\"" : "");
  return text;
}

void AppendAxis(uint64_t top, std::string* svg) {
  const double plotHeight = kHeight - kTop - kBottom;
  for (uint64_t tick : {uint64_t(0), top / 2, top}) {
    const double y = kTop + plotHeight * (1.0 - double(tick) / double(top));
    char line[120];
    snprintf(line, sizeof line,
             "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#ccc\"/>", kLeft, y,
             kWidth - kRight, y);
    *svg += line + TextAt(kLeft - 6, y + 4, "end") + std::to_string(tick) + "</text>";
  }
}

void AppendColumn(const TrendRun& run, double x, double width, uint64_t top, std::string* svg) {
  const double plotHeight = kHeight - kTop - kBottom;
  const uint64_t all = Desktops(run);
  const uint64_t attention = all - std::min(all, run.states[kHealthy]);
  *svg += "<g><title>" + HtmlText(RunDate(run)) + " (" + HtmlText(run.label) +
          "): " + std::to_string(all) + " desktops, " + std::to_string(attention) +
          " need attention</title>";
  double y = kTop + plotHeight;
  // Those needing attention from the bottom, so that their trend reads
  // against a straight line; the healthy on top.
  int order[kStateCount];
  for (int k = 0, n = 0; k < kStateCount; ++k)
    if (k != kHealthy) order[n++] = k;
  order[kStateCount - 1] = kHealthy;
  for (int k : order) {
    if (run.states[k] == 0) continue;
    const double h = plotHeight * double(run.states[k]) / double(top);
    y -= h;
    char rect[200];
    snprintf(rect, sizeof rect,
             "<rect x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\" fill=\"%s\"/>", x, y,
             width, h, kStateColours[k]);
    *svg += rect;
  }
  *svg += "</g>";
}

}  // namespace

std::string TrendChart(const std::vector<TrendRun>& runs) {
  if (runs.empty()) return std::string();
  uint64_t most = 1;
  for (const TrendRun& run : runs) most = std::max(most, Desktops(run));
  const uint64_t top = RoundUp(most);
  std::string svg =
      "<svg class=\"trend\" viewBox=\"0 0 600 220\" role=\"img\" aria-label=\"Desktops by state "
      "in each run, oldest first\" xmlns=\"http://www.w3.org/2000/svg\" "
      "font-family=\"sans-serif\" fill=\"#222\">";
  AppendAxis(top, &svg);
  const double step = (kWidth - kLeft - kRight) / double(runs.size());
  const double width = std::max(1.0, step * 0.7);
  // Dates as room allows, counted back from the last run, which always
  // has its own.
  const size_t every = size_t(std::max(1.0, kLabelRoom / step + 0.999));
  for (size_t i = 0; i < runs.size(); ++i) {
    const double x = kLeft + step * double(i) + (step - width) / 2;
    AppendColumn(runs[i], x, width, top, &svg);
    if ((runs.size() - 1 - i) % every == 0) {
      const std::string date = RunDate(runs[i]);
      const double middle = x + width / 2, y = kHeight - kBottom + 18;
      svg += TextAt(middle, y, "middle", "d") + HtmlText(date) + "</text>";
      // "12-17" for "2026-12-17", where a date is one.
      const std::string day = date.size() == 10 && date[4] == '-' ? date.substr(5) : date;
      svg += TextAt(middle, y, "middle", "m") + HtmlText(day) + "</text>";
    }
  }
  return svg + "</svg>";
}

}  // namespace report
