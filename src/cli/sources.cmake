# korvane.cli: the `korvane` command (parser on CLI11, header-only), the
# capture configuration and the update check.
list(APPEND KORVANE_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/command_line.cpp
  ${CMAKE_CURRENT_LIST_DIR}/update_check.cpp
)
list(APPEND KORVANE_PY_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/cli_module.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capture_config.cpp
)
