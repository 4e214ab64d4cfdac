# The CMake package (find_package(quarnel), quarnel::quarnel) and quarnel.pc, both relocatable:
# they name the install tree relative to where they are found.
include(CMakePackageConfigHelpers)
set(QUARNEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quarnel)
install(EXPORT quarnelTargets NAMESPACE quarnel:: DESTINATION ${QUARNEL_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/quarnelConfig.cmake.in quarnelConfig.cmake
  INSTALL_DESTINATION ${QUARNEL_CMAKE_DIR})
write_basic_package_version_file(quarnelConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/quarnelConfig.cmake ${PROJECT_BINARY_DIR}/quarnelConfigVersion.cmake
  DESTINATION ${QUARNEL_CMAKE_DIR})

set(QUARNEL_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(QUARNEL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(QUARNEL_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(QUARNEL_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH up /prefix/${QUARNEL_PC_DIR} /prefix)
  string(REGEX REPLACE "/$" "" up "${up}")
  set(QUARNEL_PC_PREFIX "\${pcfiledir}/${up}")
  set(QUARNEL_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(QUARNEL_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/quarnel.pc.in quarnel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quarnel.pc DESTINATION ${QUARNEL_PC_DIR})
