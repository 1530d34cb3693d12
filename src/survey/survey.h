// One survey of the user's mail database and the fact gatherers it calls.
#ifndef KOLVANE1_SURVEY_SURVEY_H
#define KOLVANE1_SURVEY_SURVEY_H

#include "host/host_interface.h"

// Runs one survey on the calling thread. Leaves g_state.surveyBusy at 1 on
// success (and when no mail server is configured); on failure stores 0 in it
// and `now` in g_state.lastFailure.
void RunSurvey(OcTimeDate now);

#endif  // KOLVANE1_SURVEY_SURVEY_H
