// Fuzz target: the POSIX key writer.
// Input: section, key and value separated by NULs (a value that starts with
// 0x01 stands for "remove"), then the text.
// Checks, against the model: after a write the section lists the key with
// its value first among the entries of that name; after a removal one entry
// of that name fewer; the other entries are unchanged; and every line but
// the written one keeps its text, in order.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "platform/common/profile_text.h"
#include "platform/common/profile_rules.h"
#include "profile_model.h"

namespace {

bool Take(const char** cursor, const char* end, std::string* out) {
  const char* nul = static_cast<const char*>(memchr(*cursor, '\0', (size_t)(end - *cursor)));
  if (nul == nullptr) return false;
  out->assign(*cursor, nul);
  *cursor = nul + 1;
  return true;
}

// The positions of the entries named `key` in `entries`.
std::vector<size_t> Named(const std::vector<std::string>& entries, const std::string& key) {
  std::vector<size_t> at;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (model::Lower(model::EntryName(entries[i])) == model::Lower(model::Trim(key))) {
      at.push_back(i);
    }
  }
  return at;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* cursor = reinterpret_cast<const char*>(data);
  const char* end = cursor + size;
  std::string section, key, value;
  if (!Take(&cursor, end, &section) || !Take(&cursor, end, &key) || !Take(&cursor, end, &value)) {
    return 0;
  }
  const bool remove = !value.empty() && value[0] == '\x01';
  const char* valueArgument = remove ? nullptr : value.c_str();
  if (!ProfileArgumentsAcceptable(section.c_str(), key.c_str(), valueArgument)) return 0;
  const std::string before(cursor, end);
  std::vector<char> owned(before.begin(), before.end());

  ProfileEdit edit;
  std::string after = before;
  const int planned = ProfilePlanEdit(owned.data(), owned.size(), section.c_str(), key.c_str(),
                                      valueArgument, &edit);
  CHECK((planned < 0) == model::Utf16(before));
  if (planned < 0) return 0;
  if (planned) {
    CHECK(edit.cutBegin <= edit.cutEnd && edit.cutEnd <= owned.size());
    ProfilePiece pieces[PROFILE_MAX_PIECES];
    int count = ProfileEditPieces(owned.data(), owned.size(), section.c_str(), valueArgument, &edit,
                                  pieces);
    CHECK(count >= 0 && count <= PROFILE_MAX_PIECES);
    after.clear();
    for (int i = 0; i < count; ++i) {
      CHECK(pieces[i].length > 0);
      after.append(pieces[i].data, pieces[i].length);
    }
  }

  const std::vector<std::string> oldEntries = model::Entries(before, section);
  const std::vector<std::string> newEntries = model::Entries(after, section);
  const std::vector<size_t> oldNamed = Named(oldEntries, key);
  const std::vector<size_t> newNamed = Named(newEntries, key);
  std::vector<std::string> expected = oldEntries;
  if (remove) {
    if (!oldNamed.empty()) expected.erase(expected.begin() + (long)oldNamed[0]);
    CHECK(newEntries == expected);
  } else {
    CHECK(!newNamed.empty());
    const std::string& entry = newEntries[newNamed[0]];
    CHECK(entry.size() > model::EntryName(entry).size());  // it has a '='
    CHECK(entry.substr(model::EntryName(entry).size() + 1) == model::Trim(value));
    if (oldNamed.empty()) {
      expected.push_back(entry);
    } else {
      expected[oldNamed[0]] = entry;
    }
    CHECK(newEntries == expected);
  }

  CHECK(model::Utf8Marked(after) == model::Utf8Marked(before));

  // Line texts: all kept, in order, but the one written or removed; a new
  // key line (and a new section's header) is the only addition.
  const std::vector<std::string> oldLines = model::Lines(before);
  const std::vector<std::string> newLines = model::Lines(after);
  size_t common = 0;
  while (common < oldLines.size() && common < newLines.size() &&
         oldLines[common] == newLines[common]) {
    ++common;
  }
  size_t tail = 0;
  while (tail < oldLines.size() - common && tail < newLines.size() - common &&
         oldLines[oldLines.size() - 1 - tail] == newLines[newLines.size() - 1 - tail]) {
    ++tail;
  }
  size_t removed = oldLines.size() - common - tail;
  size_t added = newLines.size() - common - tail;
  CHECK(removed <= 1);
  CHECK(added <= 2);
  if (removed == 1) {
    model::Parsed gone = model::Parse(oldLines[common]);
    CHECK(gone.kind == model::Parsed::kEntry);
    CHECK(model::Lower(gone.name) == model::Lower(model::Trim(key)));
  }
  if (remove) {
    CHECK(added == 0 || (added == 1 && newLines[common].empty()));
  } else {
    CHECK(added >= 1 || after == before);
    if (added >= 1) {
      model::Parsed line = model::Parse(newLines[common + added - 1]);
      CHECK(line.kind == model::Parsed::kEntry && line.hasValue);
      CHECK(line.value == model::Trim(value));
    }
  }
  return 0;
}
