# korvane.auth: the browser login through a callback server on loopback and
# the decoding of the form it receives.
list(APPEND KORVANE_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/form.cpp
  ${CMAKE_CURRENT_LIST_DIR}/callback_server.cpp
)
list(APPEND KORVANE_PY_SOURCES ${CMAKE_CURRENT_LIST_DIR}/auth_module.cpp)
