// Makes (or keeps) a generated fleet: make_tree FOLDER COUNT [--host-folders].
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "tree.h"

// Hands the checked command line to EnsureTree and exits with 2 on wrong usage, 1 when that call
// fails.
int main(int argc, char** argv) {
  if (argc < 3 || argc > 4 || (argc == 4 && strcmp(argv[3], "--host-folders") != 0)) {
    fprintf(stderr, "usage: report_bench_tree FOLDER COUNT [--host-folders]\n");
    return 2;
  }
  std::string error;
  // Testing argc == 4 is enough, as the check above rejects any third argument but --host-folders.
  if (!EnsureTree(argv[1], strtoull(argv[2], nullptr, 10), argc == 4, &error)) {
    fprintf(stderr, "report_bench_tree: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
