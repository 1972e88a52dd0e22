# qor_pack_shaders(<target> MANIFEST <file.inl> SOURCE_DIR <dir> OUTPUT_DIR <dir> [DEPENDS <files>...]): builds a shader packer for
# the manifest (an X-macro list of every shader id, see shaders/shader_manifest.inl) and a target that writes
# <OUTPUT_DIR>/qor_sl.slbin from the GLSL sources of SOURCE_DIR whenever a source, the manifest or the packer
# changes (DEPENDS: files included from elsewhere, such as shared GLSL). The packer is deterministic: unchanged sources give a byte-identical library.
find_program(QOR_GLSLC glslc REQUIRED)
function(qor_pack_shaders target)
  cmake_parse_arguments(ARG "" "MANIFEST;SOURCE_DIR;OUTPUT_DIR" "DEPENDS" ${ARGN})
  add_executable(${target}_packer ${PROJECT_SOURCE_DIR}/tools/shader_packer.cpp)
  target_link_libraries(${target}_packer PRIVATE qor_gfx_shader_library)
  target_compile_definitions(${target}_packer PRIVATE QOR_SHADER_MANIFEST="${ARG_MANIFEST}")
  file(GLOB sources CONFIGURE_DEPENDS ${ARG_SOURCE_DIR}/*.comp ${ARG_SOURCE_DIR}/*.vert ${ARG_SOURCE_DIR}/*.frag
       ${ARG_SOURCE_DIR}/*.rgen ${ARG_SOURCE_DIR}/*.rmiss ${ARG_SOURCE_DIR}/*.rchit ${ARG_SOURCE_DIR}/*.glsl)
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${target}_spv)
  add_custom_command(OUTPUT ${ARG_OUTPUT_DIR}/qor_sl.slbin
    COMMAND ${CMAKE_COMMAND} -E make_directory ${work} ${ARG_OUTPUT_DIR}
    COMMAND ${target}_packer --glslc ${QOR_GLSLC} --sources ${ARG_SOURCE_DIR} --work ${work} --output ${ARG_OUTPUT_DIR}
    DEPENDS ${target}_packer ${ARG_MANIFEST} ${sources} ${ARG_DEPENDS}
    COMMENT "Packing the shader library ${ARG_OUTPUT_DIR}/qor_sl.slbin"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${ARG_OUTPUT_DIR}/qor_sl.slbin)
endfunction()

# qor_add_test_shader_library(<tests target> <definition>): packs the folder's testdata/shaders (listed in its
# test_shader_manifest.inl; they may include the product's shared GLSL) into <build folder>/test_shaders and
# hands that folder to the tests as the compile definition <definition>.
function(qor_add_test_shader_library tests definition)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/test_shaders)
  file(GLOB shared_glsl CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/shaders/*.glsl)
  qor_pack_shaders(${tests}_shader_library
    MANIFEST ${CMAKE_CURRENT_SOURCE_DIR}/testdata/shaders/test_shader_manifest.inl
    SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/testdata/shaders
    OUTPUT_DIR ${dir}
    DEPENDS ${shared_glsl})
  add_dependencies(${tests} ${tests}_shader_library)
  target_compile_definitions(${tests} PRIVATE ${definition}="${dir}")
endfunction()
