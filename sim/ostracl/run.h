// One play of a scenario: read it, lay down the world, load the extension,
// deliver the script, show what the extension left and judge it.
#ifndef KOLVANE1_SIM_OSTRACL_RUN_H
#define KOLVANE1_SIM_OSTRACL_RUN_H

#include "options.h"

namespace ostracl {

// The exit code of the play: 0 every expectation met, 1 one failed or the
// extension mishandled a handle or the log. Throws UsageError for exit 2.
int Run(const Options& opt);

}  // namespace ostracl

#endif  // KOLVANE1_SIM_OSTRACL_RUN_H
