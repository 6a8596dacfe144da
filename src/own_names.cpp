#include "own_names.h"

namespace rungen {
namespace {

// As many as the notice is read for: it is read once they are all made.
constexpr std::size_t kNamesMax = 256;
constexpr std::size_t kNameMax = 64;

struct own_name {
  char name[kNameMax];
  int where;
};
own_name names[kNamesMax];
std::size_t first = 0;
std::size_t count = 0;

}  // namespace

bool note_own_name(std::string_view name, int where) {
  if (name.size() >= kNameMax) {
    return false;
  }
  own_name& noted = names[(first + count) % kNamesMax];
  name.copy(noted.name, name.size());
  noted.name[name.size()] = '\0';
  noted.where = where;
  ++count;
  return true;
}

bool own_names_full() { return count == kNamesMax; }

bool is_next_own_name(std::string_view name, int where) {
  if (count == 0) {
    return false;
  }
  const own_name& next = names[first];
  if ((next.where != kAnywhere && next.where != where) || name != next.name) {
    return false;
  }
  first = (first + 1) % kNamesMax;
  --count;
  return true;
}

void forget_own_names() { count = 0; }

}  // namespace rungen
