# Most of a file's compile time goes to the headers it shares with its
# neighbours (the standard library, JSON, gtest, ImGui) and to the templates
# it instantiates from them. orbalune_units(target size) compiles the
# target's C++ files `size` at a time, each group as one translation unit
# that includes its files, so a folder pays for those once per group (a
# test executable's 13 files: 62 s as one unit, 89 s as two).
#
# The units include their files by paths relative to the unit's own folder,
# not by absolute ones as CMake's own unity build does: a clone elsewhere
# then compiles the same text, and ccache finds the units it compiled for
# another clone. Files with compile options of their own stay apart, as do
# generated sources and objects of other targets. ORBALUNE_UNITY=OFF
# compiles each file alone (for a change to one file, a shorter rebuild).
option(ORBALUNE_UNITY "Compile each target's files a few at a time in one unit" ON)

function(orbalune_units target size)
  if(NOT ORBALUNE_UNITY)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(unit_dir ${binary_dir}/units)
  set(kept)
  set(grouped)
  foreach(source ${sources})
    if(source MATCHES "^\\$<" OR NOT source MATCHES "\\.(cpp|cc)$")
      list(APPEND kept ${source})
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE file)
    get_source_file_property(options ${file} DIRECTORY ${source_dir} COMPILE_OPTIONS)
    get_source_file_property(generated ${file} DIRECTORY ${source_dir} GENERATED)
    if(options OR generated)
      list(APPEND kept ${source})
    else()
      list(APPEND grouped ${file})
    endif()
  endforeach()
  list(LENGTH grouped count)
  if(count LESS 2)
    return()
  endif()

  file(MAKE_DIRECTORY ${unit_dir})
  set(units)
  set(batch)
  set(index 0)
  foreach(file ${grouped})
    cmake_path(RELATIVE_PATH file BASE_DIRECTORY ${unit_dir} OUTPUT_VARIABLE relative)
    string(APPEND batch "#include \"${relative}\"\n")
    math(EXPR index "${index} + 1")
    math(EXPR filled "${index} % ${size}")
    if(filled EQUAL 0 OR index EQUAL count)
      math(EXPR number "(${index} - 1) / ${size}")
      set(unit ${unit_dir}/${target}_${number}.cpp)
      # Written only when changed, so a new configure does not rebuild it.
      file(WRITE ${unit}.new "// Generated: compiles these files as one unit.\n${batch}")
      file(COPY_FILE ${unit}.new ${unit} ONLY_IF_DIFFERENT)
      file(REMOVE ${unit}.new)
      list(APPEND units ${unit})
      set(batch)
    endif()
  endforeach()
  # Units left from an earlier grouping would only confuse a reader.
  file(GLOB stale ${unit_dir}/${target}_[0-9]*.cpp)
  foreach(unit ${stale})
    if(NOT unit IN_LIST units)
      file(REMOVE ${unit})
    endif()
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${units})
  # GCC takes a file included into a unit for a header, and warns of types
  # in its anonymous namespace that a class outside it uses; each file is
  # still the unit's own.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()
