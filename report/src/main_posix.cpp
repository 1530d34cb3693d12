#include <signal.h>

#include "main.h"

int main(int argc, char** argv) {
  // A reader of an output that goes away (a FIFO's, or `| head` after
  // `--csv -`) makes the write fail, and the run then cleans up its other
  // outputs and says so, instead of being ended on the spot by SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  return report::Main(std::vector<std::string>(argv + 1, argv + argc));
}
