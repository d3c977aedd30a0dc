# qavra_generate_protos(TARGET <lib> PYTHON_TARGET <name> PROTOS <files...>)
# Generates the full-runtime C++ classes into <build>/include/QavraNetwork/protobuf/generated/
# and the Python modules used by the cross-checks into <build>/python_proto/.
function(qavra_generate_protos)
  cmake_parse_arguments(ARG "" "TARGET;PYTHON_TARGET;PROTO_DIR" "PROTOS" ${ARGN})
  set(cpp_out ${CMAKE_BINARY_DIR}/include/QavraNetwork/protobuf/generated)
  set(py_out ${CMAKE_BINARY_DIR}/python_proto)
  file(MAKE_DIRECTORY ${cpp_out} ${py_out})
  set(srcs)
  set(hdrs)
  set(pys)
  foreach(proto IN LISTS ARG_PROTOS)
    get_filename_component(name_we ${proto} NAME_WE)
    get_filename_component(abs ${proto} ABSOLUTE)
    list(APPEND srcs ${cpp_out}/${name_we}.pb.cc)
    list(APPEND hdrs ${cpp_out}/${name_we}.pb.h)
    list(APPEND pys ${py_out}/${name_we}_pb2.py)
  endforeach()
  set(abs_protos)
  foreach(proto IN LISTS ARG_PROTOS)
    get_filename_component(abs ${proto} ABSOLUTE)
    list(APPEND abs_protos ${abs})
  endforeach()
  # One protoc call for all files: imports resolve against the proto folder.
  add_custom_command(
    OUTPUT ${srcs} ${hdrs}
    COMMAND protobuf::protoc --proto_path=${ARG_PROTO_DIR} --cpp_out=${cpp_out} ${abs_protos}
    DEPENDS ${abs_protos} protobuf::protoc
    COMMENT "Generating C++ protobuf classes"
    VERBATIM)
  add_custom_command(
    OUTPUT ${pys}
    COMMAND protobuf::protoc --proto_path=${ARG_PROTO_DIR} --python_out=${py_out} ${abs_protos}
    DEPENDS ${abs_protos} protobuf::protoc
    COMMENT "Generating Python protobuf modules"
    VERBATIM)
  add_library(${ARG_TARGET} STATIC ${srcs} ${hdrs})
  target_include_directories(${ARG_TARGET} SYSTEM PUBLIC ${CMAKE_BINARY_DIR}/include ${cpp_out})
  target_link_libraries(${ARG_TARGET} PUBLIC protobuf::libprotobuf)
  # Generated code is not ours to keep warning-free.
  target_compile_options(${ARG_TARGET} PRIVATE -w)
  if(QAVRA_ASAN OR QAVRA_FUZZ)
    # Instrumented, the generated messages took a tenth of the sanitizer build at -O1; unoptimised
    # they keep every check and compile in half the time.
    target_compile_options(${ARG_TARGET} PRIVATE -O0)
  endif()
  add_custom_target(${ARG_PYTHON_TARGET} ALL DEPENDS ${pys})
endfunction()
