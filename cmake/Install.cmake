# What `cmake --install` puts on a drone (the Debian package is made from it): the programs in
# bin/, their own shared libraries in a private folder lib/orvel-edge/, which the programs find
# through their RUNPATH, and the settings template.
include(GNUInstallDirs)
set(ORVEL_PRIVATE_LIBDIR lib/orvel-edge)

set(orvel_programs orvel-edge orvel-edge-bridge)
set(orvel_libraries)
foreach(lib commands params camera logbook logs detect enroll)
  if(TARGET ${lib})
    list(APPEND orvel_libraries ${lib})
  endif()
endforeach()

# Relative, so an installed tree works wherever it is unpacked (also in a staging folder).
set_target_properties(${orvel_programs} PROPERTIES INSTALL_RPATH "$ORIGIN/../${ORVEL_PRIVATE_LIBDIR}")
set_target_properties(${orvel_libraries} PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS ${orvel_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS ${orvel_libraries} LIBRARY DESTINATION ${ORVEL_PRIVATE_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/debian/orvel-edge.env DESTINATION ${CMAKE_INSTALL_DATADIR}/orvel-edge)
