# korvane.webrtc_streamer: the live link to the operator's page, a WebRTC
# peer connection on GStreamer's webrtcbin with HTTP-polling signalling.
pkg_check_modules(KORVANE_GST REQUIRED IMPORTED_TARGET
  gstreamer-1.0 gstreamer-app-1.0 gstreamer-rtp-1.0 gstreamer-sdp-1.0 gstreamer-video-1.0 gstreamer-webrtc-1.0)
# libyuv turns the cameras' RGB into the encoder's luma (SIMD); i420.cpp rounds U and V.
find_path(KORVANE_YUV_INCLUDE libyuv.h REQUIRED)
find_library(KORVANE_YUV_LIBRARY yuv REQUIRED)
list(APPEND KORVANE_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/control_protocol.cpp
  ${CMAKE_CURRENT_LIST_DIR}/signalling_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ice_servers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gst_forward.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_info.cpp
  ${CMAKE_CURRENT_LIST_DIR}/webrtc_streamer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/signalling.cpp
  ${CMAKE_CURRENT_LIST_DIR}/control_dispatch.cpp
)
# The GStreamer plug-in: the peer connection on webrtcbin, loaded by the first
# live link.
list(APPEND KORVANE_PLUGINS gst)
set(KORVANE_PLUGIN_gst_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/gst_runtime.cpp
  ${CMAKE_CURRENT_LIST_DIR}/data_channel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/media_pump.cpp
  ${CMAKE_CURRENT_LIST_DIR}/video_branch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vp8_encoder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/i420.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gst_impl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/playout_delay.cpp
)
set(KORVANE_PLUGIN_gst_LIBS PkgConfig::KORVANE_GST ${KORVANE_YUV_LIBRARY})
set(KORVANE_PLUGIN_gst_INCLUDES ${KORVANE_YUV_INCLUDE})
list(APPEND KORVANE_PY_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/py_frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/webrtc_streamer_module.cpp
)
# GCC 12 takes the std::optional results that Asio keeps in its coroutine
# frames for maybe-uninitialized (a false positive of its coroutine lowering).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/webrtc_streamer_module.cpp APPEND PROPERTY COMPILE_OPTIONS -Wno-maybe-uninitialized)
endif()
