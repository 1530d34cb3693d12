/*
 * Hands the arguments after the program's name to report::Main unchanged.
 */
#include "main.h"

int main(int argc, char** argv) {
  return report::Main(std::vector<std::string>(argv + 1, argv + argc));
}
