# The recording channel: frame records, the upload pool and OrvexGrpcClient.
find_package(OpenCV REQUIRED COMPONENTS core imgproc imgcodecs)
list(APPEND KORVANE_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/uploader.cpp
)
list(APPEND KORVANE_CORE_INCLUDES ${OpenCV_INCLUDE_DIRS})
list(APPEND KORVANE_CORE_LIBS opencv_core opencv_imgproc opencv_imgcodecs)
list(APPEND KORVANE_PY_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/grpc_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/grpc_client_module.cpp
)
