// The trend over earlier runs, drawn for the page.
#ifndef KOLVANE1_REPORT_HTML_TREND_H
#define KOLVANE1_REPORT_HTML_TREND_H

#include <string>
#include <vector>

#include "history.h"

namespace report {

// An inline SVG chart: a column per run, oldest first, its desktops by
// state stacked, those needing attention at the bottom and the healthy on
// top, and the run's date under it as room allows (always under the last).
// Empty without runs.
std::string TrendChart(const std::vector<TrendRun>& runs);

}  // namespace report

#endif  // KOLVANE1_REPORT_HTML_TREND_H
