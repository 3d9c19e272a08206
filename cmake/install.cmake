# Installs the library, its public headers, a CMake package (lirn::lirn) and
# a pkg-config file. Tests, benchmarks, fuzzers and programs stay out.
include(CMakePackageConfigHelpers)

install(TARGETS lirn EXPORT lirnTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY lirn/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/lirn
        FILES_MATCHING PATTERN "*.h")

set(LIRN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/lirn)
install(EXPORT lirnTargets NAMESPACE lirn:: DESTINATION ${LIRN_CMAKE_DIR})
configure_package_config_file(cmake/lirnConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/lirnConfig.cmake
                              INSTALL_DESTINATION ${LIRN_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/lirnConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/lirnConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/lirnConfigVersion.cmake
        DESTINATION ${LIRN_CMAKE_DIR})

# The pkg-config file finds its prefix relative to itself, so it stays right
# when the install is moved or made with `cmake --install --prefix`.
file(RELATIVE_PATH LIRN_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
configure_file(cmake/lirn.pc.in ${CMAKE_CURRENT_BINARY_DIR}/lirn.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/lirn.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
