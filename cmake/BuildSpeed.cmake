# Build speed: a compiler cache when one is installed and a fast linker when
# the toolchain takes one. Included before any target is made.

# --- ccache ------------------------------------------------------------------
# Paths under the source folder are hashed relative to it (the build folders
# live there too), so fresh clones and other worktrees share the cache's hits.
option(ORBALUNE_USE_CCACHE "Compile through ccache when it is installed" ON)
find_program(ORBALUNE_CCACHE ccache)
if(ORBALUNE_USE_CCACHE AND ORBALUNE_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(launcher env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
    CCACHE_SLOPPINESS=time_macros,include_file_mtime,include_file_ctime ${ORBALUNE_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
  # Debug information names the source folder; mapped to ".", it is the same
  # in every clone, and ccache then leaves the build folder out of the hash.
  add_compile_options(-fdebug-prefix-map=${CMAKE_SOURCE_DIR}=.)
endif()

# --- Linker --------------------------------------------------------------------
# mold, then lld; both link the sanitizer runtimes. ORBALUNE_LINKER=default
# keeps the toolchain's own.
set(ORBALUNE_LINKER "auto" CACHE STRING "Linker: auto, mold, lld or default")
if(NOT ORBALUNE_LINKER STREQUAL "default")
  include(CheckLinkerFlag)
  if(ORBALUNE_LINKER STREQUAL "auto")
    set(candidates mold lld)
  else()
    set(candidates ${ORBALUNE_LINKER})
  endif()
  foreach(linker ${candidates})
    string(MAKE_C_IDENTIFIER "ORBALUNE_HAVE_LD_${linker}" have)
    check_linker_flag(CXX -fuse-ld=${linker} ${have})
    if(${have})
      add_link_options(-fuse-ld=${linker})
      message(STATUS "Linking with ${linker}")
      break()
    endif()
  endforeach()
endif()
