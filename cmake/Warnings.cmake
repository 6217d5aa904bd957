# Warnings on everywhere; no build path may reach a binary (the installer
# image must be reproducible byte for byte).
add_compile_options(-Wall -Wextra
  -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=
  -fmacro-prefix-map=${CMAKE_BINARY_DIR}/=
  -ffile-prefix-map=${CMAKE_SOURCE_DIR}/=
  -ffile-prefix-map=${CMAKE_BINARY_DIR}/=
  -ffile-prefix-map=${CMAKE_SOURCE_DIR}=.
  -ffile-prefix-map=${CMAKE_BINARY_DIR}=.)
# Errors only where asked (CI): a newer compiler's new warning must not
# break a user's build.
option(ZV_WERROR "Treat warnings as errors" OFF)
if(ZV_WERROR)
  add_compile_options(-Werror)
endif()

# The library and the two programs never throw and never look at types.
function(zv_library_flags target)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
endfunction()
