# korvane.session: OrvexSession, the top-level session that joins the live
# link and the recording channel.
list(APPEND KORVANE_PY_SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_module.cpp)
