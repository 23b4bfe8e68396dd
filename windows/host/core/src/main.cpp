#include <string>
#include <vector>

#include "quil/host/program.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return quil::host::program_main(args);
}
