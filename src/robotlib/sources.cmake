# The robot library layer: everything that calls into the "lerobot" package.
list(APPEND KORVANE_PY_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/robotlib.cpp
  ${CMAKE_CURRENT_LIST_DIR}/motors.cpp
)
