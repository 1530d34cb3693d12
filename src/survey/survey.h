// One survey of the user's mail database and the fact gatherers it calls.
#ifndef KOLVANE1_SURVEY_SURVEY_H
#define KOLVANE1_SURVEY_SURVEY_H

#include <stdint.h>

#include "client/host_interface.h"

// Text buffers of one survey, terminator included.
#define KV_NAME_CAPACITY 257
#define KV_TEMPLATE_TEXT_CAPACITY 128
#define KV_BUILD_DATE_CAPACITY 81

// Runs one survey on the calling thread. Leaves g_state.surveyBusy at 1 on
// success (and when no mail server is configured); on failure stores `now`
// in g_state.lastFailure and 0 in g_state.surveyBusy.
void RunSurvey(OcTimeDate now);

// ---- Replica ID from ostra.ini -------------------------------------------------
// Finds ostra.ini (program folder first, then the system folder) and reads
// the mail database's replica ID from its NewMailSeqNum entries. Returns 1
// and fills *outReplicaId when found; else 0, *outReplicaId unchanged.
int ReplicaIdFromClientIni(OcReplicaId* outReplicaId);

// The pure part of the above: scans the entries of section Ostra as the
// profile reader returned them (`length` characters of NUL-terminated
// "name=value" texts, ended by an empty text). Reads nothing at or past
// section[length]. Returns 1 and fills *outReplicaId when the replica entry
// whose sequence number matches the sequence entry's is found; else 0,
// *outReplicaId unchanged.
int ScanClientIniSection(const char* section, uint32_t length, OcReplicaId* outReplicaId);

// The readings the scan applies to entry texts, exposed for tests: a signed
// 32-bit decimal number (leading white space, optional sign, digits up to the
// first non-digit, clamped to the 32-bit range; no digits read as 0) and an
// unsigned hexadecimal one (leading white space, optional sign, optional 0x,
// digits up to the first non-hex-digit, modulo 2^32; no digits read as 0).
int32_t ReadDecimalNumber(const char* text);
uint32_t ReadHexNumber(const char* text);

// ---- Replica ID from the directory ---------------------------------------------
// Looks the current user up in $Users of `serverName`'s directory, opens the
// mail database named there and reads its replica ID. `serverName` is the
// survey's 257-byte buffer: it is overwritten with the directory's mail
// server. Returns 1 and fills *outReplicaId when found; else 0, *outReplicaId
// unchanged.
int ReplicaIdFromDirectory(char* serverName, OcReplicaId* outReplicaId);

// ---- Template build search -----------------------------------------------------
struct TemplateSearchContext {
  OcDbHandle database;
  uint32_t found;
  char title[KV_TEMPLATE_TEXT_CAPACITY];
  char templateName[KV_TEMPLATE_TEXT_CAPACITY];
  char templateVersion[KV_TEMPLATE_TEXT_CAPACITY];
  char buildDate[KV_BUILD_DATE_CAPACITY];
};

// Searches the open local mail database for the note titled $TemplateBuild
// and fills `context` from the first one found.
void TemplateBuildSearch(OcDbHandle database, TemplateSearchContext* context);

// Called by the client once per note the search visits. Always returns 0.
extern "C" OcStatus OC_CALL TemplateSearchCallback(void* context, const OcSearchMatch* match,
                                                   const void* summary);

// ---- Cluster mates ---------------------------------------------------------------
// Asks the client for the cluster mates of `serverName` and writes them,
// joined by ";", as ClusterServers. An entry longer than 256 characters is
// cut to its first 256.
void BuildClusterList(const char* serverName);

#endif  // KOLVANE1_SURVEY_SURVEY_H
