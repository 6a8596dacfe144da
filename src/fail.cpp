// Ending the run on a failure, the same way on every system.

#include <cstdlib>
#include <string>

#include "system.h"

namespace rungen {

void fail(std::string_view message) {
  abandon_test();
  std::string line = "rungen: ";
  line += message;
  line += kNewline;
  say(line);
  std::exit(EXIT_FAILURE);
}

}  // namespace rungen
