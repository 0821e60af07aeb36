# What `cmake --install` puts in place, and the Debian packages CPack makes of
# it (scripts/package.sh): quillmar-core holds the program, its manual page,
# its systemd unit and the environment file the unit reads (the install
# component Runtime); libquillmar-mcp-dev the MCP library's headers, archives
# and CMake package (Development, pkg/mcp/cmake/Install.cmake).
#
# The unit and the environment file name the installed paths, which are
# written for the prefix /usr (the package's) and rewritten here for any
# other prefix.

set(deploy_dir ${PROJECT_SOURCE_DIR}/deploy)
set(manual ${PROJECT_SOURCE_DIR}/docs/core-server.1)
set(environment_file ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/quillmar-core)
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  # Where Debian's own packages put their units.
  set(default_unit_dir /lib/systemd/system)
else()
  set(default_unit_dir ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
endif()
# The default follows the prefix, also when a build directory is configured
# again with another one (scripts/test.sh, then scripts/package.sh); a
# directory set by hand is kept.
if(NOT DEFINED QUILLMAR_SYSTEMD_UNIT_DIR OR
   QUILLMAR_SYSTEMD_UNIT_DIR STREQUAL QUILLMAR_DEFAULT_SYSTEMD_UNIT_DIR)
  set(QUILLMAR_SYSTEMD_UNIT_DIR ${default_unit_dir}
      CACHE PATH "Where the systemd unit is installed" FORCE)
endif()
set(QUILLMAR_DEFAULT_SYSTEMD_UNIT_DIR ${default_unit_dir} CACHE INTERNAL
    "The default QUILLMAR_SYSTEMD_UNIT_DIR was last set to")

file(READ ${deploy_dir}/systemd/quillmar-core.service unit)
string(REPLACE "/usr/bin/core-server" "${CMAKE_INSTALL_FULL_BINDIR}/core-server" unit "${unit}")
string(REPLACE "/etc/default/quillmar-core" "${environment_file}" unit "${unit}")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/quillmar-core.service "${unit}")

# Manual pages are installed compressed, as Debian's policy asks; -n leaves
# the time out, so the same page gives the same bytes.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${manual} ${deploy_dir}/systemd/quillmar-core.service)
execute_process(COMMAND gzip -9n -c ${manual}
  OUTPUT_FILE ${CMAKE_CURRENT_BINARY_DIR}/core-server.1.gz COMMAND_ERROR_IS_FATAL ANY)

install(FILES ${CMAKE_CURRENT_BINARY_DIR}/core-server.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quillmar-core.service
  DESTINATION ${QUILLMAR_SYSTEMD_UNIT_DIR})
install(FILES ${deploy_dir}/systemd/quillmar-core.default
  DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default RENAME quillmar-core)

# The version is the one the program reports (app/quillmar_server.h).
file(STRINGS ${PROJECT_SOURCE_DIR}/app/quillmar_server.h version_line
  REGEX "kServerVersion = \"[0-9.]+\"")
string(REGEX REPLACE ".*\"([0-9.]+)\".*" "\\1" server_version "${version_line}")

set(QUILLMAR_PACKAGE_MAINTAINER "Quillmar core developers <quillmar-core@localhost>"
  CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Runtime Development)
set(CPACK_PACKAGE_NAME quillmar-core)
set(CPACK_PACKAGE_VERSION ${server_version})
set(CPACK_PACKAGE_CONTACT ${QUILLMAR_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME quillmar-core)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION net)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "Quillmar core MCP server
Model Context Protocol server of Quillmar: JSON-RPC over HTTP and WebSocket, a health report and Prometheus metrics.")
# The environment file is the administrator's: an upgrade keeps its edits.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/conffiles "${environment_file}\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_BINARY_DIR}/conffiles
  ${deploy_dir}/debian/postinst ${deploy_dir}/debian/prerm ${deploy_dir}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

# The library's package carries the version of the server it is built with;
# its headers include Boost's, of the version the archives were built with.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libquillmar-mcp-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libboost1.81-dev")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "Quillmar MCP library, for building MCP servers
The library the Quillmar core server is built on, as static libraries, headers
and the CMake package QuillmarMcp: JSON-RPC and MCP records, the server and its
standard methods, and the HTTP, WebSocket and standard input transports.")
include(CPack)
