# What `cmake --install` puts in place for programs built against the
# library: the public headers (detail/ folders included), one archive per
# layer, and the CMake package QuillmarMcp, one export file per layer so that
# a program asking for the lower layers alone needs no Boost:
#
#   find_package(QuillmarMcp 1.0 CONFIG REQUIRED)  # COMPONENTS protocol server transport
#   target_link_libraries(app PRIVATE quillmar::mcp)
#
# Everything here is the install component `Development`, so that a package
# of the program alone can leave it out.
include(CMakePackageConfigHelpers)

set(mcp_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/QuillmarMcp)
set(mcp_component Development)

install(DIRECTORY ${mcp_include_dir}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT ${mcp_component} FILES_MATCHING PATTERN "*.h")

# One export file per layer; quillmar::mcp goes with the highest, since it
# links them all.
function(install_mcp_layer layer)
  install(TARGETS ${ARGN} EXPORT QuillmarMcp_${layer}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${mcp_component})
  install(EXPORT QuillmarMcp_${layer} NAMESPACE quillmar:: FILE QuillmarMcp_${layer}.cmake
    DESTINATION ${mcp_package_dir} COMPONENT ${mcp_component})
endfunction()
install_mcp_layer(protocol mcp_protocol)
install_mcp_layer(server mcp_server)
install_mcp_layer(transport mcp_transport quillmar_mcp)

configure_package_config_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/QuillmarMcpConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/QuillmarMcpConfig.cmake INSTALL_DESTINATION ${mcp_package_dir})
# The archives' API changes only with the major version.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/QuillmarMcpConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/QuillmarMcpConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/QuillmarMcpConfigVersion.cmake
  DESTINATION ${mcp_package_dir} COMPONENT ${mcp_component})
