# The shipped programs (kvap, mkkvap, mkinstaller, the installer stub and
# so every installer) run on machines that may have another C library, an
# older one or none at all: they are linked fully statically, as
# position-independent executables where the toolchain can (static-pie:
# the kernel alone starts them and still places them at a random address).
# They use no name-service lookup (users, groups, hosts), no dlopen and no
# iconv, the parts of a static C library that would load shared objects at
# run time; the shipped-programs test checks that none is linked in.
# Debug information, which names build directories, is left out: the
# installer image must be the same from any build directory. Sanitizer
# builds keep the shared runtime and their debug information.
# -DZV_STATIC=OFF keeps the C library shared (the C++ runtime and zlib
# still linked in): valgrind follows neither a static C library's
# allocator nor its string functions, so scripts/memcheck builds so.
option(ZV_STATIC "Link the shipped programs fully statically" ON)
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

# Every target that names zlib gets the archive: a static link cannot take
# libz.so, and the libraries the programs link name ZLIB::ZLIB. The
# per-configuration locations (Release, Debug) come before the plain one.
macro(zv_zlib_archive)
  get_target_property(_zv_configs ZLIB::ZLIB IMPORTED_CONFIGURATIONS)
  set_target_properties(ZLIB::ZLIB PROPERTIES IMPORTED_LOCATION ${ZV_ZLIB_STATIC})
  if(_zv_configs)
    foreach(_zv_config IN LISTS _zv_configs)
      set_target_properties(ZLIB::ZLIB PROPERTIES IMPORTED_LOCATION_${_zv_config} ${ZV_ZLIB_STATIC})
    endforeach()
  endif()
endmacro()

if(ZV_SANITIZE)
  set(ZV_SHIPPED_ZLIB ${ZLIB_LIBRARIES})
  set(ZV_SHIPPED_LINK_FLAGS "")
  set(ZV_SHIPPED_LINK "dynamic (sanitizer build)")
elseif(NOT ZV_STATIC)
  if(NOT ZV_ZLIB_STATIC)
    message(FATAL_ERROR "libz.a not found: install zlib1g-dev")
  endif()
  set(ZV_SHIPPED_ZLIB ${ZV_ZLIB_STATIC})
  zv_zlib_archive()
  set(ZV_SHIPPED_LINK_FLAGS -static-libstdc++ -static-libgcc -Wl,--strip-debug)
  set(ZV_SHIPPED_LINK "the C library shared (ZV_STATIC=OFF)")
else()
  if(NOT ZV_ZLIB_STATIC)
    message(FATAL_ERROR "libz.a not found: install zlib1g-dev")
  endif()
  set(ZV_SHIPPED_ZLIB ${ZV_ZLIB_STATIC})
  zv_zlib_archive()
  # static-pie needs the C library's rcrt1.o (Debian's libc6-dev has it);
  # without it the programs are plain static executables.
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_FLAGS -fPIE)
  set(CMAKE_REQUIRED_LINK_OPTIONS -static-pie)
  set(CMAKE_REQUIRED_LIBRARIES ${ZV_ZLIB_STATIC})
  check_cxx_source_compiles([[
#include <zlib.h>
#include <cstdio>
int main() { return std::puts(zlibVersion()) < 0; }
]] ZV_HAVE_STATIC_PIE)
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  unset(CMAKE_REQUIRED_LIBRARIES)
  if(ZV_HAVE_STATIC_PIE)
    set(ZV_SHIPPED_LINK_FLAGS -static-pie -Wl,--strip-debug)
    set(ZV_SHIPPED_LINK "static-pie")
  else()
    set(ZV_SHIPPED_LINK_FLAGS -static -Wl,--strip-debug)
    set(ZV_SHIPPED_LINK "static")
  endif()
endif()
message(STATUS "Shipped programs linked: ${ZV_SHIPPED_LINK}")

function(zv_shipped_program target)
  target_link_libraries(${target} PRIVATE ${ZV_SHIPPED_ZLIB})
  target_link_options(${target} PRIVATE ${ZV_SHIPPED_LINK_FLAGS})
  if(ZV_SHIPPED_LINK STREQUAL "static-pie")
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endif()
endfunction()
