# The recording channel: frame records, the upload pool and OrvexGrpcClient.
pkg_check_modules(KORVANE_JPEG REQUIRED IMPORTED_TARGET libjpeg)
list(APPEND KORVANE_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/jpeg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/uploader.cpp
)
list(APPEND KORVANE_CORE_LIBS PkgConfig::KORVANE_JPEG)
list(APPEND KORVANE_PY_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/python_to_frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/exit_flush.cpp
  ${CMAKE_CURRENT_LIST_DIR}/grpc_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/episode_calls.cpp
  ${CMAKE_CURRENT_LIST_DIR}/grpc_client_module.cpp
)
