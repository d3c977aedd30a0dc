if(QAVRA_ASAN AND QAVRA_TSAN)
  message(FATAL_ERROR "QAVRA_ASAN and QAVRA_TSAN cannot be combined")
endif()
if(QAVRA_ASAN)
  # GCC 12's flow analysis gives false maybe-uninitialized reports in libstdc++ (std::regex,
  # std::function) once the sanitizers instrument the code.
  # -O1, as the sanitizers advise: reports keep their frames, and the instrumented build compiles faster.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
                      -Wno-maybe-uninitialized -O1)
  add_link_options(-fsanitize=address,undefined)
  # Leak checking stays on; any report ends the test with a failure.
  set(QAVRA_SANITIZER_ENV
      "ASAN_OPTIONS=detect_leaks=1:halt_on_error=1"
      "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
      "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/sanitizers/lsan.supp")
endif()
if(QAVRA_TSAN)
  # GCC warns that atomic fences (asio, libstdc++) are invisible to ThreadSanitizer; the warning is
  # about the tool, and -Werror would stop every such user.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
  set(QAVRA_SANITIZER_ENV
      "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/sanitizers/tsan.supp:second_deadlock_stack=1")
endif()
if(QAVRA_COVERAGE)
  add_compile_options(--coverage -O0)
  add_link_options(--coverage)
endif()
