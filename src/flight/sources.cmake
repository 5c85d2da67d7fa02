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
  ${CMAKE_CURRENT_LIST_DIR}/client.cpp
  ${KORVANE_FLIGHT_GEN}/arrow_ipc_generated.h
  ${KORVANE_FLIGHT_GEN}/flight.pb.cc
  ${KORVANE_FLIGHT_GEN}/flight.grpc.pb.cc
)
list(APPEND KORVANE_CORE_INCLUDES ${KORVANE_FLIGHT_GEN})
list(APPEND KORVANE_CORE_LIBS gRPC::grpc++ protobuf::libprotobuf)
