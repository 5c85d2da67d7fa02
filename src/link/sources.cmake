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

# The live WebRTC link.
pkg_check_modules(KORVANE_GST REQUIRED IMPORTED_TARGET
  gstreamer-1.0 gstreamer-app-1.0 gstreamer-sdp-1.0 gstreamer-webrtc-1.0)
list(APPEND KORVANE_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/json_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/control_protocol.cpp
  ${CMAKE_CURRENT_LIST_DIR}/signalling_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/link_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/async.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/peer_connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/webrtc_streamer.cpp
)
list(APPEND KORVANE_CORE_LIBS PkgConfig::KORVANE_GST)
list(APPEND KORVANE_PY_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/py_json.cpp
  ${CMAKE_CURRENT_LIST_DIR}/py_frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/webrtc_module.cpp
)
list(APPEND KORVANE_CPP_TESTS
  ${CMAKE_SOURCE_DIR}/tests/cpp/webrtc_text_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/cpp/webrtc_streamer_test.cpp
)
