# Applied to every target of the project through qavra_warnings().
add_library(qavra_warnings INTERFACE)
target_compile_options(qavra_warnings INTERFACE -Wall -Wextra)
if(QAVRA_WERROR)
  target_compile_options(qavra_warnings INTERFACE -Werror)
endif()

function(qavra_target_defaults target)
  target_link_libraries(${target} PRIVATE qavra_warnings)
endfunction()
