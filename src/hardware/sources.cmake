# Subsystem 3: hardware discovery and the saved set-up (korvane.ports,
# korvane.robots, korvane.cameras), and the motor-bus side of the robot-library layer.
pkg_check_modules(LIBSERIALPORT REQUIRED IMPORTED_TARGET libserialport)
find_package(OpenCV REQUIRED COMPONENTS core videoio)

list(APPEND KORVANE_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/saved_json.cpp
  ${CMAKE_CURRENT_LIST_DIR}/serial_ports.cpp
  ${CMAKE_CURRENT_LIST_DIR}/camera_probe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/motion.cpp
)
list(APPEND KORVANE_CORE_LIBS PkgConfig::LIBSERIALPORT opencv_core opencv_videoio)
list(APPEND KORVANE_CORE_INCLUDES ${OpenCV_INCLUDE_DIRS})
list(APPEND KORVANE_PY_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/pyjson.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ports_module.cpp
  ${CMAKE_CURRENT_LIST_DIR}/robots_module.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cameras_module.cpp
  ${CMAKE_SOURCE_DIR}/src/robotlib/motors.cpp
)
list(APPEND KORVANE_CPP_TESTS ${CMAKE_SOURCE_DIR}/tests/cpp/hardware_test.cpp)
