#include "ini_reader.h"

#include "platform/common/ascii_case.h"

namespace ini {
namespace {

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::vector<Section> Parse(const std::string& text) {
  std::vector<Section> out;
  // An editor's UTF-8 mark before the first line is not part of it.
  size_t start = text.compare(0, 3, "\xef\xbb\xbf") == 0 ? 3 : 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // Trimming also takes off the '\r' of a CRLF ending, so both line-end styles read alike.
    std::string line = Trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      // Text after ']' is dropped; without a ']' the rest of the line is the name.
      out.push_back(Section{
          Trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1)), {}});
      continue;
    }
    if (out.empty()) continue;  // lines before the first section belong to none
    // Only the first '=' splits: "a=b=c" gives "a" and "b=c".
    size_t eq = line.find('=');
    if (eq == std::string::npos) out.back().entries.emplace_back(line, "");
    else out.back().entries.emplace_back(Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)));
  }
  return out;
}

// The result points into `sections`, so it is good only while that vector lives unchanged.
const Section* Find(const std::vector<Section>& sections, const std::string& name) {
  for (auto& s : sections)
    if (EqualNoCase(s.name, name)) return &s;
  return nullptr;
}

std::optional<std::string> Value(const Section& section, const std::string& key) {
  for (auto& [k, v] : section.entries)
    if (EqualNoCase(k, key)) return v;
  return std::nullopt;
}

}  // namespace ini
