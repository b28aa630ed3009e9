# Finds the client's libraries. A system that ships them (a newer distribution)
# is used as it is; otherwise the prefix built by tools/setup.sh provides SDL3
# and SDL3_image as CMake packages and the ImGui and cpp-httplib sources.
find_package(Threads REQUIRED)
find_package(OpenGL REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(SDL3 REQUIRED CONFIG)
find_package(SDL3_image REQUIRED CONFIG)
find_package(Freetype REQUIRED)
find_package(Fontconfig REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LWS REQUIRED IMPORTED_TARGET libwebsockets)
# Shaping and bidi (libraqm over HarfBuzz and FriBidi), grapheme clusters and
# line breaks (ICU).
pkg_check_modules(SHAPING REQUIRED IMPORTED_TARGET raqm harfbuzz fribidi icu-uc)
# The desktop's colour-scheme preference over the session bus.
pkg_check_modules(DBUS REQUIRED IMPORTED_TARGET dbus-1)
add_library(orbalune::shaping INTERFACE IMPORTED)
target_link_libraries(orbalune::shaping INTERFACE PkgConfig::SHAPING)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
# The desktop's secret store, where the session is kept between runs.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)

add_library(orbalune::sdl3 INTERFACE IMPORTED)
target_link_libraries(orbalune::sdl3 INTERFACE SDL3::SDL3)
add_library(orbalune::sdl3_image INTERFACE IMPORTED)
target_link_libraries(orbalune::sdl3_image INTERFACE SDL3_image::SDL3_image)
add_library(orbalune::websockets INTERFACE IMPORTED)
target_link_libraries(orbalune::websockets INTERFACE PkgConfig::LWS)
add_library(orbalune::secret INTERFACE IMPORTED)
target_link_libraries(orbalune::secret INTERFACE PkgConfig::LIBSECRET)

# cpp-httplib: header only, TLS through OpenSSL, no compression (requests ask
# for no content coding).
# The library's settings, in one list: every file that includes the header
# and the one that compiles the implementation (where listen() and the
# socket writes are) see the same values. Plain-socket writes go out with
# MSG_NOSIGNAL; TLS writes cannot, which is why the program also ignores
# SIGPIPE. The listen backlog is the library's 5 otherwise: a burst of new
# connections to a server (the demo service, the tests' servers) would
# overflow it and wait a second or more for each SYN to be sent again.
set(ORBALUNE_HTTPLIB_SETTINGS CPPHTTPLIB_OPENSSL_SUPPORT CPPHTTPLIB_SEND_FLAGS=MSG_NOSIGNAL
  CPPHTTPLIB_LISTEN_BACKLOG=1024)
find_package(httplib CONFIG QUIET)
add_library(orbalune::httplib INTERFACE IMPORTED)
if(httplib_FOUND)
  target_link_libraries(orbalune::httplib INTERFACE httplib::httplib)
else()
  find_path(HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
  include(${CMAKE_CURRENT_LIST_DIR}/HttplibSplit.cmake)
  orbalune_split_httplib(${HTTPLIB_INCLUDE_DIR}/httplib.h ${CMAKE_BINARY_DIR}/generated/httplib split_dir)
  if(split_dir)
    # The declarations are what every user compiles; the implementation is
    # compiled once, here. Every target searches the folder first, before
    # the dependency prefix's include folder that holds the whole header.
    include_directories(BEFORE ${split_dir})
    add_library(orbalune_httplib STATIC ${split_dir}/httplib.cc)
    # The library's own code, quiet as it was when it came in as a system header.
    target_compile_options(orbalune_httplib PRIVATE -w)
    target_compile_definitions(orbalune_httplib PUBLIC ${ORBALUNE_HTTPLIB_SETTINGS})
    target_link_libraries(orbalune_httplib PUBLIC OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
    target_link_libraries(orbalune::httplib INTERFACE orbalune_httplib)
  else()
    target_include_directories(orbalune::httplib SYSTEM INTERFACE ${HTTPLIB_INCLUDE_DIR})
  endif()
endif()
target_compile_definitions(orbalune::httplib INTERFACE ${ORBALUNE_HTTPLIB_SETTINGS})
target_link_libraries(orbalune::httplib INTERFACE OpenSSL::SSL OpenSSL::Crypto)

# Dear ImGui with the SDL3 platform and OpenGL 3 renderer backends.
# orbalune::imgui_headers is what the client library compiles against; the
# executables link one build of the library itself: orbalune::imgui for the
# program, or a test build made from the same sources (tests/CMakeLists.txt).
find_package(imgui CONFIG QUIET)
add_library(orbalune::imgui_headers INTERFACE IMPORTED)
add_library(orbalune::imgui INTERFACE IMPORTED)
if(imgui_FOUND AND TARGET imgui::imgui)
  target_link_libraries(orbalune::imgui_headers INTERFACE imgui::imgui)
  target_link_libraries(orbalune::imgui INTERFACE imgui::imgui)
else()
  find_path(IMGUI_DIR imgui.cpp PATH_SUFFIXES imgui REQUIRED)
  set(ORBALUNE_IMGUI_SOURCES
    ${IMGUI_DIR}/imgui.cpp ${IMGUI_DIR}/imgui_draw.cpp ${IMGUI_DIR}/imgui_tables.cpp
    ${IMGUI_DIR}/imgui_widgets.cpp ${IMGUI_DIR}/imgui_demo.cpp
    ${IMGUI_DIR}/backends/imgui_impl_sdl3.cpp ${IMGUI_DIR}/backends/imgui_impl_opengl3.cpp)
  target_include_directories(orbalune::imgui_headers SYSTEM INTERFACE ${IMGUI_DIR} ${IMGUI_DIR}/backends)
  target_link_libraries(orbalune::imgui_headers INTERFACE SDL3::SDL3 OpenGL::GL)
  # Glyphs are rasterised by FreeType (hinting, colour emoji) instead of
  # stb_truetype, and characters beyond the first 65536 (emoji) have codes;
  # every user of the headers sees the same settings.
  list(APPEND ORBALUNE_IMGUI_SOURCES ${IMGUI_DIR}/misc/freetype/imgui_freetype.cpp)
  target_include_directories(orbalune::imgui_headers SYSTEM INTERFACE ${IMGUI_DIR}/misc/freetype)
  target_compile_definitions(orbalune::imgui_headers INTERFACE IMGUI_ENABLE_FREETYPE IMGUI_USE_WCHAR32)
  # The program never shows ImGui's demo windows; their code (a large file)
  # compiles to empty functions.
  target_compile_definitions(orbalune::imgui_headers INTERFACE IMGUI_DISABLE_DEMO_WINDOWS)
  target_link_libraries(orbalune::imgui_headers INTERFACE Freetype::Freetype)
  # Only imgui.cpp and imgui_widgets.cpp call the test engine's hooks; the
  # rest is compiled once for the program's build and the test build.
  set(ORBALUNE_IMGUI_HOOKED_SOURCES ${IMGUI_DIR}/imgui.cpp ${IMGUI_DIR}/imgui_widgets.cpp)
  set(common_sources ${ORBALUNE_IMGUI_SOURCES})
  list(REMOVE_ITEM common_sources ${ORBALUNE_IMGUI_HOOKED_SOURCES})
  add_library(orbalune_imgui_common OBJECT ${common_sources})
  target_link_libraries(orbalune_imgui_common PUBLIC orbalune::imgui_headers)
  add_library(orbalune_imgui STATIC ${ORBALUNE_IMGUI_HOOKED_SOURCES} $<TARGET_OBJECTS:orbalune_imgui_common>)
  target_link_libraries(orbalune_imgui PUBLIC orbalune::imgui_headers)
  target_link_libraries(orbalune::imgui INTERFACE orbalune_imgui)
endif()
