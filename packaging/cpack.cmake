# Read by cpack for each package it makes, where what is set differs by
# package.

if(CPACK_GENERATOR STREQUAL "RPM")
  # What the .deb holds, but for Debian's own files the RPM's (see
  # CMakeLists.txt), all in one package.
  set(CPACK_RPM_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_COMPONENTS_ALL Unspecified rpm)
  # Installed where the .deb is, not wherever the installer asks.
  set(CPACK_PACKAGE_RELOCATABLE OFF)
endif()

if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_RUNGEN_CROSS_SHLIBDEPS)
  # Taken by CPackDeb for the dpkg-shlibdeps it would look for.
  set(SHLIBDEPS_EXECUTABLE ${CPACK_RUNGEN_CROSS_SHLIBDEPS})
endif()
