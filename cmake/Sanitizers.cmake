# -DZV_SANITIZE=ON builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer (leak detection comes with ASan on Linux).
option(ZV_SANITIZE "Build with ASan and UBSan" OFF)
if(ZV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
