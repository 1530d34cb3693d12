#include "metrics.h"

#include <stdio.h>

#include "facts.h"

namespace report {

namespace {

void Family(const char* name, const char* help, std::string* out) {
  *out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " gauge\n";
}

}  // namespace

std::string MetricLabel(const std::string& value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out + "\"";
}

std::string RenderMetrics(const Summary& s, const RunMeasures& m) {
  std::string out;
  Family("kolvane1_report_desktops", "Desktops by state in the last run.", &out);
  for (int k = 0; k < kStateCount; ++k)
    out += std::string("kolvane1_report_desktops{state=\"") + kStateNames[k] + "\"} " +
           std::to_string(s.states[k]) + "\n";
  if (!s.siteCounts.empty()) {
    Family("kolvane1_report_site_desktops", "Desktops by site and state in the last run.", &out);
    for (const auto& site : s.siteCounts)
      for (int k = 0; k < kStateCount; ++k)
        out += "kolvane1_report_site_desktops{site=" + MetricLabel(site.first) + ",state=\"" +
               kStateNames[k] + "\"} " + std::to_string(site.second[size_t(k)]) + "\n";
  }
  Family("kolvane1_report_run_info",
         "The last run: the local time its ages count from and the version that made it.", &out);
  out += "kolvane1_report_run_info{as_of=" + MetricLabel(DigitsToIso(m.asOf)) +
         ",version=" + MetricLabel(kReportVersion) + "} 1\n";
  Family("kolvane1_report_run_start_timestamp_seconds",
         "When the last run began, in seconds since 1970 (UTC).", &out);
  out += "kolvane1_report_run_start_timestamp_seconds " + std::to_string(m.startedUnix) + "\n";
  Family("kolvane1_report_run_duration_seconds", "How long the last run took.", &out);
  char seconds[64];
  snprintf(seconds, sizeof seconds, "%.3f", m.seconds);
  out += std::string("kolvane1_report_run_duration_seconds ") + seconds + "\n";
  Family("kolvane1_report_files_read", "Status files the last run read.", &out);
  out += "kolvane1_report_files_read " + std::to_string(m.files) + "\n";
  Family("kolvane1_report_read_bytes", "Bytes of status files the last run read.", &out);
  out += "kolvane1_report_read_bytes " + std::to_string(m.bytes) + "\n";
  return out;
}

std::vector<std::string> PassedThresholds(const std::vector<FailOn>& failOn, const Summary& s) {
  std::vector<std::string> passed;
  for (const FailOn& f : failOn) {
    const uint64_t n = s.states[f.state];
    // More than the limit passes it: STATE:10 allows ten, STATE:0 none.
    const bool over = f.percent ? n * 100 > f.most * s.desktops : n > f.most;
    if (!over) continue;
    const uint64_t share = s.desktops ? (n * 100 + s.desktops / 2) / s.desktops : 0;
    passed.push_back("--fail-on " + f.text + ": " + std::to_string(n) + " of " +
                     std::to_string(s.desktops) + " desktops (" + std::to_string(share) +
                     "%) are " + kStateNames[f.state]);
  }
  return passed;
}

}  // namespace report
