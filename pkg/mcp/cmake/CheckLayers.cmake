# Fails when a source of the MCP library includes a header of a layer above
# its own. The layers, lowest first: protocol, server, transport. A layer is
# its public folder (included as "quillmar/mcp/<layer>/") and its source
# folder (included as "<layer>/").
#
#   cmake -DSOURCE_DIR=<the library's folder, pkg/mcp> -P cmake/CheckLayers.cmake
include(${CMAKE_CURRENT_LIST_DIR}/IncludeLayers.cmake)

set(layers protocol server transport)
foreach(layer IN LISTS layers)
  set(${layer}_folders include/quillmar/mcp/${layer} src/${layer})
  set(${layer}_prefixes quillmar/mcp/${layer}/ ${layer}/)
endforeach()
check_include_layers(${SOURCE_DIR})
