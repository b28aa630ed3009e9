# Install rules of the client.
#
# cmake --install puts the program, its manual page, desktop entry, icons,
# AppStream metainfo, a README and the license under the prefix. SDL3 and
# SDL3_image, which Debian 12 lacks, are installed beside it in a private
# library folder when they come from the prefix tools/setup.sh built; the
# program finds them through its RUNPATH. Everything here is the component
# "client" (the package orbalune); the demo service is the component "demo"
# (cmake/Package.cmake).
set(CMAKE_INSTALL_DOCDIR share/doc/orbalune CACHE PATH "Documentation folder")
include(GNUInstallDirs)
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME client)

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
install(FILES ${PROJECT_SOURCE_DIR}/data/README.package DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME README)

# orbalune(1), made from the program's own --help by help2man, so the manual
# and --help say the same. The date is the release's, not the build's.
set(ORBALUNE_RELEASE_EPOCH 1797724800)  # 2026-12-20, the release in the metainfo
find_program(ORBALUNE_HELP2MAN help2man)
if(ORBALUNE_HELP2MAN)
  set(man_page ${CMAKE_BINARY_DIR}/man/orbalune.1)
  add_custom_command(OUTPUT ${man_page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${ORBALUNE_RELEASE_EPOCH} ASAN_OPTIONS=detect_leaks=0
            ${ORBALUNE_HELP2MAN} --no-info --no-discard-stderr
            "--name=desktop client for a catalogue of games and game assets"
            --version-string=${PROJECT_VERSION} --output=${man_page} $<TARGET_FILE:orbalune>
    COMMAND gzip -9nf ${man_page}
    DEPENDS orbalune
    COMMENT "Writing the manual page from --help")
  add_custom_target(orbalune-man ALL DEPENDS ${man_page}.gz)
  install(FILES ${man_page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(WARNING "help2man is not installed (tools/setup.sh installs it): no manual page")
endif()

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
