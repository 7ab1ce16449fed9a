# halcyra_embed_assets(TARGET target DIR folder FUNCTION [ns::]name)
# Packs every file under folder into a Brotli-compressed asset table (platform/desktop/assets.hpp) and links it
# into target, which can then call `const hal::desktop::AssetTable& name()` of namespace ns (declared by the
# caller). The table is rewritten when a file under folder changes or is added.
function(halcyra_embed_assets)
  cmake_parse_arguments(EMBED "" "TARGET;DIR;FUNCTION" "" ${ARGN})
  if(NOT EMBED_TARGET OR NOT EMBED_DIR OR NOT EMBED_FUNCTION)
    message(FATAL_ERROR "halcyra_embed_assets needs TARGET, DIR and FUNCTION")
  endif()
  get_filename_component(dir "${EMBED_DIR}" ABSOLUTE)
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS "${dir}/*")
  string(REPLACE "::" "_" stem "${EMBED_FUNCTION}")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${stem}_assets.cpp")
  add_custom_command(OUTPUT "${out}"
    COMMAND halcyra_asset_pack "${dir}" "${out}" "${EMBED_FUNCTION}"
    DEPENDS halcyra_asset_pack ${inputs}
    COMMENT "Packing the assets of ${dir}"
    VERBATIM)
  # A library of its own, made in this folder: a generated source can only belong to targets made beside its rule.
  add_library(${stem}_assets STATIC "${out}")
  target_include_directories(${stem}_assets PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${EMBED_TARGET} PRIVATE ${stem}_assets)
endfunction()
