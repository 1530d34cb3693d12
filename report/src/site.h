// Where a desktop stands: its site, from the collector's folders.
#ifndef KOLVANE1_REPORT_SITE_H
#define KOLVANE1_REPORT_SITE_H

#include <string>

namespace report {

extern const char kNoSite[];

// The first `depth` folders of a desktop's name (fewer where it has fewer),
// joined by "/"; kNoSite for a desktop that is no folder's; empty when depth
// is 0 (no sites at all).
std::string SiteOf(const std::string& desktop, unsigned depth);

}  // namespace report

#endif  // KOLVANE1_REPORT_SITE_H
