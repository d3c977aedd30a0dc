if(QAVRA_ASAN AND QAVRA_TSAN)
  message(FATAL_ERROR "QAVRA_ASAN and QAVRA_TSAN cannot be combined")
endif()
if(QAVRA_ASAN)
  # GCC 12's flow analysis gives false maybe-uninitialized reports in libstdc++ (std::regex,
  # std::function) once the sanitizers instrument the code.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
                      -Wno-maybe-uninitialized)
  add_link_options(-fsanitize=address,undefined)
endif()
if(QAVRA_TSAN)
  # GCC warns that atomic fences (asio, libstdc++) are invisible to ThreadSanitizer; the warning is
  # about the tool, and -Werror would stop every such user.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()
if(QAVRA_COVERAGE)
  add_compile_options(--coverage -O0)
  add_link_options(--coverage)
endif()
