# Fails when a source includes a header of a layer above its own. The
# layers, lowest first: the MCP library (whose own three layers
# pkg/mcp/cmake/CheckLayers.cmake checks), then app and cmd. Each may include
# its own headers and those of the layers below it.
#
#   cmake -DSOURCE_DIR=<project root> -P cmake/CheckLayers.cmake
include(${SOURCE_DIR}/pkg/mcp/cmake/IncludeLayers.cmake)

set(layers mcp app cmd)
set(mcp_folders pkg/mcp)
set(app_folders app)
set(app_prefixes app/)
set(cmd_folders cmd)
set(cmd_prefixes cmd/)
check_include_layers(${SOURCE_DIR})
