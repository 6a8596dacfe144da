# Read by cpack for each package it makes, where what is set differs by
# package.

if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_RUNGEN_CROSS_SHLIBDEPS)
  # Taken by CPackDeb for the dpkg-shlibdeps it would look for.
  set(SHLIBDEPS_EXECUTABLE ${CPACK_RUNGEN_CROSS_SHLIBDEPS})
endif()
