# korvane_add_python_module(<python executable>)
# Builds the extension module for one CPython and stages it, with its
# dist-info and korvane.libs/ (the core library and the plug-ins, found by the
# module through its rpath), in ${CMAKE_BINARY_DIR}/stage/<tag>/ (a directory
# that can go on PYTHONPATH as it is), then packs the stage into a wheel in
# KORVANE_DIST_DIR (scripts/wheel.py; pip installs it).
find_path(PYBIND11_INCLUDE_DIR pybind11/pybind11.h REQUIRED)
set(KORVANE_DIST_DIR "${CMAKE_SOURCE_DIR}/dist" CACHE PATH "Where the build puts one korvane wheel per interpreter")

function(korvane_add_python_module python)
  execute_process(
    COMMAND ${python} -c "import sys, sysconfig; print(sysconfig.get_paths()['include']); print(sysconfig.get_config_var('EXT_SUFFIX')); print('%d%d' % sys.version_info[:2])"
    OUTPUT_VARIABLE out RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(WARNING "korvane: cannot query ${python}; skipped")
    return()
  endif()
  string(REPLACE "\n" ";" out "${out}")
  list(GET out 0 inc)
  list(GET out 1 suffix)
  list(GET out 2 tag)
  if(NOT EXISTS ${inc}/Python.h)
    message(WARNING "korvane: ${python} has no headers (${inc}); skipped")
    return()
  endif()
  set(target korvane_py${tag})
  if(TARGET ${target})
    return()
  endif()
  set(stage ${CMAKE_BINARY_DIR}/stage/py${tag})
  add_library(${target} MODULE ${KORVANE_PY_SOURCES})
  target_include_directories(${target} PRIVATE ${inc} ${PYBIND11_INCLUDE_DIR} ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${target} PRIVATE korvane_core)
  target_compile_definitions(${target} PRIVATE KORVANE_VERSION="${PROJECT_VERSION}")
  set_target_properties(${target} PROPERTIES
    PREFIX "" OUTPUT_NAME korvane SUFFIX "${suffix}"
    LIBRARY_OUTPUT_DIRECTORY ${stage}
    BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "$ORIGIN/korvane.libs")
  # korvane.libs/: a copy of the core library and of every plug-in.
  set(libs_stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}_libs.stamp)
  set(lib_files $<TARGET_FILE:korvane_core>)
  foreach(plugin ${KORVANE_PLUGIN_TARGETS})
    list(APPEND lib_files $<TARGET_FILE:${plugin}>)
  endforeach()
  add_custom_command(OUTPUT ${libs_stamp}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}/korvane.libs
    COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}/korvane.libs
    COMMAND ${CMAKE_COMMAND} -E copy ${lib_files} ${stage}/korvane.libs/
    COMMAND ${CMAKE_COMMAND} -E touch ${libs_stamp}
    DEPENDS korvane_core ${KORVANE_PLUGIN_TARGETS}
    VERBATIM)
  add_custom_target(${target}_libs ALL DEPENDS ${libs_stamp})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${python} ${CMAKE_SOURCE_DIR}/scripts/wheel.py --stage ${stage} --version ${PROJECT_VERSION}
    VERBATIM)
  # The wheel: everything staged, packed again whenever the module or the packer changes.
  set(wheel_stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}_wheel.stamp)
  add_custom_command(OUTPUT ${wheel_stamp}
    COMMAND ${python} ${CMAKE_SOURCE_DIR}/scripts/wheel.py --stage ${stage} --version ${PROJECT_VERSION}
            --wheel ${stage} --out ${KORVANE_DIST_DIR}
    COMMAND ${CMAKE_COMMAND} -E touch ${wheel_stamp}
    DEPENDS ${target} ${libs_stamp} ${CMAKE_SOURCE_DIR}/scripts/wheel.py ${CMAKE_SOURCE_DIR}/src/package/korvane.pyi
    VERBATIM)
  add_custom_target(${target}_wheel ALL DEPENDS ${wheel_stamp})
  # The copy runs in its own target only: two targets running one command at
  # once (make -j) would empty each other's korvane.libs.
  add_dependencies(${target}_wheel ${target}_libs)
  message(STATUS "korvane: module for ${python} (${tag}) -> ${stage}")
endfunction()
