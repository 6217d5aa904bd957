# find_package(ZorvaneInstaller CONFIG REQUIRED) for a product's own
# build: the installed packing tools as imported programs, and
#
#   zv_add_installer(NAME TREE OUTPUT [LEVEL 1..9] [LINKS] [DEPENDS target...])
#
# which adds the target NAME (built by default) that makes the installer
# OUTPUT of the product tree TREE. TREE is taken relative to the current
# source directory, OUTPUT to the current binary directory. The target
# runs mkinstaller on every build; mkinstaller packs only when its stamp
# of the tree (every name's kind, mode, size, times and inode), of the
# stub, kvap and itself, and of the options differs, so OUTPUT is
# rewritten exactly when something it is made from changed. LEVEL is the
# gzip level (9 by default), LINKS carries the tree's symbolic links
# (mkinstaller -L), DEPENDS names the targets that make or fill TREE.
# The tools' manual page mkinstaller(1) tells what a tree must hold.

get_filename_component(_zv_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)

foreach(_zv_prog mkinstaller kvap mkkvap)
  if(NOT TARGET ZorvaneInstaller::${_zv_prog})
    add_executable(ZorvaneInstaller::${_zv_prog} IMPORTED)
    set_target_properties(ZorvaneInstaller::${_zv_prog} PROPERTIES
      IMPORTED_LOCATION "${_zv_prefix}/bin/${_zv_prog}")
  endif()
endforeach()
set(ZorvaneInstaller_STUB "${_zv_prefix}/lib/zorvane/installer-stub")
set(ZorvaneInstaller_KVAP "${_zv_prefix}/bin/kvap")
foreach(_zv_file "${_zv_prefix}/bin/mkinstaller" "${ZorvaneInstaller_STUB}" "${ZorvaneInstaller_KVAP}")
  if(NOT EXISTS "${_zv_file}")
    set(ZorvaneInstaller_FOUND FALSE)
    set(ZorvaneInstaller_NOT_FOUND_MESSAGE "${_zv_file} is missing: install the tools again")
    return()
  endif()
endforeach()
unset(_zv_file)
unset(_zv_prog)

function(zv_add_installer name tree output)
  cmake_parse_arguments(PARSE_ARGV 3 _zv "LINKS" "LEVEL" "DEPENDS")
  if(_zv_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "zv_add_installer: unknown arguments: ${_zv_UNPARSED_ARGUMENTS}")
  endif()
  get_filename_component(tree "${tree}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  get_filename_component(output "${output}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  set(options -q)
  if(_zv_LINKS)
    list(APPEND options -L)
  endif()
  if(DEFINED _zv_LEVEL)
    if(NOT _zv_LEVEL MATCHES "^[1-9]$")
      message(FATAL_ERROR "zv_add_installer: LEVEL is 1 to 9, not ${_zv_LEVEL}")
    endif()
    list(APPEND options -${_zv_LEVEL})
  endif()
  # mkinstaller writes beside OUTPUT and renames: the directory must be there.
  get_filename_component(outdir "${output}" DIRECTORY)
  file(MAKE_DIRECTORY "${outdir}")
  add_custom_target(${name} ALL
    COMMAND ZorvaneInstaller::mkinstaller ${options}
            --stub "${ZorvaneInstaller_STUB}" --kvap "${ZorvaneInstaller_KVAP}"
            --stamp "${CMAKE_CURRENT_BINARY_DIR}/${name}.stamp" "${tree}" "${output}"
    BYPRODUCTS "${output}"
    COMMENT "Packing ${tree} into ${output} (when it changed)"
    VERBATIM)
  if(_zv_DEPENDS)
    add_dependencies(${name} ${_zv_DEPENDS})
  endif()
endfunction()
