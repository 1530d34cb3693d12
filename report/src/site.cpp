#include "site.h"

namespace report {

const char kNoSite[] = "(no site)";

std::string SiteOf(const std::string& desktop, unsigned depth) {
  if (depth == 0) return std::string();
  // The desktop's own name is its last part: a host's folder, or a file's
  // name; only the folders above it make a site.
  size_t end = 0;
  for (unsigned level = 0; level < depth; ++level) {
    size_t slash = desktop.find('/', end == 0 ? 0 : end + 1);
    if (slash == std::string::npos) break;
    end = slash;
  }
  return end == 0 ? std::string(kNoSite) : desktop.substr(0, end);
}

}  // namespace report
