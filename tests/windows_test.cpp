// What only Windows has: text input that Ctrl-Z ends, read-only files, sizes
// told in two halves, a file that another program holds mapped, and, under
// Wine, a name that leads to a Linux device, named with the system's own
// reason.

#include <windows.h>

#include <cstdint>
#include <string>

#include "harness.h"

namespace rungen_test {
namespace {

// Ctrl-Z ends the whole input, not only the read it came in.
TEST_F(Rungen, CtrlZEndsTheInputAsInText) {
  const std::string missing = "rungen: test 2: case length: missing at end of input\n";
  expect_runs({
      {"a length after it", {}, {"3 5\x1a 4"}, 1, missing, made({5})},
      {"lengths a read beyond it",
       {},
       {"3 5\x1a" + std::string(70000, ' ') + "4 4"},
       1,
       missing,
       made({5})},
  });
}

// Windows refuses to remove a read-only file, and the undo leaves it as the
// user marked it, emptied.
TEST_F(Rungen, ReadOnlyFileStaysWhenItsTestIsUndone) {
  child session = feed();
  session.say("1 ");
  ASSERT_TRUE(eventually([&] { return exists_empty(work_ / ".1.in"); }));
  const auto input = (work_ / ".1.in").wstring();
  ASSERT_TRUE(SetFileAttributesW(input.c_str(), FILE_ATTRIBUTE_READONLY));
  session.say("xx");
  session.end();
  expect_outcome(
      wait_for(session), 1,
      "rungen: test 1: case length: \"xx\" is not a signed 64-bit decimal integer\n");
  const DWORD attributes = GetFileAttributesW(input.c_str());
  EXPECT_NE(attributes, INVALID_FILE_ATTRIBUTES) << "the read-only file was removed";
  EXPECT_TRUE(attributes & FILE_ATTRIBUTE_READONLY);
  SetFileAttributesW(input.c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(left(), (folder{{".1.in", ""}}));
}

// An earlier file past 4 GiB is cut to its new length: its size is read
// whole, both halves.
TEST_F(Rungen, EarlierFilePastFourGibIsCutToItsNewLength) {
  make_sparse(work_ / ".1.in", (std::uintmax_t{1} << 32) + text("3\n111").size());
  expect_outcome(run({"1 3"}), 0, "");
  EXPECT_EQ(left(), made({3}));
}

// A view of the whole file open at `file`, as another program may hold one.
struct mapped {
  HANDLE mapping = nullptr;
  const void* view = nullptr;
};

mapped map_whole(HANDLE file) {
  mapped m;
  m.mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (m.mapping != nullptr) m.view = MapViewOfFile(m.mapping, FILE_MAP_READ, 0, 0, 0);
  return m;
}

void unmap(const mapped& m) {
  if (m.view != nullptr) UnmapViewOfFile(m.view);
  if (m.mapping != nullptr) CloseHandle(m.mapping);
}

// Windows cuts no file while another program holds a view of it mapped. An
// earlier answer that must be emptied and cannot be stops the test there,
// named with the system's reason, rather than be written over in place and
// left holding the new answer with the end of the old one.
TEST_F(Rungen, EarlierAnswerThatCannotBeCutStopsTheRun) {
  // Whether this system refuses such a cut at all is found by trying it on
  // a file of the test's own.
  const auto probe = (root_ / "mapped").wstring();
  spill(probe, "mapped\n");
  const HANDLE held = CreateFileW(probe.c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const mapped probe_view = map_whole(held);
  ASSERT_NE(probe_view.view, nullptr) << GetLastError();
  FILE_END_OF_FILE_INFO end{};
  const bool cut = SetFileInformationByHandle(held, FileEndOfFileInfo, &end, sizeof end);
  const DWORD refusal = GetLastError();
  unmap(probe_view);
  CloseHandle(held);
  if (cut) GTEST_SKIP() << "this system cuts a file that another program holds mapped";

  // The earlier answer, which must be emptied; or the earlier input, longer
  // than the new one, which must be cut to it.
  for (const char* name : {".1.out", ".1.in"}) {
    SCOPED_TRACE(std::string(name) + " held mapped");
    reset();
    plant(made({12345}));
    // Shared for reading and writing, as rungen opens it, but not for
    // deleting: so the undo can neither remove it nor, mapped, empty it, and
    // whatever the run wrote into it stays to be seen.
    const HANDLE file = CreateFileW((work_ / name).wstring().c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const mapped view = map_whole(file);
    ASSERT_NE(view.view, nullptr) << GetLastError();
    const outcome got = run({"1 3\n"});
    unmap(view);
    CloseHandle(file);
    expect_outcome(got, 1,
                   "rungen: " + std::string(name) + ": " + system_reason(refusal) + "\n");
    const folder after = left();
    if (std::string(name) == ".1.out") {
      // The earlier answer whole, beside no input: never "3\r\n45\r\n".
      EXPECT_EQ(after, (folder{{".1.out", text("12345\n")}}));
    } else {
      // No answer beside what the input, not cut, holds.
      EXPECT_EQ(after.count(".1.out"), 0u);
      ASSERT_EQ(after.count(".1.in"), 1u);
      EXPECT_EQ(after.at(".1.in").size(), made({12345}).at(".1.in").size());
    }
  }
}

#ifdef RUNGEN_FULL_DEVICE_DIR
// Under Wine: the build links .1.in in this folder to Linux's /dev/full,
// which Windows cannot make, and Wine follows the link.
TEST_F(Rungen, FileOnAFullDeviceIsNamedAndLeftAlone) {
  work_ = RUNGEN_FULL_DEVICE_DIR;
  fs::remove(work_ / ".1.out");
  expect_outcome(run({"1 5"}), 1,
                 "rungen: .1.in: " + system_reason(ERROR_DISK_FULL) + "\n");
  // Wine tells no attributes of a device; opening it shows it is there.
  const HANDLE device = CreateFileW((work_ / ".1.in").c_str(), GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(device, INVALID_HANDLE_VALUE) << "the device was removed";
  CloseHandle(device);
  EXPECT_FALSE(fs::exists(work_ / ".1.out"));

  // An earlier run's answer on the device is looked at, let go of as no
  // file, and opened again as any other name when the answer is written.
  work_ = fs::path(RUNGEN_FULL_DEVICE_DIR) / "answer";
  plant({{".1.in", made({5}).at(".1.in")}});
  expect_outcome(run({"1 3"}), 1,
                 "rungen: .1.out: " + system_reason(ERROR_DISK_FULL) + "\n");
  EXPECT_FALSE(fs::exists(work_ / ".1.in"));
}
#endif

}  // namespace
}  // namespace rungen_test
