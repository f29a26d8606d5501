# hiredis >= 1.1 with its TLS library hiredis_ssl, fmt >= 10 and spdlog >= 1.15
# (on an external fmt): the system's where it has them (Debian 13), otherwise
# built once from Debian 13's source packages by scripts/build-deps.sh into
# VORN_DEPS_DIR, the same prefix that scripts/setup.sh uses. Defines the
# targets hiredis::hiredis, hiredis::hiredis_ssl, fmt::fmt and spdlog::spdlog.

set(VORN_DEPS_DIR "$ENV{VORN_DEPS_DIR}" CACHE PATH
    "Where scripts/build-deps.sh builds the libraries the system lacks (default: .deps in the source tree)")
if(NOT VORN_DEPS_DIR)
  set(VORN_DEPS_DIR "${CMAKE_CURRENT_SOURCE_DIR}/.deps")
endif()
option(VORN_BUILD_DEPS "Build hiredis, fmt and spdlog from Debian 13's sources when the system lacks them" ON)

find_package(PkgConfig QUIET)
find_package(OpenSSL QUIET)

# Sets vorn_deps_found. Results that failed are searched again on the next call.
macro(vorn_find_dependencies)
  set(vorn_deps_found FALSE)
  # hiredis built from its own sources installs the CMake packages "hiredis"
  # and "hiredis_ssl"; Debian's libhiredis-dev ships "Hiredis" (variables only)
  # and pkg-config files for both libraries.
  find_package(hiredis 1.1 CONFIG QUIET)
  if(hiredis_FOUND)
    find_package(hiredis_ssl CONFIG QUIET)
  else()
    find_package(Hiredis 1.1 CONFIG QUIET)
    if(Hiredis_FOUND AND PKG_CONFIG_FOUND)
      pkg_check_modules(vorn_hiredis_ssl QUIET IMPORTED_TARGET hiredis_ssl>=1.1)
    endif()
  endif()
  find_package(fmt 10 CONFIG QUIET)
  find_package(spdlog 1.15 CONFIG QUIET)
  if((hiredis_ssl_FOUND OR vorn_hiredis_ssl_FOUND) AND fmt_FOUND AND spdlog_FOUND AND OpenSSL_FOUND)
    set(vorn_deps_found TRUE)
  endif()
endmacro()

if(EXISTS "${VORN_DEPS_DIR}/prefix")
  list(PREPEND CMAKE_PREFIX_PATH "${VORN_DEPS_DIR}/prefix")
endif()
vorn_find_dependencies()
if(NOT vorn_deps_found AND VORN_BUILD_DEPS)
  message(STATUS "hiredis >= 1.1 with hiredis_ssl, fmt >= 10 or spdlog >= 1.15 not found: "
                 "building them into ${VORN_DEPS_DIR}/prefix (once, about a minute)")
  set(vorn_build_env CMAKE=${CMAKE_COMMAND} CMAKE_GENERATOR=${CMAKE_GENERATOR} VORN_DEPS_DIR=${VORN_DEPS_DIR})
  if(CMAKE_MAKE_PROGRAM)
    list(APPEND vorn_build_env CMAKE_MAKE_PROGRAM=${CMAKE_MAKE_PROGRAM})
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env ${vorn_build_env} bash "${CMAKE_CURRENT_SOURCE_DIR}/scripts/build-deps.sh"
    RESULT_VARIABLE vorn_build_result)
  if(NOT vorn_build_result EQUAL 0)
    message(FATAL_ERROR "scripts/build-deps.sh failed (see above); the README's install section lists what it needs")
  endif()
  list(PREPEND CMAKE_PREFIX_PATH "${VORN_DEPS_DIR}/prefix")
  find_package(OpenSSL QUIET)
  vorn_find_dependencies()
endif()
if(NOT vorn_deps_found)
  message(FATAL_ERROR "hiredis >= 1.1 with hiredis_ssl, fmt >= 10, spdlog >= 1.15 and OpenSSL are needed: "
                      "install them (Debian 13: libhiredis-dev libfmt-dev libspdlog-dev libssl-dev) "
                      "or let the build make them (VORN_BUILD_DEPS=ON)")
endif()

if(NOT hiredis_FOUND)
  add_library(hiredis::hiredis INTERFACE IMPORTED)
  target_include_directories(hiredis::hiredis INTERFACE ${HIREDIS_INCLUDE_DIRS})
  target_link_libraries(hiredis::hiredis INTERFACE ${HIREDIS_LIBRARIES})
  add_library(hiredis::hiredis_ssl INTERFACE IMPORTED)
  target_link_libraries(hiredis::hiredis_ssl INTERFACE PkgConfig::vorn_hiredis_ssl)
endif()
# Either way hiredis_ssl needs hiredis itself and OpenSSL after it on the link line.
set_property(TARGET hiredis::hiredis_ssl APPEND PROPERTY
  INTERFACE_LINK_LIBRARIES hiredis::hiredis OpenSSL::SSL OpenSSL::Crypto)

if(NOT SPDLOG_FMT_EXTERNAL)
  message(FATAL_ERROR "spdlog must be built against an external fmt (SPDLOG_FMT_EXTERNAL)")
endif()

# Lua 5.1, the version Redis runs scripts in, for the embedded engine: the
# system's (Debian: liblua5.1-0-dev), or the static library that
# scripts/build-deps.sh builds from Debian's lua5.1 sources into the same
# prefix. Defines the target vorn::lua.
macro(vorn_find_lua)
  find_path(VORN_LUA_INCLUDE_DIR lua.h PATH_SUFFIXES lua5.1 lua51 NO_CACHE)
  # The prefix's own build first: a position-independent static library.
  find_library(VORN_LUA_LIBRARY NAMES vorn_lua5.1 lua5.1 lua51 NAMES_PER_DIR NO_CACHE)
endmacro()
vorn_find_lua()
if((NOT VORN_LUA_INCLUDE_DIR OR NOT VORN_LUA_LIBRARY) AND VORN_BUILD_DEPS)
  message(STATUS "Lua 5.1 not found: building it into ${VORN_DEPS_DIR}/prefix")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env CMAKE=${CMAKE_COMMAND} VORN_DEPS_DIR=${VORN_DEPS_DIR}
            bash "${CMAKE_CURRENT_SOURCE_DIR}/scripts/build-deps.sh"
    RESULT_VARIABLE vorn_build_result)
  if(NOT vorn_build_result EQUAL 0)
    message(FATAL_ERROR "scripts/build-deps.sh failed to build Lua 5.1 (see above)")
  endif()
  list(PREPEND CMAKE_PREFIX_PATH "${VORN_DEPS_DIR}/prefix")
  vorn_find_lua()
endif()
if(NOT VORN_LUA_INCLUDE_DIR OR NOT VORN_LUA_LIBRARY)
  message(FATAL_ERROR "Lua 5.1 is needed: install it (Debian: liblua5.1-0-dev) "
                      "or let the build make it (VORN_BUILD_DEPS=ON)")
endif()
add_library(vorn::lua INTERFACE IMPORTED)
target_include_directories(vorn::lua INTERFACE ${VORN_LUA_INCLUDE_DIR})
target_link_libraries(vorn::lua INTERFACE ${VORN_LUA_LIBRARY} m ${CMAKE_DL_LIBS})
