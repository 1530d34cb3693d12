// The feed for monitoring: a run's counts in the Prometheus text exposition
// format, for a node exporter's textfile collector to hand on; and the
// thresholds of --fail-on, which a scheduler sees in the exit status.
#ifndef KOLVANE1_REPORT_METRICS_H
#define KOLVANE1_REPORT_METRICS_H

#include <stdint.h>

#include <string>
#include <vector>

#include "options.h"
#include "output.h"

namespace report {

struct RunMeasures {
  std::string asOf;         // YYYYMMDDHHMM, the local time ages count from
  int64_t startedUnix = 0;  // seconds since 1970 UTC, as the run began
  double seconds = 0;       // from the start to the summary
  uint64_t files = 0, bytes = 0;
};

std::string RenderMetrics(const Summary& summary, const RunMeasures& measures);

// A label's value as the format quotes it.
std::string MetricLabel(const std::string& value);

// One message for each threshold passed; none: the run stays within them.
std::vector<std::string> PassedThresholds(const std::vector<FailOn>& failOn,
                                          const Summary& summary);

}  // namespace report

#endif  // KOLVANE1_REPORT_METRICS_H
