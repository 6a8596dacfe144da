// The names this run made, in the order it made them, so that the notice of
// each that a system gives (posix_changes.cpp, windows_folder.cpp) is told
// apart from another program's change: the same on every system.

#ifndef RUNGEN_OWN_NAMES_H
#define RUNGEN_OWN_NAMES_H

#include <cstddef>
#include <string_view>

namespace rungen {

// Where a name was made, as the notice tells it: a watch of the system's.
// A name noted `anywhere` matches the notice of it from any watch, as where
// the run made it at a link's end.
constexpr int kAnywhere = -1;

// Notes `name` as made by this run `where`: false where it is too long to
// keep, so that its notice cannot be told from another's. Once full, the
// notice is to be read before the next is noted (own_names_full()).
bool note_own_name(std::string_view name, int where);
bool own_names_full();

// Whether the notice of `name` made `where` is the next one this run made;
// it is then let go of.
bool is_next_own_name(std::string_view name, int where);

// Lets go of every name noted, as a look begins.
void forget_own_names();

}  // namespace rungen

#endif
