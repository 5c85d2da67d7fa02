# korvane.session: OrvexSession, the top-level session that joins the live
# link and the recording channel.
list(APPEND KORVANE_PY_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_close.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_module.cpp
)
# GCC 12 takes the std::optional results that Asio keeps in its coroutine
# frames for maybe-uninitialized (a false positive of its coroutine lowering).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/session.cpp ${CMAKE_CURRENT_LIST_DIR}/session_close.cpp APPEND PROPERTY COMPILE_OPTIONS -Wno-maybe-uninitialized)
endif()
