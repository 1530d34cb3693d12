// The name, version and build date of the design template of the local mail
// database, from its note titled $TemplateBuild.
#include <string.h>

#include "diag/check_status.h"
#include "platform/common/ascii_case.h"
#include "survey/survey.h"

namespace {

// Finds the note titled $TemplateBuild in an open mail database and copies its template name,
// version and build date into the survey's context. TemplateBuildSearch compiles the formula and
// starts the search; the client then calls TemplateSearchCallback for the notes it visits. The
// context is the only link between the two: it brings the database handle in and carries the texts
// and the found flag out.
const char kFormula[] = "@GetField(\"$Title\") = \"$TemplateBuild\"";
const uint16_t kFormulaLength = 38;
static_assert(sizeof kFormula - 1 == kFormulaLength, "the formula text is 38 characters");

const uint16_t kSearchOption = 2;
const uint16_t kDesignNoteClasses = 0x0400;
const char kTitle[] = "$TemplateBuild";

}  // namespace

extern "C" OcStatus OC_CALL TemplateSearchCallback(void* contextPointer, const OcSearchMatch* match,
                                                   const void* summary) {
  (void)summary;
  TemplateSearchContext* context = static_cast<TemplateSearchContext*>(contextPointer);
  // Returning 0 does not end the search, so this test is what keeps a later note from overwriting
  // the first one found.
  if (context->found) {
    return 0;
  }
  OcSearchMatch copy;
  memcpy(&copy, match, sizeof copy);
  if ((copy.resultFlags & OC_MATCH_FLAG_MATCHES) == 0) {
    return 0;
  }
  OcNoteHandle note = 0;
  // A note that cannot be opened is passed over, and the search goes on to the next.
  if (!CheckStatus(OcNoteOpen(context->database, copy.noteId, 0, &note), "Note open")) {
    return 0;
  }
  // An earlier note with another title may have left its text here.
  memset(context->title, 0, sizeof context->title);
  memset(context->templateName, 0, sizeof context->templateName);
  memset(context->templateVersion, 0, sizeof context->templateVersion);
  memset(context->buildDate, 0, sizeof context->buildDate);

  OcNoteItemText(note, "$Title", context->title, sizeof context->title);
  context->title[sizeof context->title - 1] = '\0';
  if (EqualsIgnoringAsciiCase(context->title, kTitle)) {
    // Set on the title alone: the texts below may still be empty, and WriteTemplateKeys tests each
    // one before writing its key.
    context->found = 1;
    OcNoteItemText(note, "$TemplateBuildName", context->templateName, sizeof context->templateName);
    context->templateName[sizeof context->templateName - 1] = '\0';
    OcNoteItemText(note, "$TemplateBuild", context->templateVersion,
                   sizeof context->templateVersion);
    context->templateVersion[sizeof context->templateVersion - 1] = '\0';
    OcTimeDate built;
    memset(&built, 0, sizeof built);
    // Without a build date the text stays empty, and TemplateBuildDate is not written.
    if (OcNoteItemTime(note, "$TemplateBuildDate", &built)) {
      uint16_t length = 0;
      OcTimeToText(NULL, NULL, &built, context->buildDate, sizeof context->buildDate, &length);
      context->buildDate[sizeof context->buildDate - 1] = '\0';
    }
  }
  OcNoteClose(note);
  return 0;
}

void TemplateBuildSearch(OcDbHandle database, TemplateSearchContext* context) {
  OcMemHandle formula = 0;
  uint16_t formulaLength = 0;
  uint16_t error = 0;
  uint16_t errorLine = 0;
  uint16_t errorColumn = 0;
  uint16_t errorOffset = 0;
  uint16_t errorLength = 0;
  if (!CheckStatus(OcFormulaCompile(NULL, 0, kFormula, kFormulaLength, &formula, &formulaLength,
                                    &error, &errorLine, &errorColumn, &errorOffset, &errorLength),
                   "Formula compile")) {
    if (formula != 0) {
      OcMemFree(formula);
    }
    return;
  }
  // The callback opens notes through this handle, so it must be set before the search starts.
  context->database = database;
  context->found = 0;
  // A failed search is only logged; whatever the callback had already found stays in the context.
  CheckStatus(OcDbSearch(database, formula, NULL, kSearchOption, kDesignNoteClasses, NULL,
                         TemplateSearchCallback, context, NULL),
              "Search mail database");
  OcMemFree(formula);
}
