# Installs the library, its public headers, a CMake package (lirn::lirn) and
# a pkg-config file. Tests, benchmarks, fuzzers and programs stay out.
include(CMakePackageConfigHelpers)

install(TARGETS lirn EXPORT lirnTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# Only the headers a user's #include "lirn/lirn.h" or "lirn/test_client.h"
# reaches; the install test checks that this list is exactly what those two
# include, directly or not.
set(LIRN_PUBLIC_HEADERS
  lirn/lirn.h
  lirn/test_client.h
  lirn/core/answer_record.h
  lirn/app.h
  lirn/core/context.h
  lirn/core/cookie.h
  lirn/core/event_stream.h
  lirn/core/handler.h
  lirn/core/file_body.h
  lirn/core/header.h
  lirn/core/json.h
  lirn/core/loop.h
  lirn/core/middleware.h
  lirn/core/ordered_map.h
  lirn/core/pair_list.h
  lirn/core/percent_decode.h
  lirn/core/reply.h
  lirn/core/request_cookies.h
  lirn/core/response.h
  lirn/core/static_options.h
  lirn/core/stream.h
  lirn/core/text_copy.h
  lirn/core/watch.h
  lirn/core/websocket.h
  lirn/routing/clock.h
  lirn/routing/fast_router.h
  lirn/routing/hybrid_router.h
  lirn/routing/route_cache.h
  lirn/routing/route_match.h
  lirn/routing/route_methods.h
  lirn/routing/route_pattern.h
  lirn/routing/static_route_table.h
  lirn/routing/string_key.h
  lirn/server/server_config.h
  lirn/server/server_settings.h
  # The routers the application holds keep compiled expressions.
  lirn/routing/regex.h
)
foreach(header ${LIRN_PUBLIC_HEADERS})
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES ${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${folder})
endforeach()

set(LIRN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/lirn)
install(EXPORT lirnTargets NAMESPACE lirn:: DESTINATION ${LIRN_CMAKE_DIR})
# Whether the installed package's users link liburing (lirnConfig.cmake).
if(LIRN_POLLER STREQUAL "uring")
  set(LIRN_WITH_URING TRUE)
else()
  set(LIRN_WITH_URING FALSE)
endif()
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
if(LIRN_POLLER STREQUAL "uring")
  set(LIRN_PC_URING " liburing")
else()
  set(LIRN_PC_URING "")
endif()
configure_file(cmake/lirn.pc.in ${CMAKE_CURRENT_BINARY_DIR}/lirn.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/lirn.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
