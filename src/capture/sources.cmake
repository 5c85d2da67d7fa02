# korvane.capture: the logged frame, the teleoperation loop, the browser
# session and the capture entry; korvane.serve_runtime: serve mode.
list(APPEND KORVANE_PY_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/capture_module.cpp
  ${CMAKE_CURRENT_LIST_DIR}/logged_frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/loop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/browser_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/serve_runtime_module.cpp
)
