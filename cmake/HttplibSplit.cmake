# cpp-httplib's single header marks its implementation off with two border
# comment lines. orbalune_split_httplib(header out_dir result_var) writes the
# part outside the borders as out_dir/httplib.h and the part inside as
# out_dir/httplib.cc (no longer inline), the way the library's own split
# script does, so the implementation is compiled once instead of in every
# file that includes the header. result_var is set to out_dir, or to "" when
# the header has no such borders (it is then used whole).
function(orbalune_split_httplib header out_dir result_var)
  set(${result_var} "" PARENT_SCOPE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${header})
  file(READ ${header} content)
  set(border "// ----------------------------------------------------------------------------\n")
  string(FIND "${content}" "${border}" first)
  string(FIND "${content}" "${border}" last REVERSE)
  if(first LESS 0 OR NOT last GREATER first)
    message(STATUS "httplib.h: no implementation borders; compiled whole in each user")
    return()
  endif()
  string(LENGTH "${border}" border_length)
  math(EXPR implementation_begin "${first} + ${border_length}")
  string(SUBSTRING "${content}" ${implementation_begin} -1 rest)
  string(FIND "${rest}" "${border}" next)
  math(EXPR implementation_end "${last} - ${implementation_begin}")
  if(NOT next EQUAL implementation_end)
    message(STATUS "httplib.h: more than two implementation borders; compiled whole in each user")
    return()
  endif()
  string(SUBSTRING "${content}" 0 ${first} head)
  string(SUBSTRING "${rest}" 0 ${next} implementation)
  math(EXPR tail_begin "${last} + ${border_length}")
  string(SUBSTRING "${content}" ${tail_begin} -1 tail)
  string(REPLACE "inline " "" implementation "${implementation}")

  # Written only when changed, so a new configure does not rebuild every user.
  file(MAKE_DIRECTORY ${out_dir})
  file(WRITE ${out_dir}/httplib.h.new "#pragma GCC system_header\n${head}${tail}")
  file(WRITE ${out_dir}/httplib.cc.new
    "#include \"httplib.h\"\nnamespace httplib {\n${implementation}} // namespace httplib\n")
  foreach(name httplib.h httplib.cc)
    file(COPY_FILE ${out_dir}/${name}.new ${out_dir}/${name} ONLY_IF_DIFFERENT)
    file(REMOVE ${out_dir}/${name}.new)
  endforeach()
  set(${result_var} ${out_dir} PARENT_SCOPE)
endfunction()
