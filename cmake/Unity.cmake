# Unity (jumbo) builds: the library and the tests compile in buckets of about
# eight sources, each bucket one translation unit that #includes its .cpp
# files. The heavy headers (nlohmann/json, GoogleTest, <filesystem>, ...) are
# then parsed, and their templates instantiated and instrumented, once a
# bucket instead of once a file.
#
# A file's bucket follows from its own path alone (a hash of it), so a new
# file joins one bucket and leaves every other file where it was: a clash it
# brings is always between it and a file of its bucket.
#
# The files of a bucket share one anonymous namespace, so two of them that
# define the same internal helper (a function, constant or type inside
# `namespace {`, or `static`) fail the build with "redefinition of ..." or an
# ambiguous call, in <build>/CMakeFiles/<target>.dir/Unity/unity_<bucket>_cxx.cxx.
# Fix it by renaming one of the two helpers (a name that says what it does),
# or, where that is not practical, add the file to QEL_UNITY_EXCLUDE below:
# it then compiles on its own as before. A file's macros (#define) and
# using-directives reach the files after it in its bucket: #undef them, or
# exclude the file. `cmake -DQEL_UNITY=OFF` builds every file alone.
#
#   qel_unity_build(<target> <buckets>)   compile <target>'s C++ sources in
#                                         <buckets> buckets

option(QEL_UNITY "Compile the library and the tests in buckets (unity build)" ON)

# Files that compile on their own (paths below src/), each with the reason.
set(QEL_UNITY_EXCLUDE
  common/image_stb.cpp  # stb's bodies: file-local names and macros by the hundred
)

function(qel_unity_build target buckets)
  if(NOT QEL_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # In a bucket every .cpp is an included file, and GCC then warns on each of
  # its classes that holds a type of the anonymous namespace, as it would in
  # a header.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  get_target_property(sources ${target} SOURCES)
  foreach(src ${sources})
    if(NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src ${src})
    if(rel IN_LIST QEL_UNITY_EXCLUDE)
      continue()
    endif()
    # The first 28 bits of the path's MD5, modulo the number of buckets.
    string(MD5 hash ${rel})
    string(SUBSTRING ${hash} 0 7 hash)
    math(EXPR bucket "0x${hash} % ${buckets}")
    set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP ${target}_${bucket})
  endforeach()
endfunction()
