# The heavy headers nearly every file includes: the standard library, JSON
# and ImGui. cpp-httplib is not in it: its declarations are light once its
# implementation is compiled apart (cmake/HttplibSplit.cmake), and the macros
# it depends on are not set for every library. Compiled once per
# configuration (orbalune_pch) and reused by every target that calls
# orbalune_use_pch(); ORBALUNE_PCH=OFF compiles each file whole. On by
# default in unoptimised builds, where reading the headers is most of the
# time; in optimised ones code generation is, and GCC 12 then reports false
# -Warray-bounds findings in std::string code compiled against the header.
# GCC only: CMake hands clang the header by an absolute path that ccache
# cannot make relative, so every clone would compile everything afresh (and
# clang, without it, takes about as long as GCC with it).
if(CMAKE_BUILD_TYPE STREQUAL "Debug" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(pch_default ON)
else()
  set(pch_default OFF)
endif()
option(ORBALUNE_PCH "Share one precompiled header per configuration" ${pch_default})
if(ORBALUNE_PCH)
  file(WRITE ${CMAKE_BINARY_DIR}/generated/orbalune_pch.cpp.new "// Compiles the shared precompiled header.\n")
  file(COPY_FILE ${CMAKE_BINARY_DIR}/generated/orbalune_pch.cpp.new
    ${CMAKE_BINARY_DIR}/generated/orbalune_pch.cpp ONLY_IF_DIFFERENT)
  add_library(orbalune_pch STATIC ${CMAKE_BINARY_DIR}/generated/orbalune_pch.cpp)
  target_link_libraries(orbalune_pch PRIVATE nlohmann_json::nlohmann_json orbalune::imgui_headers orbalune_warnings)
  target_precompile_headers(orbalune_pch PRIVATE
    <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring>
    <deque> <filesystem> <functional> <map> <memory> <mutex> <optional> <set>
    <string> <string_view> <thread> <unordered_map> <utility> <vector>
    <nlohmann/json.hpp> <imgui.h>)
endif()

function(orbalune_use_pch target)
  if(NOT TARGET orbalune_pch)
    return()
  endif()
  target_precompile_headers(${target} REUSE_FROM orbalune_pch)
  # The reusing target needs the header's include folders too.
  target_link_libraries(${target} PRIVATE nlohmann_json::nlohmann_json orbalune::imgui_headers)
  # A file compiled with options of its own (another optimisation level)
  # cannot use a header compiled without them.
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  foreach(source ${sources})
    get_source_file_property(options ${source} DIRECTORY ${source_dir} COMPILE_OPTIONS)
    if(options)
      set_source_files_properties(${source} DIRECTORY ${source_dir} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()
