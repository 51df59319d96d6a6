# Linux preparation before the window exists. No GTK, so it is built and tested everywhere,
# sanitizer builds included.
vesk_library(NAME linux_startup SOURCES src/linux_startup.cpp DEPS vesk_private_files)
vesk_test(NAME linux_startup_test SOURCES tests/linux_startup_test.cpp DEPS vesk_linux_startup
          LABELS sanitize)

# The GTK-free half of the shell: asset serving, the bridge's call lists and script, the opener's
# allow-list and the autostart entry.
vesk_library(NAME shell_core
  SOURCES src/shell/assets.cpp src/shell/bridge.cpp src/shell/autostart.cpp
  DEPS PkgConfig::BROTLI)

# Build-time generator of asset tables (Brotli-compressed files of a folder as a C++ source).
add_executable(vesk-asset-gen src/shell/asset_gen.cpp)
target_link_libraries(vesk-asset-gen PRIVATE PkgConfig::BROTLI)

# vesk_asset_table(<library> <function> <folder> [<targets the folder is built by>...])
# A static library defining `std::span<const shell::AssetEntry> shell::<function>()`. The table is
# regenerated on every build; its source is rewritten only when the folder's content changed.
function(vesk_asset_table name function folder)
  set(out ${CMAKE_BINARY_DIR}/generated/${name}.cpp)
  add_custom_target(${name}_gen
    COMMAND vesk-asset-gen ${folder} ${out} ${function}
    BYPRODUCTS ${out}
    COMMENT "Asset table ${name} from ${folder}"
    VERBATIM)
  if(ARGN)
    add_dependencies(${name}_gen ${ARGN})
  endif()
  add_library(${name} STATIC ${out})
  add_dependencies(${name} ${name}_gen)
  target_link_libraries(${name} PUBLIC vesk_shell_core)
endfunction()

if(VESK_BUILD_TESTS)
  vesk_asset_table(vesk_test_asset_table test_assets ${CMAKE_SOURCE_DIR}/tests/shell/asset_fixture)
  vesk_test(NAME shell_core_test SOURCES tests/shell/assets_test.cpp tests/shell/shell_core_test.cpp
            DEPS vesk_test_asset_table vesk_shell_core LABELS sanitize)
endif()

# The desktop webview shell itself (GTK 3 + WebKitGTK 4.1, GDBus single-instance guard).
if(VESK_BUILD_SHELL)
  vesk_library(NAME shell
    SOURCES src/shell/desktop.cpp src/shell/single_instance.cpp
    DEPS vesk_shell_core vesk_node_core PkgConfig::GTK PkgConfig::WEBKIT)
endif()

# The program's page: the built frontend when this tree builds one, else the stand-in document.
if(VESK_BUILD_SHELL)
  if(TARGET vesk_frontend)
    vesk_asset_table(vesk_program_assets embedded_assets ${VESK_FRONTEND_DIST} vesk_frontend)
  else()
    vesk_asset_table(vesk_program_assets embedded_assets ${CMAKE_SOURCE_DIR}/src/shell/standin)
  endif()
  # The window's icon list: the PNG sizes of the application icon (made by icons/make.sh).
  set(window_icon_dir ${CMAKE_BINARY_DIR}/window-icons)
  file(MAKE_DIRECTORY ${window_icon_dir})
  foreach(icon 32x32.png 128x128.png 128x128@2x.png)
    configure_file(${CMAKE_SOURCE_DIR}/icons/${icon} ${window_icon_dir}/${icon} COPYONLY)
  endforeach()
  vesk_asset_table(vesk_window_icons window_icons ${window_icon_dir})
  target_link_libraries(vesk_shell PUBLIC vesk_window_icons)
  # A page that drives every bridge call, for the end-to-end tests of the window.
  vesk_asset_table(vesk_e2e_assets embedded_assets ${CMAKE_SOURCE_DIR}/tests/shell/e2e_page)
endif()
