# Fails when a source includes a header of a layer above its own. The layers,
# lowest first: pkg/mcp/protocol, pkg/mcp/server, pkg/mcp/transport, app, cmd.
# Each may include its own headers and those of the layers below it.
#
#   cmake -DSOURCE_DIR=<project root> -P cmake/CheckLayers.cmake
set(layers pkg/mcp/protocol pkg/mcp/server pkg/mcp/transport app cmd)

set(violations "")
list(LENGTH layers layer_count)
math(EXPR last "${layer_count} - 1")
foreach(index RANGE ${last})
  list(GET layers ${index} layer)
  math(EXPR above "${index} + 1")
  if(above GREATER last)
    break()
  endif()
  list(SUBLIST layers ${above} -1 forbidden)
  file(GLOB_RECURSE sources "${SOURCE_DIR}/${layer}/*.h" "${SOURCE_DIR}/${layer}/*.cc")
  foreach(source IN LISTS sources)
    file(STRINGS "${source}" includes REGEX "^#include \"")
    foreach(line IN LISTS includes)
      foreach(higher IN LISTS forbidden)
        if(line MATCHES "^#include \"${higher}/")
          file(RELATIVE_PATH shown "${SOURCE_DIR}" "${source}")
          list(APPEND violations "${shown} (${layer}) includes a header of ${higher}: ${line}")
        endif()
      endforeach()
    endforeach()
  endforeach()
endforeach()

if(violations)
  list(JOIN violations "\n  " report)
  message(FATAL_ERROR "Includes across layers, upwards:\n  ${report}")
endif()
