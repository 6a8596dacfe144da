// How a file of an unfinished test is undone, the same on every system. It
// runs in an interrupt handler too, so it calls only what system.h lists as
// safe there, and allocates nothing.

#include "system.h"

namespace rungen {

test_record being_made;
static_assert(std::atomic<const char*>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free,
              "read from a signal handler");

namespace {

// Where the folder lets no name be removed, the file is emptied instead, so
// that no answer is left beside an input that is not its own.
void remove_or_empty(const char* name) {
  if (!remove_name(name)) {
    empty_file(name);
  }
}

}  // namespace

void undo_file(const char* name, const char* made_at, bool spared) {
  // A file this run made at the end of a link goes, wherever the link led;
  // the link stays.
  if (made_at != nullptr) {
    remove_or_empty(made_at);
    return;
  }
  // Another test's file, under this test's name: its name and what it holds
  // stay.
  if (spared) {
    return;
  }
  const name_holds held = what_is_at(name);
  switch (held.what) {
    case at_name::linked_file:
      // The file kept elsewhere holds no part of two runs; the link stays.
      empty_file(name);
      return;
    case at_name::file:
      // Emptied first where other names have it, so that none of them is
      // left holding part of two contents.
      if (held.more_names) {
        empty_file(name);
      }
      remove_or_empty(name);
      return;
    case at_name::nothing:
    case at_name::other:  // a device, a FIFO, a folder: left alone
      return;
  }
}

void record_test(const char* infile, const char* outfile) {
  being_made.name[kInput] = infile;
  being_made.name[kAnswer] = outfile;
  for (const slot s : {kInput, kAnswer}) {
    being_made.made_at[s] = nullptr;
    being_made.spared[s] = false;
  }
}

void undo_recorded_test() {
  for (const slot s : {kInput, kAnswer}) {
    undo_file(being_made.name[s].load(), being_made.made_at[s].load(),
              being_made.spared[s].load());
  }
}

}  // namespace rungen
