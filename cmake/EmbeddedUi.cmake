# The web front end inside the desktop executable: npm builds ui/ into
# dist-ui/ of the build folder (CORVANDEL_UI_DIST), then embed_assets turns
# every file of it into a Brotli stream in a generated constant table, linked
# into corvandel_desktop. Included from src/CMakeLists.txt after that target.
#
# The npm steps rerun only when their inputs change: `npm ci` when the
# package files do, the build when a source of the front end does. The
# packages are the one thing every build folder shares: they stay in
# ui/node_modules, where `npm run dev` and the front end's tests find them
# too. `npm ci` holds the lock on the ui/ folder alone, since it empties
# node_modules; builds of several folders share it while they read them.
find_program(NPM_PROGRAM npm REQUIRED)
find_program(FLOCK_PROGRAM flock REQUIRED)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)

set(UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(UI_INSTALLED ${UI_DIR}/node_modules/.package-lock.json)
set(UI_TABLE ${CMAKE_CURRENT_BINARY_DIR}/embedded_ui.cpp)

add_custom_command(
  OUTPUT ${UI_INSTALLED}
  COMMAND ${FLOCK_PROGRAM} ${UI_DIR} ${NPM_PROGRAM} ci --no-audit --no-fund --loglevel=error
  COMMAND ${CMAKE_COMMAND} -E touch ${UI_INSTALLED}
  DEPENDS ${UI_DIR}/package.json ${UI_DIR}/package-lock.json
  WORKING_DIRECTORY ${UI_DIR}
  COMMENT "Installing the front end's packages (npm ci)"
  VERBATIM)

add_executable(embed_assets
  ${CMAKE_SOURCE_DIR}/tools/embed_assets.cpp
  ${CMAKE_SOURCE_DIR}/core/base/artifacts/artifacts.cpp
  ${CMAKE_SOURCE_DIR}/core/base/util/text.cpp)
target_include_directories(embed_assets PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(embed_assets PRIVATE ${CORVANDEL_WARNINGS})
target_link_libraries(embed_assets PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)

# The build settings the front end is built with; the file changes only
# when they do, and then the front end is built again.
set(UI_BUILD_SETTINGS ${CMAKE_CURRENT_BINARY_DIR}/ui_build_settings.txt)
file(CONFIGURE OUTPUT ${UI_BUILD_SETTINGS} CONTENT
  "CORVANDEL_RELAY_ORIGIN=${CORVANDEL_RELAY_ORIGIN_CLEAN}\nCORVANDEL_PHONE_WEB_URL=${CORVANDEL_PHONE_WEB_URL}\n")

file(GLOB_RECURSE UI_SOURCES CONFIGURE_DEPENDS ${UI_DIR}/src/*)
list(FILTER UI_SOURCES EXCLUDE REGEX "\\.test\\.ts$")
add_custom_command(
  OUTPUT ${UI_TABLE}
  COMMAND ${CMAKE_COMMAND} -E env CORVANDEL_RELAY_ORIGIN=${CORVANDEL_RELAY_ORIGIN_CLEAN}
          CORVANDEL_PHONE_WEB_URL=${CORVANDEL_PHONE_WEB_URL}
          ${FLOCK_PROGRAM} --shared ${UI_DIR} ${NPM_PROGRAM} run build --silent -- --logLevel warn
          --outDir ${CORVANDEL_UI_DIST}
  COMMAND $<TARGET_FILE:embed_assets> ${CORVANDEL_UI_DIST} ${UI_TABLE}
  DEPENDS ${UI_SOURCES} ${UI_DIR}/index.html ${UI_DIR}/vite.config.ts ${UI_DIR}/tsconfig.json
          ${UI_INSTALLED} ${UI_BUILD_SETTINGS} embed_assets
  WORKING_DIRECTORY ${UI_DIR}
  COMMENT "Building the front end into ${CORVANDEL_UI_DIST} and embedding it"
  VERBATIM)

# The table is a library of its own: a custom command of corvandel_desktop
# would wait for corvandel_cli to be built, and every object of
# corvandel_desktop would wait for the npm steps after that. This library
# depends on nothing, so the npm steps run beside the core's compilation.
add_library(corvandel_ui_assets STATIC ${UI_TABLE})
target_include_directories(corvandel_ui_assets PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(corvandel_ui_assets PRIVATE ${CORVANDEL_WARNINGS})
target_link_libraries(corvandel_desktop PRIVATE corvandel_ui_assets PkgConfig::BROTLI)
