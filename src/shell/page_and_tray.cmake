# The embedded page, the application configuration and the tray, included by CMakeLists.txt here.
#   velto-embed        the build-time tool that turns files into generated C++ (build tree only)
#   velto_shell_page   serve_app_request over a file table, and the ApplicationContext built from
#                      config/ (compiled in)
#   velto_page_files   the table of the built front end (frontend/ built by vite into the build tree)
#   velto_shell_tray   the tray icon on libayatana-appindicator3
pkg_check_modules(VELTO_EMBED_BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(VELTO_EMBED_SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(VELTO_TRAY REQUIRED IMPORTED_TARGET gtk+-3.0 ayatana-appindicator3-0.1)

add_executable(velto-embed embed_tool.cpp)
target_link_libraries(velto-embed PRIVATE PkgConfig::VELTO_EMBED_BROTLI PkgConfig::VELTO_EMBED_SODIUM)
velto_warnings(velto-embed)

# velto_embed_bytes(OUT FUNCTION FILE): the file's bytes as velto::shell::FUNCTION().
function(velto_embed_bytes out function file)
  add_custom_command(OUTPUT ${out}
    COMMAND velto-embed bytes ${out} ${function} ${file}
    DEPENDS velto-embed ${file}
    COMMENT "Embedding ${file}" VERBATIM)
endfunction()

# velto_embed_table(OUT FUNCTION DIR DEPENDS ...): every file below DIR as velto::shell::FUNCTION().
function(velto_embed_table out function dir)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  add_custom_command(OUTPUT ${out}
    COMMAND velto-embed table ${out} ${function} ${dir}
    DEPENDS velto-embed ${ARG_DEPENDS}
    COMMENT "Embedding the files of ${dir}" VERBATIM)
endfunction()

set(VELTO_CONFIG_DIR ${PROJECT_SOURCE_DIR}/config)
velto_embed_bytes(${CMAKE_CURRENT_BINARY_DIR}/config_json.cpp config_json ${VELTO_CONFIG_DIR}/velto.json)
velto_embed_bytes(${CMAKE_CURRENT_BINARY_DIR}/default_icon_png.cpp default_icon_png ${VELTO_CONFIG_DIR}/icons/32x32.png)
velto_module(shell_page
  SOURCES embedded_files.cpp app_context.cpp
          ${CMAKE_CURRENT_BINARY_DIR}/config_json.cpp ${CMAKE_CURRENT_BINARY_DIR}/default_icon_png.cpp
  DEPS velto_common velto_platform velto_updater PkgConfig::VELTO_EMBED_BROTLI nlohmann_json::nlohmann_json Threads::Threads)

# The front end, built whenever its sources change; scripts/install-deps (make deps) installs its packages.
set(VELTO_FRONTEND_DIR ${PROJECT_SOURCE_DIR}/frontend)
set(VELTO_PAGE_DIR ${CMAKE_CURRENT_BINARY_DIR}/page)
file(GLOB_RECURSE VELTO_PAGE_SOURCES CONFIGURE_DEPENDS ${VELTO_FRONTEND_DIR}/src/* ${VELTO_FRONTEND_DIR}/public/*)
add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/page.stamp
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/build_page.sh ${VELTO_PAGE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/page.stamp
  WORKING_DIRECTORY ${VELTO_FRONTEND_DIR}
  DEPENDS ${VELTO_PAGE_SOURCES} ${VELTO_FRONTEND_DIR}/index.html ${VELTO_FRONTEND_DIR}/vite.config.ts
          ${VELTO_FRONTEND_DIR}/package-lock.json ${VELTO_FRONTEND_DIR}/tsconfig.json
          ${CMAKE_CURRENT_SOURCE_DIR}/build_page.sh
  COMMENT "Building the front end" VERBATIM)
velto_embed_table(${CMAKE_CURRENT_BINARY_DIR}/page_files.cpp page_files ${VELTO_PAGE_DIR}
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/page.stamp)
add_library(velto_page_files STATIC ${CMAKE_CURRENT_BINARY_DIR}/page_files.cpp)
target_link_libraries(velto_page_files PUBLIC velto_shell_page)

velto_module(shell_tray
  SOURCES appindicator_tray.cpp
  DEPS velto_common velto_platform velto_shell nlohmann_json::nlohmann_json PkgConfig::VELTO_TRAY)
