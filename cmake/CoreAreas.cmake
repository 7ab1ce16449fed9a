# The core's areas as libraries, and the rule between them: a file of an area includes only its own area and
# the areas that its area links, and opens the namespace (`namespace hal::<area>`) of no area that its area does
# not link, so that no area declares what another area owns; an area links only areas declared before it, so
# that no include goes round in a circle. An area's namespace is named after its folder; a namespace of hal that
# names no folder of core/ (hal::rt, hal::json) belongs to no area.
#
# Included from the top CMakeLists.txt, it defines halcyra_area and halcyra_core_library. Run as a script
# (cmake -DAREAS_FILE=<build>/core_areas.txt -DCORE_DIR=<source>/core -P CoreAreas.cmake) it checks the files as
# they are now against the areas the configuration wrote down: the tests run it, so an include added after the
# configuration is caught too.

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()

# The names that a file's lines give in place of NAME in `<prefix>NAME<suffix>` (the prefix anchored at the
# line's start), without repeats.
function(halcyra_named_in file prefix suffix out)
  file(STRINGS "${file}" lines REGEX "^${prefix}[a-z0-9_]+${suffix}")
  set(names "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^${prefix}([a-z0-9_]+)${suffix}.*$" "\\1" name "${line}")
    list(APPEND names "${name}")
  endforeach()
  list(REMOVE_DUPLICATES names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# The areas whose headers a file includes ("core/<area>/...").
function(halcyra_included_areas file out)
  halcyra_named_in("${file}" "[ \t]*#[ \t]*include[ \t]+\"core/" "/" names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# The namespaces of hal whose blocks a file opens ("namespace hal::<name>", nested ones by their first name).
function(halcyra_opened_namespaces file out)
  halcyra_named_in("${file}" "[ \t]*namespace[ \t]+hal::" "" names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# Every file of core/<area> includes only <area> and the areas in `allowed`, and opens the namespace of no
# area (a folder of core/) but these; the first one that does stops with a message naming the file and the
# area.
function(halcyra_check_area_includes core_dir area allowed)
  file(GLOB children LIST_DIRECTORIES true RELATIVE "${core_dir}" "${core_dir}/*")
  set(areas "")
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${core_dir}/${child}")
      list(APPEND areas "${child}")
    endif()
  endforeach()
  file(GLOB_RECURSE files "${core_dir}/${area}/*.cpp" "${core_dir}/${area}/*.hpp" "${core_dir}/${area}/*.inc")
  foreach(file IN LISTS files)
    file(RELATIVE_PATH shown "${core_dir}/.." "${file}")
    halcyra_included_areas("${file}" included)
    foreach(other IN LISTS included)
      if(NOT other STREQUAL area AND NOT other IN_LIST allowed)
        message(FATAL_ERROR "${shown} includes the area '${other}', which the area '${area}' does not link; "
                            "link it in core/CMakeLists.txt (after '${other}') or drop the include")
      endif()
    endforeach()
    halcyra_opened_namespaces("${file}" opened)
    foreach(other IN LISTS opened)
      if(other IN_LIST areas AND NOT other STREQUAL area AND NOT other IN_LIST allowed)
        message(FATAL_ERROR "${shown} opens the namespace of the area '${other}', which the area '${area}' "
                            "does not link; move the code to core/${other} or use the namespace hal::${area}")
      endif()
    endforeach()
  endforeach()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  file(STRINGS "${AREAS_FILE}" entries)
  foreach(entry IN LISTS entries)
    string(REPLACE " " ";" entry "${entry}")
    list(POP_FRONT entry area)
    halcyra_check_area_includes("${CORE_DIR}" "${area}" "${entry}")
  endforeach()
  return()
endif()

set_property(GLOBAL PROPERTY HALCYRA_CORE_AREAS "")
file(WRITE "${CMAKE_BINARY_DIR}/core_areas.txt" "")

# halcyra_area(<area> [AREAS <area>...] [LIBS <library>...] [SKIP <regex>...]): the static library
# halcyra_core_<area> of core/<area>/*.cpp (without the sources that match a SKIP expression), linking the
# given areas, which must be declared already, and libraries.
function(halcyra_area area)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "AREAS;LIBS;SKIP")
  set(dir "${PROJECT_SOURCE_DIR}/core/${area}")
  foreach(other IN LISTS arg_AREAS)
    if(NOT TARGET halcyra_core_${other})
      message(FATAL_ERROR "The area '${area}' links '${other}', which is not declared before it")
    endif()
  endforeach()
  halcyra_check_area_includes("${PROJECT_SOURCE_DIR}/core" "${area}" "${arg_AREAS}")

  file(GLOB srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  foreach(skip IN LISTS arg_SKIP)
    list(FILTER srcs EXCLUDE REGEX "${skip}")
  endforeach()
  if(srcs)
    halcyra_library(halcyra_core_${area} ${srcs})
    set(scope PUBLIC)
    if(HALCYRA_FUZZ)
      target_compile_options(halcyra_core_${area} PRIVATE -fsanitize=fuzzer-no-link)
    endif()
  else()
    add_library(halcyra_core_${area} INTERFACE)
    target_include_directories(halcyra_core_${area} INTERFACE ${PROJECT_SOURCE_DIR})
    set(scope INTERFACE)
  endif()
  list(TRANSFORM arg_AREAS PREPEND halcyra_core_ OUTPUT_VARIABLE linked)
  target_link_libraries(halcyra_core_${area} ${scope} ${linked} ${arg_LIBS})

  set_property(GLOBAL APPEND PROPERTY HALCYRA_CORE_AREAS ${area})
  list(JOIN arg_AREAS " " deps)
  file(APPEND "${CMAKE_BINARY_DIR}/core_areas.txt" "${area} ${deps}\n")
endfunction()

# An interface library linking every area declared so far.
function(halcyra_core_library name)
  get_property(areas GLOBAL PROPERTY HALCYRA_CORE_AREAS)
  list(TRANSFORM areas PREPEND halcyra_core_)
  add_library(${name} INTERFACE)
  target_link_libraries(${name} INTERFACE ${areas})
endfunction()

# The linker options that put every object of every area into an executable (for a module loaded later that
# binds to the executable's symbols).
function(halcyra_core_whole_archive target)
  get_property(areas GLOBAL PROPERTY HALCYRA_CORE_AREAS)
  set(files "")
  foreach(area IN LISTS areas)
    get_target_property(type halcyra_core_${area} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      list(APPEND files "$<TARGET_FILE:halcyra_core_${area}>")
    endif()
  endforeach()
  list(JOIN files "," joined)
  target_link_options(${target} PRIVATE "LINKER:--whole-archive,${joined},--no-whole-archive")
endfunction()
