# korvane.config: the process-wide settings, read from the environment.
list(APPEND KORVANE_CORE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings.cpp)
list(APPEND KORVANE_PY_SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_module.cpp)
