// What a reparse point on Windows holds, read from its bytes alone, as
// FSCTL_GET_REPARSE_POINT gives them: only the asking is Windows's
// (windows_folder.cpp), so that the reading is tested on any system, on
// bytes laid out as Windows documents them.

#ifndef RUNGEN_REPARSE_DATA_H
#define RUNGEN_REPARSE_DATA_H

#include <cstddef>
#include <string_view>

namespace rungen {

// The longest path read, in UTF-16 units, its end included: MAX_PATH.
constexpr std::size_t kLinkPathMax = 260;

// A symbolic link's target as its data names it: a path of the system's,
// without the prefix that marks it one of NT's, or relative to the folder
// that holds the link. Anything else that a reparse point can be (a
// junction, which leads to a folder; a link of WSL's, which Windows does
// not follow; an app execution alias), and data that is cut short or
// names a path past its end, is no link to a file: `read` is false.
struct link_target {
  bool read = false;
  bool relative = false;
  char16_t path[kLinkPathMax] = {};
  std::size_t size = 0;  // in units, without an end
};
link_target read_link_target(const unsigned char* data, std::size_t size);

// A full path cut at its last backslash: the folder keeps the backslash
// where it is the root of a drive or of a share, as the folder is opened
// only by that name. Both empty where the path has no folder part.
struct path_parts {
  std::u16string_view folder;
  std::u16string_view last;
};
path_parts split_full_path(std::u16string_view full);

}  // namespace rungen

#endif
