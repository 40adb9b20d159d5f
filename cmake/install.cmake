# Installation: headers, libtovanta.so, tovanta-push, tovanta.jar, a CMake package and a
# pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TOVANTA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tovanta)

install(TARGETS tovanta EXPORT TovantaTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/tovanta
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")

if(TARGET tovanta-push)
  # The installed tool finds the installed library next to it.
  file(RELATIVE_PATH _tv_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_property(TARGET tovanta-push PROPERTY INSTALL_RPATH "\$ORIGIN/${_tv_bin_to_lib}")
  install(TARGETS tovanta-push RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The Java binding's jar, next to other jars of the prefix; the package names it Tovanta_JAR.
set(TOVANTA_JAR_DIR ${CMAKE_INSTALL_DATADIR}/java)
if(TARGET tovanta_jar)
  install(FILES ${TOVANTA_JAR} DESTINATION ${TOVANTA_JAR_DIR})
endif()

install(EXPORT TovantaTargets NAMESPACE Tovanta:: DESTINATION ${TOVANTA_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/TovantaConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/TovantaConfig.cmake
  INSTALL_DESTINATION ${TOVANTA_CMAKE_DIR}
  PATH_VARS TOVANTA_JAR_DIR)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/TovantaConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/TovantaConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/TovantaConfigVersion.cmake
  DESTINATION ${TOVANTA_CMAKE_DIR})

# pkg-config paths relative to the prefix, so a copied tree still works.
file(RELATIVE_PATH TOVANTA_PC_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" TOVANTA_PC_PREFIX "${TOVANTA_PC_PREFIX}")
file(RELATIVE_PATH TOVANTA_PC_LIBDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH TOVANTA_PC_INCLUDEDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_INCLUDEDIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/tovanta.pc.in ${CMAKE_CURRENT_BINARY_DIR}/tovanta.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tovanta.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
