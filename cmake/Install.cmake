# Install rules and the Debian package.
#
# cmake --install puts the program, its desktop entry, icons, AppStream
# metainfo and the license under the prefix. SDL3 and SDL3_image, which
# Debian 12 lacks, are installed beside it in a private library folder when
# they come from the prefix tools/setup.sh built; the program finds them
# through its RUNPATH.
set(CMAKE_INSTALL_DOCDIR share/doc/orbalune CACHE PATH "Documentation folder")
include(GNUInstallDirs)

set(ORBALUNE_APP_ID org.orbalune.Orbalune)
set(ORBALUNE_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/orbalune)

install(TARGETS orbalune RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/data/${ORBALUNE_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/data/${ORBALUNE_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${PROJECT_SOURCE_DIR}/data/icons/${ORBALUNE_APP_ID}.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)

# The fixed-size icons, rendered from the SVG at build time by a tool of ours.
set(ORBALUNE_ICON_SIZES 16 24 32 48 64 128 256 512)
add_executable(orbalune-render-icon ${PROJECT_SOURCE_DIR}/tools/icon/RenderIcon.cpp)
target_link_libraries(orbalune-render-icon PRIVATE orbalune::sdl3 orbalune::sdl3_image orbalune_warnings)
set(icon_outputs)
foreach(size ${ORBALUNE_ICON_SIZES})
  list(APPEND icon_outputs ${CMAKE_BINARY_DIR}/icons/${size}x${size}/apps/${ORBALUNE_APP_ID}.png)
endforeach()
add_custom_command(OUTPUT ${icon_outputs}
  COMMAND orbalune-render-icon ${PROJECT_SOURCE_DIR}/data/icons/${ORBALUNE_APP_ID}.svg
          ${CMAKE_BINARY_DIR}/icons ${ORBALUNE_ICON_SIZES}
  DEPENDS orbalune-render-icon ${PROJECT_SOURCE_DIR}/data/icons/${ORBALUNE_APP_ID}.svg
  COMMENT "Rendering the application icon")
add_custom_target(orbalune-icons ALL DEPENDS ${icon_outputs})
install(DIRECTORY ${CMAKE_BINARY_DIR}/icons/ DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor)

# SDL3 and SDL3_image from the set-up prefix travel with the program.
set(ORBALUNE_BUNDLED_LIBS)
if(ORBALUNE_DEPS_PREFIX)
  foreach(lib SDL3::SDL3-shared SDL3_image::SDL3_image-shared)
    if(TARGET ${lib})
      get_target_property(location ${lib} LOCATION)
      if(location AND location MATCHES "^${ORBALUNE_DEPS_PREFIX}")
        list(APPEND ORBALUNE_BUNDLED_LIBS ${lib})
      endif()
    endif()
  endforeach()
endif()
if(ORBALUNE_BUNDLED_LIBS)
  install(IMPORTED_RUNTIME_ARTIFACTS ${ORBALUNE_BUNDLED_LIBS} LIBRARY DESTINATION ${ORBALUNE_PRIVATE_LIBDIR})
  set_target_properties(orbalune PROPERTIES INSTALL_RPATH "$ORIGIN/../${ORBALUNE_PRIVATE_LIBDIR}")
endif()

# cpack -G DEB
set(CPACK_PACKAGE_NAME orbalune)
set(CPACK_PACKAGE_VENDOR "The Orbalune developers")
set(CPACK_PACKAGE_CONTACT "The Orbalune developers <dev@orbalune.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop client for a catalogue of games and game assets")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${ORBALUNE_DEPS_PREFIX}/lib)
# SDL opens the display and GL libraries at run time, which the shared
# library scan cannot see.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "ca-certificates, libx11-6, libxext6, libxrandr2, libxcursor1, libxfixes3, libxi6, libxss1, libxkbcommon0, libegl1, libgl1, libgl1-mesa-dri")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_STRIP_FILES ON)
include(CPack)
