# The Windows Installer version of a project version. Windows Installer compares the first three fields
# of a version, the third at most 65,535: the project's third and fourth fields go into its third, as
# 1000 * third + fourth, so that every higher project version is a higher package (0.0.0.1 is 0.0.1,
# 1.2.3.4 is 1.2.3004). Included by the build, or run as cmake -DVERSION=1.2.3.4 -P msi-version.cmake,
# which prints it.
function(tev_msi_version version out)
  if(NOT version MATCHES "^[0-9]+(\\.[0-9]+)*$")
    message(FATAL_ERROR "the version ${version} has no Windows Installer version")
  endif()
  string(REPLACE "." ";" fields "${version}.0.0.0")
  list(GET fields 0 major)
  list(GET fields 1 minor)
  list(GET fields 2 patch)
  list(GET fields 3 tweak)
  math(EXPR build "1000 * ${patch} + ${tweak}")
  if(major GREATER 255 OR minor GREATER 255 OR tweak GREATER 999
     OR build GREATER 65535)
    message(FATAL_ERROR "the version ${version} has no Windows Installer version")
  endif()
  set(${out} ${major}.${minor}.${build} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  tev_msi_version("${VERSION}" msi_version)
  message("${msi_version}")
endif()
