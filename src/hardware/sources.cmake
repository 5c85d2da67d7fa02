# Hardware discovery and the saved set-up (korvane.ports,
# korvane.robots, korvane.cameras).
pkg_check_modules(LIBSERIALPORT REQUIRED IMPORTED_TARGET libserialport)
find_package(OpenCV REQUIRED COMPONENTS core videoio)

list(APPEND KORVANE_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/saved_json.cpp
  ${CMAKE_CURRENT_LIST_DIR}/serial_ports.cpp
  ${CMAKE_CURRENT_LIST_DIR}/camera_forward.cpp
  ${CMAKE_CURRENT_LIST_DIR}/motion.cpp
)
list(APPEND KORVANE_CORE_LIBS PkgConfig::LIBSERIALPORT)
# The camera plug-in: OpenCV's video capture, loaded by the first probe.
list(APPEND KORVANE_PLUGINS camera)
set(KORVANE_PLUGIN_camera_SOURCES ${CMAKE_CURRENT_LIST_DIR}/camera_impl.cpp)
set(KORVANE_PLUGIN_camera_LIBS opencv_core opencv_videoio)
set(KORVANE_PLUGIN_camera_INCLUDES ${OpenCV_INCLUDE_DIRS})
list(APPEND KORVANE_PY_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/saved_json_py.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ports_module.cpp
  ${CMAKE_CURRENT_LIST_DIR}/port_listing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/discovery.cpp
  ${CMAKE_CURRENT_LIST_DIR}/leader_detection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/saved_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/camera_probe_py.cpp
  ${CMAKE_CURRENT_LIST_DIR}/interactive_selection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/robots_module.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cameras_module.cpp
)
