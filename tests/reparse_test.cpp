// Where a link that leads nowhere yet would lead, read from its reparse
// data as Windows keeps it: on bytes laid out as Windows documents them,
// so that the reading is checked on any system.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../src/reparse_data.h"

namespace {

using bytes = std::vector<unsigned char>;

// A path of ASCII as the tests write it, and as UTF-16 the data holds it.
std::string ascii(std::u16string_view text) { return {text.begin(), text.end()}; }

void put(bytes& to, std::uint32_t n, int width) {
  for (int i = 0; i < width; ++i) {
    to.push_back(static_cast<unsigned char>(n >> (8 * i)));
  }
}

void put(bytes& to, std::string_view path) {
  for (const char c : path) {
    put(to, static_cast<unsigned char>(c), 2);
  }
}

constexpr std::uint32_t kSymlink = 0xA000000C;
constexpr std::uint32_t kMountPoint = 0xA0000003;
constexpr std::uint32_t kWslLink = 0xA000001D;
constexpr std::uint32_t kAppExecLink = 0x8000001B;

// A symbolic link's data: its tag, the size of what follows, two bytes
// reserved, where its substitute and print names lie in the paths (offsets
// and lengths in bytes), its flags, and the paths, here the print name first.
bytes symbolic_link(std::string_view substitute, std::string_view print, bool relative,
                    std::uint32_t tag = kSymlink) {
  bytes data;
  put(data, tag, 4);
  put(data, static_cast<std::uint32_t>(12 + 2 * (substitute.size() + print.size())), 2);
  put(data, 0, 2);
  put(data, static_cast<std::uint32_t>(2 * print.size()), 2);
  put(data, static_cast<std::uint32_t>(2 * substitute.size()), 2);
  put(data, 0, 2);
  put(data, static_cast<std::uint32_t>(2 * print.size()), 2);
  put(data, relative ? 1 : 0, 4);
  put(data, print);
  put(data, substitute);
  return data;
}

struct read_row {
  const char* what;
  bytes data;
  bool read;
  bool relative;
  std::string path;
};

TEST(ReparseData, SymbolicLinkIsReadForItsTargetAndNothingElseIs) {
  // As `mklink .5.in .1.in` leaves it, byte for byte.
  const bytes relative_link = {
      0x0C, 0x00, 0x00, 0xA0, 0x20, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x0A, 0x00, 0x00, 0x00,
      0x0A, 0x00, 0x01, 0x00, 0x00, 0x00, 0x2E, 0x00, 0x31, 0x00, 0x2E, 0x00, 0x69, 0x00,
      0x6E, 0x00, 0x2E, 0x00, 0x31, 0x00, 0x2E, 0x00, 0x69, 0x00, 0x6E, 0x00};
  // A junction to C:\store: no flags, its substitute name first, each name
  // ended by a zero.
  bytes junction;
  put(junction, kMountPoint, 4);
  put(junction, 8 + 26 + 18, 2);
  put(junction, 0, 2);
  put(junction, 0, 2);
  put(junction, 24, 2);
  put(junction, 26, 2);
  put(junction, 16, 2);
  put(junction, "\\??\\C:\\store");
  put(junction, 0, 2);
  put(junction, "C:\\store");
  put(junction, 0, 2);
  // A link of WSL's: a version, then its target in UTF-8.
  bytes wsl;
  put(wsl, kWslLink, 4);
  put(wsl, 4 + 14, 2);
  put(wsl, 0, 2);
  put(wsl, 2, 4);
  for (const char c : std::string_view("../store/.1.in"))
    wsl.push_back(static_cast<unsigned char>(c));
  // An app execution alias: a version, then three strings each ended by a
  // zero: the package, the app and the program it starts.
  bytes alias;
  put(alias, kAppExecLink, 4);
  put(alias, 4 + 2 * (4 + 4 + 12), 2);
  put(alias, 0, 2);
  put(alias, 3, 4);
  for (const std::string_view s : {"pkg", "app", "C:\\a\\b.exe"}) {
    put(alias, s);
    put(alias, 0, 2);
  }
  const bytes absolute = symbolic_link("\\??\\C:\\work\\.1.in", "C:\\work\\.1.in", false);
  bytes cut_short = absolute;
  cut_short.resize(cut_short.size() - 2);
  bytes length_past_end = absolute;
  length_past_end[4] = static_cast<unsigned char>(length_past_end[4] + 2);
  bytes name_past_end = absolute;
  name_past_end[10] = static_cast<unsigned char>(name_past_end[10] + 2);
  bytes odd_offset = absolute;
  odd_offset[8] = static_cast<unsigned char>(odd_offset[8] + 1);
  const std::vector<read_row> rows = {
      {"a relative link", relative_link, true, true, ".1.in"},
      {"an absolute link, NT's prefix taken off", absolute, true, false,
       "C:\\work\\.1.in"},
      {"a link to a share", symbolic_link("\\??\\UNC\\srv\\tests\\.1.in", "", false),
       true, false, "\\\\srv\\tests\\.1.in"},
      {"a relative link into another folder", symbolic_link("..\\keep\\.1.in", "x", true),
       true, true, "..\\keep\\.1.in"},
      {"a print name that says otherwise",
       symbolic_link("\\??\\C:\\w\\.1.in", "C:\\w\\.2.in", false), true, false,
       "C:\\w\\.1.in"},
      {"an absolute link to a device, no drive",
       symbolic_link("\\Device\\X\\.1.in", "", false), false, false, ""},
      {"an empty target", symbolic_link("", "", true), false, false, ""},
      {"a junction", junction, false, false, ""},
      {"a WSL link", wsl, false, false, ""},
      {"an app execution alias", alias, false, false, ""},
      {"a link's bytes under a WSL link's tag",
       symbolic_link(".1.in", ".1.in", true, kWslLink), false, false, ""},
      {"data cut short", cut_short, false, false, ""},
      {"a size past the data", length_past_end, false, false, ""},
      {"a name past the data", name_past_end, false, false, ""},
      {"a name at an odd offset", odd_offset, false, false, ""},
      {"only a tag", bytes(relative_link.begin(), relative_link.begin() + 4), false,
       false, ""},
      {"nothing read", {}, false, false, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const rungen::link_target got =
        rungen::read_link_target(r.data.data(), r.data.size());
    EXPECT_EQ(got.read, r.read);
    if (r.read) {
      EXPECT_EQ(got.relative, r.relative);
      EXPECT_EQ(ascii({got.path, got.size}), r.path);
    }
  }
}

TEST(ReparseData, LongestTargetIsReadAndOneLongerIsNot) {
  const std::string longest(rungen::kLinkPathMax - 1, 'a');
  const bytes longest_link = symbolic_link(longest, "", true);
  const rungen::link_target fits =
      rungen::read_link_target(longest_link.data(), longest_link.size());
  EXPECT_TRUE(fits.read);
  EXPECT_EQ(fits.size, longest.size());
  const bytes longer = symbolic_link(longest + "a", "", true);
  EXPECT_FALSE(rungen::read_link_target(longer.data(), longer.size()).read);
  // A share's name is one unit longer than NT writes it.
  const auto share = [](std::size_t units) {
    return symbolic_link("\\??\\UNC\\" + std::string(units, 'a'), "", false);
  };
  const bytes share_fits = share(rungen::kLinkPathMax - 3);
  EXPECT_TRUE(rungen::read_link_target(share_fits.data(), share_fits.size()).read);
  const bytes share_longer = share(rungen::kLinkPathMax - 2);
  EXPECT_FALSE(rungen::read_link_target(share_longer.data(), share_longer.size()).read);
}

// Each unit is two bytes, the high one too: a name outside ASCII is no
// test name, though its low bytes spell one.
TEST(ReparseData, TargetIsReadAUnitOfTwoBytesAtATime) {
  bytes data;
  const std::u16string name = u".\u0131.in";  // a dotless i, 0x0131
  put(data, kSymlink, 4);
  put(data, static_cast<std::uint32_t>(12 + 2 * name.size()), 2);
  put(data, 0, 2);
  put(data, 0, 2);
  put(data, static_cast<std::uint32_t>(2 * name.size()), 2);
  put(data, 0, 2);
  put(data, 0, 2);
  put(data, 1, 4);
  for (const char16_t unit : name) put(data, unit, 2);
  const rungen::link_target got = rungen::read_link_target(data.data(), data.size());
  ASSERT_TRUE(got.read);
  EXPECT_TRUE(std::u16string_view(got.path, got.size) == name);
}

TEST(ReparseData, FullPathIsCutIntoItsFolderAndItsLastName) {
  struct row {
    std::u16string_view full;
    std::string folder;
    std::string last;
  };
  const std::vector<row> rows = {
      {u"C:\\work\\.1.in", "C:\\work", ".1.in"},
      {u"C:\\work\\sub\\.3.out", "C:\\work\\sub", ".3.out"},
      {u"C:\\.1.in", "C:\\", ".1.in"},
      {u"\\\\srv\\tests\\.1.in", "\\\\srv\\tests\\", ".1.in"},
      {u"\\\\srv\\tests\\t\\.1.in", "\\\\srv\\tests\\t", ".1.in"},
      {u".1.in", "", ""},
      {u"\\.1.in", "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(ascii(r.full));
    const rungen::path_parts parts = rungen::split_full_path(r.full);
    EXPECT_EQ(ascii(parts.folder), r.folder);
    EXPECT_EQ(ascii(parts.last), r.last);
  }
}

}  // namespace
