// What a system gives the run: standard input, the files of one test, one of
// them open at a time, messages, and the undoing of an unfinished test. Each
// system defines every call of the first part of this header in a file of
// its own (system_posix.cpp, system_windows.cpp), and the build compiles the
// one that fits; nothing else in rungen knows which. The calls of the last
// part are defined once, for all systems, in fail.cpp.
//
// Every call here either does what it says or ends the run through fail(),
// with a message that names the file or stream and the system's reason. An
// interrupt may come at any point; the system deals with it as a failure
// would, prints nothing, and ends the run as an interrupted program ends.
//
// What a failure or an interrupt undoes is the test being made: both of its
// files. Each is undone by what its name holds: a regular file is removed,
// and emptied first where it has other names, so that none of them is left
// holding part of two contents; the regular target of a symbolic link is
// emptied and the link kept, or removed where this run's open made it;
// anything else (a device, a FIFO, a folder) is left.

#ifndef RUNGEN_SYSTEM_H
#define RUNGEN_SYSTEM_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace rungen {

// The line end of the system's text: of the generated files and of messages.
extern const std::string_view kNewline;

// Called first. Makes standard input, output and error safe to use, and
// takes over interrupts. What the process was given as standard output is
// never written.
void start();

// Up to `size` bytes of standard input, waiting for at least one; 0 at its
// end, and from then on.
std::size_t read_stdin(char* buffer, std::size_t size);

// What the system tells of a file it has opened for writing.
struct output {
  bool created = false;       // this open made it, empty
  bool regular = false;       // a device or a FIFO is never cut, reserved or removed
  std::int64_t old_size = 0;  // what an earlier run left there
};

// Names the two files of the next test; both names must outlive it. From
// the moment its input file is open until end_test(), the test is
// unfinished: a failure or an interrupt undoes both files, whether this run
// wrote them or an earlier one left them. If the input file cannot be
// opened, nothing of the test is touched.
void begin_test(const char* input_file, const char* answer_file);

// Opens the test's input file, then its answer file, for writing only, as a
// shell's > opens a name, so that a FIFO's bytes go to its reader; each is
// made where it is missing, and an existing one is not truncated.
// `expect_new` says to try making the file first, as most likely to
// succeed. Opening the answer file fails where it is the input file under
// another name.
output open_input_file(bool expect_new);
output open_answer_file(bool expect_new);

// All of `bytes`, at the file's offset.
void write_output(std::string_view bytes);

// Sets the file's size.
void cut_output(std::int64_t size);

// Moves the file's offset.
void seek_output(std::int64_t offset);

// Closes the input file.
void close_input_file();

// Closes the answer file; with that, the test is complete.
void end_test();

// Asks the filesystem to lay out `size` bytes of a regular file at once,
// without changing its size. Does nothing where it cannot; fails only where
// there is no room.
void reserve(std::int64_t size);

// Whether the open regular file can share blocks between ranges of itself:
// asked of its filesystem once a run, and false for the rest of the run once
// it cannot. Where it can, the file is from then on open for reading too,
// as sharing needs.
bool sharing_possible();

// Makes [to, to + length) of the file share the blocks of [from, from +
// length), both aligned to a MiB. False where the filesystem would not;
// fails only where there is no room.
bool share(std::int64_t from, std::int64_t to, std::int64_t length);

// Ends the handling of interrupts and undoes the unfinished test, if there
// is one; once done, doing it again does nothing.
void abandon_test();

// Writes `line` to standard error, where there is one; never fails, and
// never changes how the run ends.
void say(std::string_view line);

// Defined once, for all systems.

// The longest message, its line end included; a longer one is cut short.
inline constexpr std::size_t kMessageMax = 512;

// Undoes the unfinished test, then says "rungen: " and the pieces of
// `message`, joined, on a line, and ends the run with status 1.
[[noreturn]] void fail(std::initializer_list<std::string_view> message);

}  // namespace rungen

#endif
