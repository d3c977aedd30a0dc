# libFuzzer targets: every library is built with coverage feedback and the address and undefined
# behaviour sanitizers, so a fuzz target sees faults in the code it reaches, not only in itself.
option(QAVRA_FUZZ "Build the libFuzzer targets under fuzz/ (clang only)" OFF)
if(QAVRA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QAVRA_FUZZ needs clang (configure with CC=clang CXX=clang++)")
  endif()
  if(QAVRA_ASAN OR QAVRA_TSAN)
    message(FATAL_ERROR "QAVRA_FUZZ brings its own sanitizers; leave QAVRA_ASAN and QAVRA_TSAN off")
  endif()
  # -O1, as for the sanitizer build: the instrumented build compiles faster and reports keep their frames.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -O1)
  # clang reads the logging templates' forwarded format as a non-literal; the warning stays visible.
  add_compile_options(-Wno-error=format-security)
  add_link_options(-fsanitize=address,undefined)
endif()
