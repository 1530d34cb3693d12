/*
 * Fills a folder with numbered status files, or keeps the ones a finished earlier run left there.
 * EnsureTree looks for a stamp named after the count; if there is none it clears the folder,
 * writes one file per index and sets the stamp last. StatusText derives each text from the index
 * alone, so a rebuilt tree has the same contents.
 */
#include "tree.h"

#include <stdio.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// Survey outcomes in roughly the shares a fleet shows, and now and then a
// file with a problem, so that every path of the checks is taken.
std::string StatusText(uint64_t i) {
  char text[1024];
  const unsigned server = unsigned(i % 23);
  // Days stop at 28, so they exist in every month. i = 25 gives server 2, day 26, 01:25.
  const unsigned day = unsigned(1 + i % 28), hour = unsigned(i % 24), minute = unsigned(i % 60);
  const char* lineEnd = i % 3 == 0 ? "\r\n" : "\n";
  switch (i % 10) {
    case 0:  // no local replica
      snprintf(text, sizeof text,
               "[MailReplication]%sMailServer=Mail%02u/Acme%sLocalMailFile=%sUsingLocalReplica=0%s"
               "LastReplicationCheck=202503%02u%02u%02u%sClusterServers=Mail%02u/Acme%s"
               "TemplateVersion=no local replica%s",
               lineEnd, server, lineEnd, lineEnd, lineEnd, day, hour, minute, lineEnd,
               (server + 1) % 23, lineEnd, lineEnd);
      break;
    case 1:  // a survey that failed and left only the server
      snprintf(text, sizeof text, "[MailReplication]%sMailServer=Mail%02u/Acme%s", lineEnd, server,
               lineEnd);
      break;
    // i = 97 lands here and gets month 13, which is no date; i = 7 gets UsingLocalReplica=2.
    default:
      snprintf(
          text, sizeof text,
          "[MailReplication]%sMailServer=Mail%02u/Acme%sLastReplication=2025%02u%02u%02u%02u%s"
          "LocalMailFile=mail\\user%llu.oxf%sUsingLocalReplica=%u%s"
          "LastReplicationCheck=202503%02u%02u%02u%sClusterServers=Mail%02u/Acme;Mail%02u/Acme%s"
          "TemplateName=StdMail%sTemplateVersion=9.0.%u%s"
          "TemplateBuildDate=%02u.06.2024 12:00:00%s",
          lineEnd, server, lineEnd, i % 97 == 0 ? 13u : unsigned(1 + i % 3), day, hour, minute,
          lineEnd, (unsigned long long)i, lineEnd, i % 7 == 0 ? 2u : 1u, lineEnd, day, hour, minute,
          lineEnd, (server + 1) % 23, (server + 2) % 23, lineEnd, lineEnd, unsigned(i % 5), lineEnd,
          day, lineEnd);
  }
  return text;
}

}  // namespace

bool EnsureTree(const std::string& folder, uint64_t count, bool hostFolders, std::string* error) {
  const fs::path root(folder);
  const fs::path stamp = root / (".complete-" + std::to_string(count));
  std::error_code ec;
  if (fs::exists(stamp, ec)) return true;
  // Everything under the folder goes, so it must hold nothing but the tree.
  fs::remove_all(root, ec);
  for (uint64_t i = 0; i < count; ++i) {
    char site[32], host[32];
    snprintf(site, sizeof site, "site-%04llu", (unsigned long long)(i / 1000));
    snprintf(host, sizeof host, "host-%07llu", (unsigned long long)i);
    fs::path file = hostFolders ? root / site / host / "kolvane1.ini"
                                : root / site / (std::string(host) + ".ini");
    // Flat files share a site folder, made once per thousand: i = 1000 starts site-0001. If this
    // fails, the open below fails too and the check of out reports it.
    if (i % 1000 == 0 || hostFolders) fs::create_directories(file.parent_path(), ec);
    std::ofstream out(file, std::ios::binary);
    out << StatusText(i);
    if (!out) {
      *error = "cannot write " + file.string();
      return false;
    }
  }
  // Must stay last: a run that stops early leaves no stamp, and the next call starts over.
  std::ofstream(stamp) << count << "\n";
  return true;
}
