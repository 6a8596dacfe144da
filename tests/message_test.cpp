// How a failure's message is made, on its own: joined from its pieces and
// cut short at its bound, which no message that a run can meet reaches, so
// that nothing past the bound is written. The undo and the writing of the
// line are stood in for here: what the run's own undo and message do is
// tested through the program itself.

#include <gtest/gtest.h>

#include <string>

#include "../src/system.h"

namespace rungen {

const std::string_view kNewline = "\n";

void abandon_test() {}

void say(std::string_view line) { fwrite(line.data(), 1, line.size(), stderr); }

}  // namespace rungen

namespace {

TEST(Message, PiecesAreJoinedOnALine) {
  EXPECT_EXIT(rungen::fail({".2.in", ": ", "No space left on device"}),
              ::testing::ExitedWithCode(1), "^rungen: .2.in: No space left on device\n$");
}

TEST(Message, MessagePastItsBoundIsCutShort) {
  const std::size_t room = rungen::kMessageMax - std::string("rungen: \n").size();
  const std::string piece(room - 10, 'x');
  EXPECT_EXIT(rungen::fail({piece, std::string(30, 'y'), "z"}),
              ::testing::ExitedWithCode(1),
              "^rungen: x{" + std::to_string(room - 10) + "}y{10}\n$");
}

}  // namespace
