# Warnings are errors on our own targets only; generated code and system headers are exempt.
function(brevanta_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror
    -Wno-missing-field-initializers)
endfunction()
