// What only Windows has: text input that Ctrl-Z ends, and, under Wine, a name
// that leads to a Linux device, named with the system's own reason.

#include <windows.h>

#include <string>

#include "harness.h"

namespace rungen_test {
namespace {

TEST_F(Rungen, CtrlZEndsTheInputAsInText) {
  expect_outcome(run({"3 5\x1a 4"}), 1,
                 "rungen: test 2: case length: missing at end of input\n");
  EXPECT_EQ(left(), made({5}));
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
}
#endif

}  // namespace
}  // namespace rungen_test
