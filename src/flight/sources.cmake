# Arrow IPC encoding and the Flight DoPut client, on flatbuffers and gRPC.
find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)
find_package(FlatBuffers CONFIG REQUIRED)

set(KORVANE_FLIGHT_GEN ${CMAKE_BINARY_DIR}/gen/flight)
file(MAKE_DIRECTORY ${KORVANE_FLIGHT_GEN})

add_custom_command(
  OUTPUT ${KORVANE_FLIGHT_GEN}/arrow_ipc_generated.h
  COMMAND flatbuffers::flatc --cpp -o ${KORVANE_FLIGHT_GEN} ${CMAKE_CURRENT_LIST_DIR}/arrow_ipc.fbs
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/arrow_ipc.fbs
  COMMENT "flatc arrow_ipc.fbs")

add_custom_command(
  OUTPUT ${KORVANE_FLIGHT_GEN}/flight.pb.cc ${KORVANE_FLIGHT_GEN}/flight.pb.h
         ${KORVANE_FLIGHT_GEN}/flight.grpc.pb.cc ${KORVANE_FLIGHT_GEN}/flight.grpc.pb.h
  COMMAND protobuf::protoc --proto_path=${CMAKE_CURRENT_LIST_DIR}
          --cpp_out=${KORVANE_FLIGHT_GEN} --grpc_out=${KORVANE_FLIGHT_GEN}
          --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>
          ${CMAKE_CURRENT_LIST_DIR}/flight.proto
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/flight.proto
  COMMENT "protoc flight.proto")

list(APPEND KORVANE_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/ipc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/flight_forward.cpp
  ${KORVANE_FLIGHT_GEN}/arrow_ipc_generated.h
)
list(APPEND KORVANE_CORE_INCLUDES ${KORVANE_FLIGHT_GEN})

# The generated Flight service code, for the plug-in and the benchmark's server.
add_library(korvane_flight_proto OBJECT ${KORVANE_FLIGHT_GEN}/flight.pb.cc ${KORVANE_FLIGHT_GEN}/flight.grpc.pb.cc)
target_include_directories(korvane_flight_proto SYSTEM PUBLIC ${KORVANE_FLIGHT_GEN})
target_link_libraries(korvane_flight_proto PUBLIC gRPC::grpc++ protobuf::libprotobuf)
set_target_properties(korvane_flight_proto PROPERTIES CXX_VISIBILITY_PRESET default VISIBILITY_INLINES_HIDDEN OFF)

# The Flight plug-in: the DoPut client on gRPC, loaded by the first FlightClient.
list(APPEND KORVANE_PLUGINS flight)
set(KORVANE_PLUGIN_flight_SOURCES ${CMAKE_CURRENT_LIST_DIR}/flight_impl.cpp)
set(KORVANE_PLUGIN_flight_LIBS korvane_flight_proto)
