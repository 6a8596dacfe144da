#include "reparse_data.h"

#include <cstdint>
#include <string>

namespace rungen {
namespace {

// The tag of a symbolic link, and the flag that says its target is relative.
constexpr std::uint32_t kSymbolicLinkTag = 0xA000000C;
constexpr std::uint32_t kRelative = 1;
// Every reparse point's data begins with its tag, the size of what
// follows, and two bytes reserved; a symbolic link's then with where its two
// names lie in the paths that follow them, and its flags.
constexpr std::size_t kHeader = 8;
constexpr std::size_t kLinkFields = 12;
// Where NT's paths of a drive, and of a share, begin; the system's own
// forms of them.
constexpr std::u16string_view kNtPrefix = u"\\??\\";
constexpr std::u16string_view kNtShare = u"UNC\\";

// The little-endian number of `width` bytes at `at`.
std::uint32_t number_at(const unsigned char* at, std::size_t width) {
  std::uint32_t n = 0;
  for (std::size_t i = width; i-- > 0;) {
    n = n << 8 | at[i];
  }
  return n;
}

}  // namespace

link_target read_link_target(const unsigned char* data, std::size_t size) {
  link_target target;
  if (size < kHeader + kLinkFields || number_at(data, 4) != kSymbolicLinkTag) {
    return target;
  }
  const std::size_t held = number_at(data + 4, 2);
  if (held < kLinkFields || kHeader + held > size) {
    return target;
  }
  const unsigned char* fields = data + kHeader;
  const std::size_t offset = number_at(fields, 2);
  const std::size_t length = number_at(fields + 2, 2);
  const unsigned char* paths = fields + kLinkFields;
  const std::size_t paths_size = held - kLinkFields;
  if (length == 0 || offset % 2 != 0 || length % 2 != 0 || offset > paths_size ||
      length > paths_size - offset) {
    return target;
  }
  std::u16string path(length / 2, u'\0');
  for (std::size_t i = 0; i < path.size(); ++i) {
    path[i] = static_cast<char16_t>(number_at(paths + offset + 2 * i, 2));
  }
  target.relative = (number_at(fields + 8, 4) & kRelative) != 0;
  std::u16string_view text = path;
  bool share = false;
  if (!target.relative) {
    // An absolute target names its drive or share as NT does; any other
    // of NT's paths (a device's) is none that this run can follow.
    if (text.substr(0, kNtPrefix.size()) != kNtPrefix) {
      return target;
    }
    text.remove_prefix(kNtPrefix.size());
    share = text.substr(0, kNtShare.size()) == kNtShare;
    if (share) {
      text.remove_prefix(kNtShare.size());
    }
  }
  const std::u16string_view lead = share ? u"\\\\" : u"";
  if (text.empty() || lead.size() + text.size() >= kLinkPathMax) {
    return target;
  }
  lead.copy(target.path, lead.size());
  text.copy(target.path + lead.size(), text.size());
  target.size = lead.size() + text.size();
  target.read = true;
  return target;
}

path_parts split_full_path(std::u16string_view full) {
  const auto slash = full.rfind(u'\\');
  if (slash == full.npos || slash == 0) {
    return {};
  }
  std::u16string_view folder = full.substr(0, slash);
  const bool drive_root = folder.size() == 2 && folder[1] == u':';
  // A share's root is its server and its name: \\server\share.
  const auto server_end =
      folder.substr(0, 2) == u"\\\\" ? folder.find(u'\\', 2) : folder.npos;
  const bool share_root =
      server_end != folder.npos && folder.find(u'\\', server_end + 1) == folder.npos;
  if (drive_root || share_root) {
    folder = full.substr(0, slash + 1);
  }
  return {folder, full.substr(slash + 1)};
}

}  // namespace rungen
