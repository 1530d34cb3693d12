// The database operations: opening and closing, replica facts and
// replication history, the template formula and its search, and notes.
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "model.h"
#include "operations.h"

namespace simclient {

namespace {

const char kFormula[] = "@GetField(\"$Title\") = \"$TemplateBuild\"";

// The result flags of a note as the formula evaluates on it, unless the
// scenario sets them. Text comparison in formulas ignores case.
uint8_t ResultFlags(const scenario::Note& note) {
  // A negative value means the scenario leaves the flags open; 0 and above is taken as it stands,
  // cut to 8 bits.
  if (note.resultFlags >= 0) return uint8_t(note.resultFlags);
  // The first item named $Title decides. If it holds a time or another text the result is 0, and
  // later items of that name are not looked at.
  for (auto& item : note.items)
    if (EqualNoCase(item.name, "$Title"))
      return !item.isTime && EqualNoCase(item.text, "$TemplateBuild") ? OC_MATCH_FLAG_MATCHES : 0;
  return 0;
}

}  // namespace

// ---- Databases -------------------------------------------------------------------------

OcStatus ServeDbOpen(const char* path, OcDbHandle* outDb) {
  // A path with "!!" names a database on a server, the reported data directory gives a directory
  // handle, and everything else is looked up among the local databases. The slot records which of
  // the three it was, and the later calls branch on that.
  Call c(kOcDbOpen, path ? path : "");
  Model& m = M();
  if (outDb) *outDb = 0;
  // Fill plays no part here: a failing open leaves the handle at 0 and takes no slot.
  if (c.fail) return c.status;
  if (!path || !outDb) return OC_SIM_ERR_BAD_ARGUMENT;
  std::string p = path;
  DbKind kind;
  size_t index = 0, index2 = 0;
  size_t bang = p.find("!!");
  // "S1!!a.db" splits into server "S1" and file "a.db". In "P!!S1!!a.db" the first part is dropped
  // and the rest is split once more.
  if (bang != std::string::npos) {
    std::string rest = p.substr(bang + 2);
    std::string server = p.substr(0, bang);
    size_t bang2 = rest.find("!!");
    if (bang2 != std::string::npos) {  // port!!server!!file
      server = rest.substr(0, bang2);
      rest = rest.substr(bang2 + 2);
    }
    const scenario::Server* srv = m.FindServer(server.c_str(), &index);
    if (!srv) return OC_SIM_ERR_SERVER_NOT_FOUND;
    // The loop leaves index2 at the match, or at the size of the list when no path fits, which the
    // next check relies on.
    for (index2 = 0; index2 < srv->databases.size(); ++index2)
      if (PathKey(srv->databases[index2].path) == PathKey(rest)) break;
    if (index2 == srv->databases.size()) return OC_SIM_ERR_FILE_NOT_FOUND;
    kind = DbKind::kServer;
  } else if (!m.dataReported.empty() &&
             PathKey(StripOneSeparator(p)) == PathKey(StripOneSeparator(m.dataReported))) {
    kind = DbKind::kDirectory;
  } else {
    kind = DbKind::kLocal;
    std::string key = PathKey(p);
    // A full path below the data directory is cut to the part behind it, so it finds the same
    // entry as the relative path. The backslash in the prefix keeps out a sibling directory whose
    // name merely starts the same way.
    std::string prefix = PathKey(StripOneSeparator(m.dataReported)) + "\\";
    if (!m.dataReported.empty() && key.compare(0, prefix.size(), prefix) == 0)
      key = key.substr(prefix.size());
    for (index = 0; index < m.sc.localDatabases.size(); ++index)
      if (PathKey(m.sc.localDatabases[index].path) == key) break;
    if (index == m.sc.localDatabases.size()) return OC_SIM_ERR_FILE_NOT_FOUND;
  }
  size_t i = m.NewSlot(Kind::kDatabase, std::string(kind == DbKind::kDirectory ? "data directory"
                                                    : kind == DbKind::kServer  ? "server database"
                                                                               : "database") +
                                            " " + p);
  // Index 0 means that no slot was given; DbKey likewise treats 0 as no database.
  if (i == 0) return OC_SIM_ERR_BAD_ARGUMENT;
  Slot& s = m.slots[i];
  s.dbKind = kind;
  // What index means depends on dbKind: the position of the local database, or that of the server,
  // with index2 as the position of the database on it. For a directory both stay 0 and point at
  // nothing, so check dbKind before using them.
  s.index = index;
  s.index2 = index2;
  s.path = p;
  *outDb = MakeHandle(i, s.gen);
  return 0;
}

namespace {
// The fault key of calls on an open database: the path it was opened with.
std::string DbKey(OcDbHandle db) {
  // A handle holds the slot index in its low 16 bits and the slot's generation in the next 16:
  // 0x00030005 is slot 5, generation 3.
  size_t index = db & 0xFFFF;
  Model& m = M();
  std::lock_guard<std::mutex> lock(m.mu);
  // The generation must fit too, so that an old handle does not pick up the path of whatever uses
  // the slot now. A bad handle just yields an empty key here; reporting it is left to Resolve.
  if (index && index < m.slots.size() && m.slots[index].kind == Kind::kDatabase &&
      m.slots[index].gen == uint16_t(db >> 16))
    return m.slots[index].path;
  return "";
}
}  // namespace

OcStatus ServeDbClose(OcDbHandle db) {
  // DbKey takes the model lock itself and gives it back on return, so it has to run before the
  // Call exists. The other calls on a database handle that use it keep the same order.
  std::string key = DbKey(db);
  Call c(kOcDbClose, key);
  size_t index;
  Slot* s = M().Resolve(db, Kind::kDatabase, kOcDbClose, &index);
  if (!s) return OC_SIM_ERR_INVALID_HANDLE;
  // Even a close that reports failure releases the handle: the extension
  // has no other way to give it back.
  M().Release(index, kOcDbClose);
  return c.fail ? c.status : 0;
}

OcStatus ServeDbReplicaInfo(OcDbHandle db, OcReplicaInfo* outInfo) {
  std::string key = DbKey(db);
  Call c(kOcDbReplicaInfo, key);
  Model& m = M();
  Slot* s = m.Resolve(db, Kind::kDatabase, kOcDbReplicaInfo);
  if (!s) return OC_SIM_ERR_INVALID_HANDLE;
  if (!outInfo) return OC_SIM_ERR_BAD_ARGUMENT;
  if (c.fail && !c.fill) return c.status;
  memset(outInfo, 0, sizeof *outInfo);
  scenario::ReplicaId id;
  // Each kind reads its id through its own indexes. A data directory takes neither branch and
  // reports the id as ReplicaId starts out.
  if (s->dbKind == DbKind::kLocal) id = m.sc.localDatabases[s->index].id;
  if (s->dbKind == DbKind::kServer) id = m.sc.servers[s->index].databases[s->index2].id;
  outInfo->id.word[0] = id.word0;
  outInfo->id.word[1] = id.word1;
  return c.fail ? c.status : 0;
}

OcStatus ServeDbFindByReplica(OcDbHandle directory, const OcReplicaId* id, char* outPath,
                              uint16_t capacity) {
  std::string key = DbKey(directory);
  Call c(kOcDbFindByReplica, key);
  Model& m = M();
  m.CheckFixed(kOcDbFindByReplica, {Is("capacity", capacity, 256)});
  // Emptied before any check, so a caller that ignores the status still finds a terminated string.
  if (outPath && capacity) outPath[0] = '\0';
  Slot* s = m.Resolve(directory, Kind::kDatabase, kOcDbFindByReplica);
  if (!s) return OC_SIM_ERR_INVALID_HANDLE;
  if (c.fail && !c.fill) return c.status;
  if (!id || !outPath || capacity == 0) return OC_SIM_ERR_BAD_ARGUMENT;
  if (s->dbKind != DbKind::kDirectory) return c.fail ? c.status : OC_SIM_ERR_NOT_DIRECTORY;
  // The first local database with both words equal wins, even if a later one carries the same id.
  for (auto& db : m.sc.localDatabases)
    if (db.id.word0 == id->word[0] && db.id.word1 == id->word[1]) {
      // The terminator counts: with a capacity of 256 a path of 255 characters fits, and one of
      // 256 is refused rather than cut short.
      if (db.path.size() + 1 > capacity) return c.fail ? c.status : OC_SIM_ERR_BUFFER;
      CopyText(db.path, outPath, capacity);
      return c.fail ? c.status : 0;
    }
  return c.fail ? c.status : OC_SIM_ERR_NOT_FOUND;
}

OcStatus ServeReplicationHistory(OcDbHandle db, uint32_t option, OcMemHandle* outHistory,
                                 uint32_t* outCount) {
  std::string key = DbKey(db);
  Call c(kOcReplicationHistory, key);
  Model& m = M();
  m.CheckFixed(kOcReplicationHistory, {Is("option", option, 2)});
  if (outHistory) *outHistory = 0;
  if (outCount) *outCount = 0;
  Slot* s = m.Resolve(db, Kind::kDatabase, kOcReplicationHistory);
  if (!s) return OC_SIM_ERR_INVALID_HANDLE;
  if (c.fail && !c.fill) return c.status;
  if (!outHistory || !outCount) return OC_SIM_ERR_BAD_ARGUMENT;
  // The kind is tested first because index counts servers in a server slot and would pick an
  // unrelated local database here.
  if (s->dbKind != DbKind::kLocal || !m.sc.localDatabases[s->index].hasHistory)
    return c.fail ? c.status : OC_SIM_ERR_NO_HISTORY;
  const auto& history = m.sc.localDatabases[s->index].history;
  // Each entry: the time of that replication, the time it was recorded, and
  // 16 bytes the extension has no business with.
  const size_t kEntry = 32;
  Slot* block;
  // Three entries take 96 bytes. A database that has a history with no entries still gets a
  // handle, with a count of 0.
  OcMemHandle h = m.NewMemory(MemKind::kHistory, history.size() * kEntry, &block);
  if (!h) return OC_SIM_ERR_BAD_ARGUMENT;
  for (size_t i = 0; i < history.size(); ++i) {
    OcTimeDate t;
    StampToTimeDate(history[i], &t);
    // Both times of an entry get the same stamp. Entry 1 starts at byte 32, has its second time at
    // 40 and its filler from 48 to 63.
    memcpy(block->base() + i * kEntry, &t, sizeof t);
    memcpy(block->base() + i * kEntry + 8, &t, sizeof t);
    memset(block->base() + i * kEntry + 16, 0xA5, 16);
  }
  *outHistory = h;
  *outCount = uint32_t(history.size());
  return c.fail ? c.status : 0;
}

// ---- Formulas and search ---------------------------------------------------------------

OcStatus ServeFormulaCompile(const char* reserved, uint16_t reservedLength, const char* text,
                             uint16_t textLength, OcMemHandle* outFormula,
                             uint16_t* outFormulaLength, uint16_t* outError, uint16_t* outErrorLine,
                             uint16_t* outErrorColumn, uint16_t* outErrorOffset,
                             uint16_t* outErrorLength) {
  // The text is taken by its length and needs no terminator; a null text becomes an empty formula
  // and is refused further down.
  std::string formula = text ? std::string(text, textLength) : std::string();
  Call c(kOcFormulaCompile, formula);
  Model& m = M();
  m.CheckFixed(kOcFormulaCompile,
               {IsNull("reserved", reserved), Is("reservedLength", reservedLength, 0),
                Is("textLength", textLength, uint32_t(strlen(kFormula)))});
  if (outFormula) *outFormula = 0;
  // Each of these outputs may be null. Clearing them first also means that a later error only has
  // to set the ones that differ from 0.
  for (uint16_t* p :
       {outFormulaLength, outError, outErrorLine, outErrorColumn, outErrorOffset, outErrorLength})
    if (p) *p = 0;
  if (c.fail) return c.status;
  if (!text || !outFormula) return OC_SIM_ERR_BAD_ARGUMENT;
  // The one formula this client understands; anything else is an error at
  // its first character.
  if (formula != kFormula) {
    // The error offset stays at the 0 set above, which is the first character, and the error
    // length covers the whole text.
    if (outError) *outError = OC_SIM_ERR_FORMULA;
    if (outErrorLine) *outErrorLine = 1;
    if (outErrorColumn) *outErrorColumn = 1;
    if (outErrorLength) *outErrorLength = textLength;
    return OC_SIM_ERR_FORMULA;
  }
  Slot* s;
  // The block is an 8-byte header followed by the formula text, and the length reported below
  // counts both.
  OcMemHandle h = m.NewMemory(MemKind::kFormula, 8 + formula.size(), &s);
  if (!h) return OC_SIM_ERR_BAD_ARGUMENT;
  memcpy(s->base(), "FRMLv001", 8);
  memcpy(s->base() + 8, formula.data(), formula.size());
  *outFormula = h;
  if (outFormulaLength) *outFormulaLength = uint16_t(s->bytes);
  return 0;
}

OcStatus ServeDbSearch(OcDbHandle db, OcMemHandle formula, const char* viewTitle, uint16_t option,
                       uint16_t noteClassMask, const OcTimeDate* since, OcSearchCallback callback,
                       void* context, OcTimeDate* outUntil) {
  std::string key = DbKey(db);
  // Filled while the Call is alive and walked after it has ended, so the second loop needs nothing
  // from the slots or the notes.
  std::vector<std::pair<uint32_t, uint8_t>> visits;
  {
    Call c(kOcDbSearch, key);
    Model& m = M();
    m.CheckFixed(kOcDbSearch, {IsNull("viewTitle", viewTitle), Is("option", option, 2),
                               IsHex("noteClassMask", noteClassMask, 0x0400),
                               IsNull("since", since), IsNull("outUntil", outUntil)});
    Slot* s = m.Resolve(db, Kind::kDatabase, kOcDbSearch);
    if (!s) return OC_SIM_ERR_INVALID_HANDLE;
    Slot* f = m.Resolve(formula, Kind::kMemory, kOcDbSearch);
    if (!f) return OC_SIM_ERR_INVALID_HANDLE;
    // Any memory block resolves as Kind::kMemory, a cluster list or a history included, so the
    // kind of memory is tested separately.
    if (f->memKind != MemKind::kFormula) {
      m.Fault("OcDbSearch(" + Hex(formula) + "): the " + f->what + " is not a compiled formula");
      return OC_SIM_ERR_BAD_ARGUMENT;
    }
    // Both handles are checked before a failure is returned, so a wrong handle is noticed even in
    // a call that is set to fail.
    if (c.fail) return c.status;
    if (!callback) return OC_SIM_ERR_BAD_ARGUMENT;
    if (s->dbKind != DbKind::kLocal) return 0;  // no notes there
    // Only the note class filters. A note that does not match the formula is visited as well, with
    // flags of 0, and the callback has to look at resultFlags. One shared bit is enough: with mask
    // 0x0400 class 0x0401 passes and 0x0001 does not.
    for (auto& note : m.sc.localDatabases[s->index].notes)
      if (note.noteClass & noteClassMask) visits.emplace_back(note.id, ResultFlags(note));
  }
  // The callback runs without the model lock: it opens and reads notes.
  for (auto& [id, flags] : visits) {
    // The match and the summary are locals of one round, so the callback must copy what it wants
    // to keep.
    OcSearchMatch match;
    memset(&match, 0, sizeof match);
    match.noteId = id;
    match.resultFlags = flags;
    uint8_t summary[64] = {0};
    OcStatus r = callback(context, &match, summary);
    // A nonzero result ends the search at once and becomes its status; the remaining notes are not
    // visited and outUntil is not written.
    if (r != 0) return r;
  }
  if (outUntil) StampToTimeDate(M().Now(), outUntil);
  return 0;
}

// ---- Notes -------------------------------------------------------------------------

OcStatus ServeNoteOpen(OcDbHandle db, uint32_t noteId, uint16_t option, OcNoteHandle* outNote) {
  Call c(kOcNoteOpen, std::to_string(noteId));
  M().CheckFixed(kOcNoteOpen, {Is("option", option, 0)});
  Model& m = M();
  if (outNote) *outNote = 0;
  Slot* s = m.Resolve(db, Kind::kDatabase, kOcNoteOpen);
  if (!s) return OC_SIM_ERR_INVALID_HANDLE;
  if (c.fail) return c.status;
  if (!outNote) return OC_SIM_ERR_BAD_ARGUMENT;
  // Only local databases carry notes here, so on a server database or a directory every note id is
  // unknown.
  if (s->dbKind != DbKind::kLocal) return OC_SIM_ERR_NOT_FOUND;
  const auto& notes = m.sc.localDatabases[s->index].notes;
  // Copied out before NewSlot adds to the slot table that s points into.
  size_t dbIndex = s->index;
  for (size_t k = 0; k < notes.size(); ++k)
    if (notes[k].id == noteId) {
      size_t i = m.NewSlot(Kind::kNote, "note " + std::to_string(noteId));
      if (i == 0) return OC_SIM_ERR_BAD_ARGUMENT;
      m.slots[i].db = db;
      m.slots[i].index = dbIndex;
      // The slot stores the note's position, not its id. FindItem indexes with it directly, so the
      // scenario's lists must keep their order while notes are open.
      m.slots[i].note = k;
      *outNote = MakeHandle(i, m.slots[i].gen);
      return 0;
    }
  return OC_SIM_ERR_NOT_FOUND;
}

OcStatus ServeNoteClose(OcNoteHandle note) {
  Call c(kOcNoteClose, "");
  size_t index;
  Slot* s = M().Resolve(note, Kind::kNote, kOcNoteClose, &index);
  if (!s) return OC_SIM_ERR_INVALID_HANDLE;
  // As with ServeDbClose, the handle is gone afterwards even if the call reports failure, so it
  // must not be closed twice.
  M().Release(index, kOcNoteClose);
  return c.fail ? c.status : 0;
}

namespace {
const scenario::NoteItem* FindItem(Slot* s, const char* item) {
  if (!item) return nullptr;
  // Works only on a slot resolved as Kind::kNote, whose index and note were set by ServeNoteOpen.
  // The first item of that name wins, ignoring case, and the pointer refers to the scenario's own
  // item.
  for (auto& it : M().sc.localDatabases[s->index].notes[s->note].items)
    if (EqualNoCase(it.name, item)) return &it;
  return nullptr;
}
}  // namespace

uint16_t ServeNoteItemText(OcNoteHandle note, const char* item, char* buffer, uint16_t capacity) {
  Call c(kOcNoteItemText, item ? item : "");
  M().CheckFixed(kOcNoteItemText, {Is("capacity", capacity, 128)});
  if (buffer && capacity) buffer[0] = '\0';
  Slot* s = M().Resolve(note, Kind::kNote, kOcNoteItemText);
  // A return of 0 covers a bad handle, a failing call, a missing item, a time item and an empty
  // text alike; the buffer is empty in each case.
  if (!s || c.fail || !buffer || capacity == 0) return 0;
  const scenario::NoteItem* it = FindItem(s, item);
  if (!it || it->isTime) return 0;
  CopyText(it->text, buffer, capacity);
  // Measured in the buffer, so it is the length of what was really stored there and not that of
  // the item's text.
  return uint16_t(strlen(buffer));
}

int ServeNoteItemTime(OcNoteHandle note, const char* item, OcTimeDate* outTime) {
  Call c(kOcNoteItemTime, item ? item : "");
  Slot* s = M().Resolve(note, Kind::kNote, kOcNoteItemTime);
  if (!s || c.fail || !outTime) return 0;
  const scenario::NoteItem* it = FindItem(s, item);
  // The counterpart of the test in ServeNoteItemText: a text item is not converted but counts as
  // missing. outTime is written only when 1 is returned.
  if (!it || !it->isTime) return 0;
  StampToTimeDate(it->time, outTime);
  return 1;
}

}  // namespace simclient
