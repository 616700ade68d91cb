# Warnings are errors on our own targets only; generated code and system headers are exempt.
# Errors with GCC, the compiler of every CI build; the clang fuzz build
# (scripts/fuzz) shows its own extra warnings without failing on them.
function(brevanta_warnings target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror
      -Wno-missing-field-initializers)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic
      -Wno-missing-field-initializers)
  endif()
endfunction()
