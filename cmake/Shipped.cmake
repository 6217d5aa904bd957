# kvap and the installer are the programs users run, on machines that may
# have nothing but the C library: the C++ runtime and zlib are linked in,
# and debug information, which names build directories, is left out (the
# installer image must be the same from any build directory). Sanitizer
# builds keep the shared runtime and their debug information.
find_library(ZV_ZLIB_STATIC NAMES libz.a)
# The archive checksum comes from libdeflate (Debian's libdeflate-dev),
# linked in statically wherever it is used.
find_library(ZV_DEFLATE NAMES libdeflate.a)
find_path(ZV_DEFLATE_INCLUDE libdeflate.h)
if(NOT ZV_DEFLATE OR NOT ZV_DEFLATE_INCLUDE)
  message(FATAL_ERROR "libdeflate.a and libdeflate.h not found: install libdeflate-dev")
endif()
# Installer signatures come from libsodium (libsodium-dev), linked in
# statically too.
find_library(ZV_SODIUM NAMES libsodium.a)
find_path(ZV_SODIUM_INCLUDE sodium.h)
if(NOT ZV_SODIUM OR NOT ZV_SODIUM_INCLUDE)
  message(FATAL_ERROR "libsodium.a and sodium.h not found: install libsodium-dev")
endif()
if(ZV_ZLIB_STATIC AND NOT ZV_SANITIZE)
  set(ZV_SHIPPED_ZLIB ${ZV_ZLIB_STATIC})
else()
  set(ZV_SHIPPED_ZLIB ${ZLIB_LIBRARIES})
endif()
if(ZV_SANITIZE)
  set(ZV_SHIPPED_LINK_FLAGS "")
else()
  set(ZV_SHIPPED_LINK_FLAGS -static-libstdc++ -static-libgcc -Wl,--strip-debug)
endif()

function(zv_shipped_program target)
  target_link_libraries(${target} PRIVATE ${ZV_SHIPPED_ZLIB})
  target_link_options(${target} PRIVATE ${ZV_SHIPPED_LINK_FLAGS})
endfunction()
