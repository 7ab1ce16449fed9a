# One static library per layer, made from every source file under the layer's folder (main.cpp excluded).
function(halcyra_layer name dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  # Further arguments: regular expressions of sources that belong to another library.
  foreach(skip ${ARGN})
    list(FILTER srcs EXCLUDE REGEX "${skip}")
  endforeach()
  halcyra_library(${name} ${srcs})
endfunction()

# A static library of the given sources with our warnings.
function(halcyra_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE halcyra_warnings)
endfunction()

# The libraries a layer links, for the layer and for what links the layer.
function(halcyra_layer_link name)
  target_link_libraries(${name} PUBLIC ${ARGN})
endfunction()
