// Ending the run on a failure, the same way on every system.

#include <algorithm>
#include <cstdlib>

#include "system.h"

namespace rungen {

// The undo comes first: from then on no interrupt is taken, and the folder is
// sound whatever becomes of the message (a standard error that is closed,
// full or gone). The message is joined in a buffer of its own, since a
// failure may be the very lack of memory, and cut short rather than grown.
void fail(std::initializer_list<std::string_view> message) {
  abandon_test();
  static char line[kMessageMax];
  constexpr std::string_view kLead = "rungen: ";
  char* end = std::copy(kLead.begin(), kLead.end(), line);
  char* const last = line + kMessageMax - kNewline.size();
  for (const std::string_view piece : message) {
    const auto room = static_cast<std::size_t>(last - end);
    end = std::copy_n(piece.begin(), std::min(piece.size(), room), end);
  }
  end = std::copy(kNewline.begin(), kNewline.end(), end);
  say({line, static_cast<std::size_t>(end - line)});
  std::exit(EXIT_FAILURE);
}

}  // namespace rungen
