// What a system gives the run: standard input, the folder held for one run
// and listed, the files of one test, laying out and sharing blocks,
// messages, and the undoing of an unfinished test. Each system defines
// every call of the first part of this header in files of its own
// (system_posix.cpp and the posix_*.cpp beside it, system_windows.cpp and
// windows_*.cpp), and the build compiles the ones that fit; nothing else in
// rungen knows which. The calls of the last part are defined once, for all
// systems: fail() in fail.cpp, the undo's rule in undo.cpp, which names are
// the tests' in names.cpp.
//
// Every call here either does what it says or ends the run through fail(),
// with a message that names the file or stream and the system's reason. An
// interrupt may come at any point; the system deals with it as a failure
// would, prints nothing, and ends the run as an interrupted program ends.
//
// A test is made by these calls, in this order: begin_test(); then
// open_input_file(); where that found a file there already, or found none
// and was told to make none, open_earlier_answer(), and then, for a missing
// one, open_input_file() again to make it; read_earlier_answer() or
// empty_earlier_answer() or both; write_output(), cut_output(),
// seek_output(), reserve() and share_blocks() on the input file;
// close_input_file(); open_answer_file(); write_output() and cut_output() on
// it; end_test(). Those that write, cut, seek, reserve or share act on the
// file opened last. From the first change that the test makes until
// end_test(), the test is unfinished, and a failure or an interrupt undoes
// it (see undo_file()). The systems tell what they find; which names of a
// test are refused is the run's to decide.

#ifndef RUNGEN_SYSTEM_H
#define RUNGEN_SYSTEM_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace rungen {

// The line end of the system's text: of the generated files and of messages.
extern const std::string_view kNewline;

// Called first. Makes standard input, output and error safe to use, holds
// the working folder for this run, and takes over interrupts. What the
// process was given as standard output is never written. False where
// another run or process holds the folder (a lock that the run inherited,
// as from flock(1), is its own); where the folder cannot be held for want of
// a descriptor, or cannot be read, fails; only where its filesystem refuses
// locks does the run go on without.
bool start();

// Up to `size` bytes of standard input, waiting for at least one; 0 at its
// end, and from then on.
std::size_t read_stdin(char* buffer, std::size_t size);

// Up to `size` bytes of standard input that are there to be read now,
// never waiting: 0 where none is there yet, and then `ended` where the
// input has ended (its writer has closed it, or a file is at its end), so
// that no more will ever come.
std::size_t read_stdin_now(char* buffer, std::size_t size, bool& ended);

// Which file a system knows, as it knows it; two names of one file give
// the same.
struct file_id {
  bool known = false;
  std::uint64_t volume = 0;
  std::uint64_t number = 0;
};

inline bool same_file(const file_id& a, const file_id& b) {
  return a.known && b.known && a.volume == b.volume && a.number == b.number;
}

// What the system tells of a regular file from the file itself (an open of
// it, or a look at its name that follows no link), never from a listing:
// its identity, and whether other names than this one may lead to it.
struct file_facts {
  file_id id;               // unknown where it is no regular file
  bool mounted = false;     // it is mounted over the name, and is another name's
  std::uint64_t names = 0;  // how many names it has (hard links)

  bool more_names() const { return names > 1; }
};

// What the system tells of a file it has opened for writing. Only a regular
// file has an identity, a size or other names: a device, a FIFO or anything
// else holds no content of its own, so two names that lead to one are not
// one file, and it is never cut, reserved or removed.
struct output {
  bool missing = false;       // nothing is there, and nothing was made
  bool created = false;       // this open made it, empty
  bool regular = false;       // a regular file
  std::int64_t old_size = 0;  // what an earlier run left there
  file_facts facts;           // where it existed, or was made at the end of a link
  bool linked = false;        // the name is a symbolic link to it
};

// Whether another name than the one opened may lead to the file: a file of
// one name, reached by no link and mounted over no name, is no other's.
inline bool may_be_shared(const output& f) {
  return f.facts.id.known && (f.facts.more_names() || f.facts.mounted || f.linked);
}

// The entries of the working folder, as its listing gives them: a regular
// file, a symbolic link, or anything else. Two names are never taken as one
// file on a listing's numbers, which are not the files' own on every
// filesystem (an overlay's, FUSE's): only on what the files tell. Where the
// mount table shows a filesystem that numbers its files itself, the
// listing's number of a regular file is its identity there, which says that
// two names are apart, and which names to ask whether they are one. Where a
// system may show a second name of a file as a plain file of one name (Wine
// shows its host's links so), its listing tells which regular files it
// numbers alike, as a sign of where to look: those names are then asked.
// Where the system keeps a table of its mounts, the listing tells too which
// names a filesystem is mounted at, whatever it mounts there.
enum class entry_kind { regular, link, other };
struct folder_entry {
  const char* name = nullptr;  // good until the next entry
  entry_kind kind = entry_kind::other;
  bool listed_alike = false;  // a regular file listed with another's number
  bool mounted = false;       // the mount table has a mount at the name
  file_id number;             // the listing's, where it is the file's own
};

// Starts a listing of the working folder, read anew from the folder itself
// rather than rewound (a rewound listing of some filesystems, sshfs's,
// reads nothing). It begins a look at the folder: what changes from now on
// is told by folder_changed(). Where `again`, it lists the folder once more
// for the look under way, and the notice goes on.
void rewind_folder(bool again);

// The next entry of the listing; false after the last.
bool next_entry(folder_entry& entry);

// What the entry `name` of the working folder is, not following a link:
// facts with no identity where it is no regular file, or has gone.
file_facts facts_of_entry(const char* name);

// What the name `name` of the working folder leads to now, following links
// as an open would: facts with no identity where that is no regular file,
// or cannot be reached.
file_facts facts_at(const char* name);

// Whether the system tells of the changes others make to the folder, so
// that folder_changed() can say that none came. Where it does not, every
// look may be out of date as soon as it is made.
bool changes_told();

// Whether, since the last rewind_folder(), a name may have come, gone or
// been replaced among those that is_test_name() takes, or along the way of
// a link read since by end_of_link() (a link on it, or a folder on it), or a
// filesystem been mounted or unmounted: as the system's notice of changes
// tells, never a clock. The entries this run makes are its own, and not
// told. True where the system lost some of the notice. Where it gives none,
// only whether the mount table changed, where there is one.
bool folder_changed();

// Whether the filesystem of the working folder gives a file one identity
// under all of its names, so that two names of one file are told as one.
// An overlay mounted without its index does not (a file copied up from its
// lower layer is numbered apart from its other names), nor need a FUSE
// filesystem, whose daemon numbers its files as it will.
enum class second_names { told, untold_by_overlay, untold_by_fuse };
second_names how_second_names_are_told();

// Where the symbolic link at `name` ends, as its text says, read a link at
// a time: only to find out which names lead to one file, never to choose
// what is written. The regular file there, or where there is nothing yet,
// the folder that would hold it and the name in it. Neither is known where
// the chain cannot be read or ends at anything but a regular file. From now
// on until the next rewind_folder(), folder_changed() tells of a change
// along the way, where the system can watch it.
struct link_end {
  file_facts file;
  file_id folder;
  std::string_view name;  // good until the next call
  bool in_working_folder = false;
};
link_end end_of_link(const char* name);

// Which of a test's two files.
enum slot : int { kInput, kAnswer };

// Names the two files of the next test; both names must outlive it.
void begin_test(const char* infile, const char* outfile);

// Opens the test's input file for writing only, as a shell's > opens a
// name, so that a FIFO's bytes go to its reader; an existing one is not
// truncated. `expect_new` says to make it first, as most likely to
// succeed, and to make it where it is missing; without it, a missing one is
// not made but told (`missing`), so that the run can look at what an earlier
// run left at the answer's name first, and then ask again expecting it new.
// A symbolic link at the name is followed by the system itself, by the
// name, with every rule it has for following one; where it leads nowhere,
// the file is made at its end. Where this open made it, the test is
// unfinished from now until end_test(): a failure or an interrupt undoes
// both of its files, whether this run wrote them or an earlier one left
// them. If it cannot be opened, nothing of the test is touched.
output open_input_file(bool expect_new);

// Where the input file existed, or is missing: opens the answer file that
// an earlier run left, if there is one, without changing it, so that the
// run can keep it or empty it before the input file is touched. A regular
// one stays open and is the answer file that open_answer_file() gives;
// where there is none, or it is not a regular file, the output tells
// nothing. Either way the test is unfinished from now on, unless the run
// leaves it (leave_test()); if it cannot be opened, nothing is touched.
output open_earlier_answer();

// What the system tells now of the test's file `s`, opened by
// open_input_file() or open_earlier_answer() and not closed since, where it
// is a regular file: its identity, and whether other names lead to it now.
file_facts facts_now(slot s);

// Up to `size` bytes from the start of the answer file that
// open_earlier_answer() opened, leaving where the next write goes as it
// was: how many there were. 0 where it opened none, or where that file may
// not be read.
std::size_t read_earlier_answer(char* buffer, std::size_t size);

// Empties the answer file that open_earlier_answer() opened, if it did.
void empty_earlier_answer();

// A test refused for a name that is another's file: from now on the undo
// undoes it, however little of it has been changed, but for the file named
// here, which is another test's under this test's name: that name and what
// it holds stay.
enum class spared_file { none, input, answer };
void refuse_test(spared_file spared);

// Nothing of the test has been changed yet, and the run stops before it
// changes anything: a failure or an interrupt from now on leaves both of its
// files as they are.
void leave_test();

// All of `bytes`, at the file's offset.
void write_output(std::string_view bytes);

// Sets the file's size.
void cut_output(std::int64_t size);

// Moves the file's offset.
void seek_output(std::int64_t offset);

// Closes the input file.
void close_input_file();

// Opens the test's answer file for writing, as open_input_file() opens the
// input file, made first, since where an earlier run left one it is most
// likely open already: then that one is given, and as it was looked at
// already, the output tells only that it is regular, with an old size of 0,
// and the answer is written from its start.
output open_answer_file();

// Closes the answer file; with that, the test is complete.
void end_test();

// Asks the filesystem to lay out `size` bytes of a regular file at once,
// without changing its size. Does nothing where it cannot; fails only where
// there is no room.
void reserve(std::int64_t size);

// Whether the open regular file's filesystem can make ranges of it share
// their blocks: asked once a run, and false for the rest of the run once it
// cannot. Where it can, the file is from then on open for reading too, as
// sharing needs.
bool blocks_can_be_shared();

// Makes [to, to + length) of the file share the blocks of [from, from +
// length), both aligned to a MiB. False where the filesystem would not;
// fails only where there is no room.
bool share_blocks(std::int64_t from, std::int64_t to, std::int64_t length);

// Ends the handling of interrupts and undoes the unfinished test, if there
// is one; once done, doing it again does nothing.
void abandon_test();

// Writes `line` to standard error, where there is one; never fails, and
// never changes how the run ends. Called once abandon_test() has run.
void say(std::string_view line);

// What the undo asks of a system, by a name of the test's: each safe to call
// from an interrupt handler, on POSIX a signal handler, and none failing.
// A regular file at the name, or one that a symbolic link at it leads to,
// with whether it has other names; or nothing, or anything else.
enum class at_name { nothing, file, linked_file, other };
struct name_holds {
  at_name what = at_name::nothing;
  bool more_names = false;
};
name_holds what_is_at(const char* name);

// Removes the name; false where the folder or the system will not.
bool remove_name(const char* name);

// Empties the regular file that `name` is or leads to, where it may.
void empty_file(const char* name);

// Defined once, for all systems.

// The test being made, as its undo finds it, an interrupt's too: the names
// of its files, where this run made one at the end of a symbolic link that
// led nowhere, and which is another test's under this test's name. Each
// system writes it as the test goes; lock-free, so that a signal handler
// may read it whole.
struct test_record {
  std::atomic<const char*> name[2];
  std::atomic<const char*> made_at[2];
  std::atomic<bool> spared[2];
};
extern test_record being_made;

// Records the names of the next test, and clears what the last one left, so
// that an undo never removes what an earlier test made through a link.
void record_test(const char* infile, const char* outfile);

// Undoes one file of an unfinished test by what its name holds, calling
// only the three above: so it is safe where they are. `made_at` is where
// this run made the file at the end of a symbolic link that led nowhere, or
// null; `spared`, whether it is another test's file.
void undo_file(const char* name, const char* made_at, bool spared);

// Undoes both files of the recorded test, once the system has closed them.
void undo_recorded_test();

// Whether `name` is one that rungen gives a test's file: the changes that
// folder_changed() tells are those of such names. Defined in names.cpp.
bool is_test_name(std::string_view name);

// The longest message, its line end included; a longer one is cut short.
inline constexpr std::size_t kMessageMax = 512;

// Undoes the unfinished test, then says "rungen: " and the pieces of
// `message`, joined, on a line, and ends the run with status 1.
[[noreturn]] void fail(std::initializer_list<std::string_view> message);

}  // namespace rungen

#endif
