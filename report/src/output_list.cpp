// The lists of desktops by state: every desktop of a state --list asks for
// in the text; in the page, those of the states needing attention.
#include "output.h"
#include "output_parts.h"

namespace report {

std::vector<Table> StateLists(const Tally& t) {
  std::vector<Table> lists;
  for (int k = 0; k < kStateCount; ++k) {
    Table list{"Desktops in state " + std::string(kStateNames[k]),
               {"desktop", "site", "server", "survey age (days)", "in state (days)", "fact"},
               {},
               3,
               2,
               true};
    list.state = k;
    list.wholeColumn = 0;
    for (const Listed& l : t.lists[k])
      list.rows.push_back(
          {l.desktop, Dash(l.site), Dash(l.server), Age(l), Number(uint64_t(l.stateDays)), l.fact});
    lists.push_back(list);
  }
  return lists;
}

void AppendListedText(const Summary& s, const SummaryLimits& limits, std::string* out) {
  for (const Table& t : s.lists)
    if (limits.listed[t.state]) AppendTextTable(t, out);
}

}  // namespace report
