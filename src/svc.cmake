# Remote-access wire protocols: the schemas, their generated code (kx_svc_proto)
# and the conventions every server and client shares (kx_svc).
#
# Only adapters include generated headers ("svc/tunnel/tunnel.pb.h",
# "svc/tunnel/tunnel.grpc.pb.h", "svc/tunnel/tunnel.kxguard.h"); they link
# kx_svc_proto or kx_svc.

# Schemas with services get gRPC code and a *Guard class per service.
set(_kx_svc_rpc_protos
  svc/tunnel/tunnel.proto
  svc/tunnelmanager/tunnelmanager.proto
  svc/gateway/gateway.proto
  svc/devgateway/devgateway.proto
  svc/connection_log/connection_log.proto
  svc/gwmanager/gwmanager.proto
  svc/helper/helper.proto
  client_trust_forwarding/client_trust_forwarding.proto)
set(_kx_svc_msg_protos
  svc/odstore/odstore.proto
  svcrpc/svcrpc.proto
  management/client_msg.proto
  keyenvelope/pb.proto)
set(KX_SVC_GEN_DIR ${CMAKE_BINARY_DIR}/gen)

add_executable(kx_guardgen svc/guardgen/guardgen.cc)
target_link_libraries(kx_guardgen PRIVATE protobuf::libprotoc protobuf::libprotobuf)

set(_kx_svc_gen_srcs)
foreach(p IN LISTS _kx_svc_rpc_protos _kx_svc_msg_protos)
  get_filename_component(dir ${p} DIRECTORY)
  get_filename_component(name ${p} NAME_WE)
  set(out ${KX_SVC_GEN_DIR}/${dir})
  set(outputs ${out}/${name}.pb.cc ${out}/${name}.pb.h)
  # Each schema's own directory is its import root, so it registers as "<name>.proto".
  set(args -I${CMAKE_CURRENT_SOURCE_DIR}/${dir} -I${Protobuf_INCLUDE_DIRS} --cpp_out=${out})
  set(deps ${p})
  if(p IN_LIST _kx_svc_rpc_protos)
    list(APPEND outputs ${out}/${name}.grpc.pb.cc ${out}/${name}.grpc.pb.h
                        ${out}/${name}.kxguard.cc ${out}/${name}.kxguard.h)
    list(APPEND args --grpc_out=${out} --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>
                     --kxguard_out=${dir}:${out} --plugin=protoc-gen-kxguard=$<TARGET_FILE:kx_guardgen>)
    list(APPEND deps kx_guardgen)
  endif()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
    COMMAND protobuf::protoc ${args} ${CMAKE_CURRENT_SOURCE_DIR}/${p}
    DEPENDS ${deps}
    COMMENT "protoc ${p}"
    VERBATIM)
  list(APPEND _kx_svc_gen_srcs ${outputs})
  list(APPEND _kx_svc_pb_srcs ${out}/${name}.pb.cc)
endforeach()

add_library(kx_svc_proto_gen STATIC ${_kx_svc_gen_srcs} svc/guard.cc)
target_include_directories(kx_svc_proto_gen PUBLIC ${KX_SVC_GEN_DIR} ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(kx_svc_proto_gen PUBLIC gRPC::grpc++ protobuf::libprotobuf PRIVATE kx_log)
# The gRPC and guard sources share the costly grpcpp headers, so they compile
# in two batches; message sources each define file-level statics of the same
# names and stay apart.
set_target_properties(kx_svc_proto_gen PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
set_source_files_properties(${_kx_svc_pb_srcs} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
target_precompile_headers(kx_svc_proto_gen PRIVATE
  <google/protobuf/generated_message_reflection.h> <google/protobuf/reflection_ops.h>
  <google/protobuf/wire_format.h> <google/protobuf/extension_set.h> <google/protobuf/message.h>)

# Every schema is registered at start-up even in a program that names none of
# its types; a plain static library would drop those objects, so link it whole.
add_library(kx_svc_proto INTERFACE)
target_link_libraries(kx_svc_proto INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,kx_svc_proto_gen>")

kx_library(kx_svc
  SOURCES
    svc/status.cc
    svc/grpc_status.cc
    svc/proto.cc
    svc/schemas.cc
    svc/odstore/user_state.cc
    svc/helper/watch_event.cc
    svcrpc/svcrpc.cc
  DEPS kx_base kx_svc_proto)

kx_test(svc_test
  SOURCES
    svc/conventions_test.cc
    svc/schemas_test.cc
    svc/guard_test.cc
    svc/odstore/user_state_test.cc
    svc/helper/watch_event_test.cc
    svc/messages_test.cc
  DEPS kx_svc)

kx_fuzzer(svc_decode_fuzz SOURCES svc/decode_fuzz.cc DEPS kx_svc
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/svc/fuzz_corpus)
