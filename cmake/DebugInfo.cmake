# Backtraces, sanitizer reports and debuggers stepping by line need only line tables. Full debug
# information made every statically linked test program about 200 MB (a build folder of 5 GB, 10 GB
# with the sanitizers) and cost a third of each compile; line tables, compressed, keep both small.
option(QAVRA_FULL_DEBUG_INFO "Full, uncompressed debug information in debug builds" OFF)
if(NOT QAVRA_FULL_DEBUG_INFO)
  include(CheckCXXCompilerFlag)
  include(CheckLinkerFlag)
  add_compile_options($<$<CONFIG:Debug,RelWithDebInfo>:-g1>)
  check_cxx_compiler_flag(-gz=zlib QAVRA_HAS_GZ)
  check_linker_flag(CXX -gz=zlib QAVRA_LINKER_HAS_GZ)
  if(QAVRA_HAS_GZ AND QAVRA_LINKER_HAS_GZ)
    add_compile_options($<$<CONFIG:Debug,RelWithDebInfo>:-gz=zlib>)
    add_link_options($<$<CONFIG:Debug,RelWithDebInfo>:-gz=zlib>)
  endif()
endif()
