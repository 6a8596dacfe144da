# Cross-builds for macOS from Linux with Zig, whose clang brings libc++ and
# the macOS headers and system library stubs with it, through the wrappers
# in zig/ that name the target. Set RUNGEN_ZIG_TARGET (aarch64-macos or
# x86_64-macos), as the presets do. What it builds cannot run here: there is
# no emulator for macOS.
set(CMAKE_SYSTEM_NAME Darwin)
# Named as macOS names its machines.
if(RUNGEN_ZIG_TARGET MATCHES "^aarch64-")
  set(CMAKE_SYSTEM_PROCESSOR arm64)
else()
  string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR "${RUNGEN_ZIG_TARGET}")
endif()
# Seen again by each check that CMake compiles.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES RUNGEN_ZIG_TARGET)

set(zig ${CMAKE_CURRENT_LIST_DIR}/zig)
execute_process(COMMAND ${zig}/zig env WORKING_DIRECTORY ${zig}
                OUTPUT_VARIABLE zig_env RESULT_VARIABLE zig_failed ERROR_QUIET)
if(NOT zig_failed STREQUAL "0")
  message(FATAL_ERROR "The macOS builds need Zig, which did not run (${zig}/zig env: "
                      "${zig_failed}). 'tools/install-deps macos' installs it.")
endif()
set(CMAKE_C_COMPILER ${zig}/${RUNGEN_ZIG_TARGET}-cc)
set(CMAKE_CXX_COMPILER ${zig}/${RUNGEN_ZIG_TARGET}-c++)
set(CMAKE_AR ${zig}/ar)
set(CMAKE_RANLIB ${zig}/ranlib)
set(CMAKE_INSTALL_NAME_TOOL ${zig}/install_name_tool)

# Nothing installed on this machine is for macOS: libraries, headers and
# packages are looked for only among Zig's own files, which have none of
# them, so that GoogleTest is built from its sources.
string(JSON zig_lib GET "${zig_env}" lib_dir)
get_filename_component(zig_lib "${zig_lib}" ABSOLUTE BASE_DIR ${zig})
set(CMAKE_FIND_ROOT_PATH ${zig_lib})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
