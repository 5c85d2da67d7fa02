list(APPEND KORVANE_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/form.cpp
  ${CMAKE_CURRENT_LIST_DIR}/callback_server.cpp
)
list(APPEND KORVANE_PY_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/config_module.cpp
  ${CMAKE_CURRENT_LIST_DIR}/auth_module.cpp
)
list(APPEND KORVANE_CPP_TESTS
  ${CMAKE_SOURCE_DIR}/tests/cpp/settings_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/cpp/form_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/cpp/callback_server_test.cpp
)
