// A small reader of INI files, for checking the status file the extension
// writes. It reads what a profile reader would see: sections and their
// name=value lines in file order, names matched ignoring case; a UTF-8
// byte-order mark before the first line is skipped.
#ifndef KOLVANE1_SIM_INI_READER_H
#define KOLVANE1_SIM_INI_READER_H

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ini {

struct Section {
  std::string name;
  std::vector<std::pair<std::string, std::string>> entries;  // in file order
};

std::vector<Section> Parse(const std::string& text);

// The first section called `name` (ignoring case), or null.
const Section* Find(const std::vector<Section>& sections, const std::string& name);

// The value of the first entry called `key` (ignoring case).
std::optional<std::string> Value(const Section& section, const std::string& key);

}  // namespace ini

#endif  // KOLVANE1_SIM_INI_READER_H
