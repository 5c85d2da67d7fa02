# Plain C++ shared by every folder: JSON text, the log, the clock, HTTP, the
# helpers for coroutines and loop threads, and the loader of the plug-ins.
find_package(CURL REQUIRED)
list(APPEND KORVANE_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/async.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http.cpp
  ${CMAKE_CURRENT_LIST_DIR}/json.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/memory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/loop_thread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugin.cpp
)
list(APPEND KORVANE_CORE_LIBS CURL::libcurl)
