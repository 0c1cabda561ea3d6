# The release's version (VELTO_VERSION, read from VERSION before project()): every other place that
# names it is checked here, and the program's code gets it from the generated common/version.hpp.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/VERSION ${PROJECT_SOURCE_DIR}/config/velto.json
  ${PROJECT_SOURCE_DIR}/frontend/package.json ${PROJECT_SOURCE_DIR}/frontend/package-lock.json)

# velto_check_version(FILE MEMBER...): the JSON text at that member of the file must be VELTO_VERSION.
function(velto_check_version file)
  file(READ ${PROJECT_SOURCE_DIR}/${file} json)
  string(JSON named ERROR_VARIABLE missing GET "${json}" ${ARGN})
  if(missing OR NOT named STREQUAL VELTO_VERSION)
    string(JOIN "." member ${ARGN})
    message(FATAL_ERROR "${file} names version \"${named}\" at \"${member}\", but VERSION holds \"${VELTO_VERSION}\": "
                        "set the release's version in VERSION and the same text there")
  endif()
endfunction()
velto_check_version(config/velto.json version)
velto_check_version(frontend/package.json version)
velto_check_version(frontend/package-lock.json version)
# The lock file names the package's version a second time, under the package at "" (the folder itself).
file(READ ${PROJECT_SOURCE_DIR}/frontend/package-lock.json lock)
string(JSON lock_root ERROR_VARIABLE missing GET "${lock}" packages)
string(JSON lock_root ERROR_VARIABLE missing GET "${lock_root}" "")
string(JSON named ERROR_VARIABLE missing GET "${lock_root}" version)
if(missing OR NOT named STREQUAL VELTO_VERSION)
  message(FATAL_ERROR "frontend/package-lock.json names version \"${named}\" for its own package, but VERSION holds "
                      "\"${VELTO_VERSION}\": set the release's version in VERSION and the same text there")
endif()

set(VELTO_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
configure_file(${PROJECT_SOURCE_DIR}/src/common/version.hpp.in ${VELTO_GENERATED_DIR}/common/version.hpp @ONLY)
