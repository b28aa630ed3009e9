# The Debian packages, from one build: orbalune (the client, component
# "client") and orbalune-demo (the demo service, component "demo"), which
# the client only suggests. An installed client trusts the system's
# certificate store alone; data/README.package says how to point it at the
# demo service's own CA.
if(TARGET orbalune-demo)
  install(TARGETS orbalune-demo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT demo)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/demo/README.md DESTINATION share/doc/orbalune-demo COMPONENT demo)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION share/doc/orbalune-demo RENAME copyright
          COMPONENT demo)
  # orbalune-demo(1), from the service's --help as orbalune(1) is from the client's.
  if(ORBALUNE_HELP2MAN)
    set(demo_man_page ${CMAKE_BINARY_DIR}/man/orbalune-demo.1)
    add_custom_command(OUTPUT ${demo_man_page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${ORBALUNE_RELEASE_EPOCH} ASAN_OPTIONS=detect_leaks=0
              ${ORBALUNE_HELP2MAN} --no-info --no-discard-stderr
              "--name=local demo service for the Orbalune client"
              --version-string=${PROJECT_VERSION} --output=${demo_man_page} $<TARGET_FILE:orbalune-demo>
      COMMAND gzip -9nf ${demo_man_page}
      DEPENDS orbalune-demo
      COMMENT "Writing the demo service's manual page from --help")
    add_custom_target(orbalune-demo-man ALL DEPENDS ${demo_man_page}.gz)
    install(FILES ${demo_man_page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT demo)
  endif()
  set(CPACK_COMPONENTS_ALL client demo)
else()
  set(CPACK_COMPONENTS_ALL client)
endif()

set(CPACK_PACKAGE_NAME orbalune)
set(CPACK_PACKAGE_VENDOR "The Orbalune developers")
set(CPACK_PACKAGE_CONTACT "The Orbalune developers <dev@orbalune.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop client for a catalogue of games and game assets")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${ORBALUNE_DEPS_PREFIX}/lib)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME orbalune)
set(CPACK_DEBIAN_CLIENT_PACKAGE_SECTION games)
set(CPACK_COMPONENT_CLIENT_DESCRIPTION
  "Desktop client for a catalogue of games and game assets\n Browse the catalogue as a grid of cards, open a game's page with its\n description, images, builds and changelog, download build files and sign\n in with an account.")
# SDL opens the display and GL libraries at run time, and the client runs
# xdg-open for web pages and folders: the shared library scan sees none of
# them.
set(CPACK_DEBIAN_CLIENT_PACKAGE_DEPENDS
  "ca-certificates, xdg-utils, libx11-6, libxext6, libxrandr2, libxcursor1, libxfixes3, libxi6, libxss1, libxkbcommon0, libegl1, libgl1, libgl1-mesa-dri, libwayland-client0, libwayland-cursor0, libwayland-egl1")
# Fonts for the scripts the catalogue shows (without them CJK and emoji are
# boxes, and with no font at all even Cyrillic is), and libdecor with its
# plugin: on a Wayland desktop without server-side decorations (GNOME) the
# window has no title bar to move, resize or close it by without the plugin.
set(CPACK_DEBIAN_CLIENT_PACKAGE_RECOMMENDS
  "fonts-noto-core, fonts-noto-color-emoji, fonts-noto-cjk | fonts-wqy-microhei, libdecor-0-0, libdecor-0-plugin-1-cairo")
set(CPACK_DEBIAN_CLIENT_PACKAGE_SUGGESTS "orbalune-demo")

set(CPACK_DEBIAN_DEMO_PACKAGE_NAME orbalune-demo)
set(CPACK_DEBIAN_DEMO_PACKAGE_SECTION misc)
set(CPACK_COMPONENT_DEMO_DESCRIPTION
  "Local demo service for the Orbalune client\n A stand-in for the catalogue and account service on loopback: the REST\n API, the sign-in channel and the web portal's pages over HTTPS, with a\n certificate authority of its own and seeded demo accounts. For trying the\n client and for its tests.")
include(CPack)
