# Helpers that turn each source directory into one object library, so that
# a directory gains files without its build description changing.

set(OXL_COMPONENTS "" CACHE INTERNAL "")

function(oxl_component name dir)
  cmake_parse_arguments(ARG "" "" "EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.c)
  foreach(ex ${ARG_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_SOURCE_DIR}/${dir}/${ex})
  endforeach()
  if(srcs)
    add_library(${name} OBJECT ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/objlib/include)
    target_include_directories(${name} PRIVATE ${ZSTD_INCLUDE_DIR} ${ZLIB_INCLUDE_DIRS})
    set_property(TARGET ${name} PROPERTY POSITION_INDEPENDENT_CODE ON)
    set(OXL_COMPONENTS ${OXL_COMPONENTS} ${name} CACHE INTERNAL "")
  endif()
endfunction()

function(oxl_gather_library name)
  set(objs "")
  foreach(c ${ARGN})
    if(TARGET ${c})
      list(APPEND objs $<TARGET_OBJECTS:${c}>)
    endif()
  endforeach()
  add_library(${name} STATIC ${CMAKE_SOURCE_DIR}/cmake/empty.cpp ${objs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/objlib/include)
  # A program that carries its own runtime (oxl_own_runtime below) takes the
  # compression libraries' archives too, where the system has them.
  set(own "$<BOOL:$<TARGET_PROPERTY:OXL_OWN_RUNTIME>>")
  target_link_libraries(${name} PUBLIC "$<IF:${own},${OXL_ZLIB_ARCHIVE},ZLIB::ZLIB>"
                        "$<IF:${own},${OXL_ZSTD_ARCHIVE},${ZSTD_LIBRARY}>" ${CMAKE_DL_LIBS} Threads::Threads)
endfunction()

# The programs and the driver carry the C++ runtime, libgcc and the
# compression libraries in their own image: loading and relocating the
# shared ones at every start costs more than a short run of size or strings
# does on a small file. Sanitizer builds keep the shared runtime their
# instrumentation expects.
find_library(OXL_ZLIB_ARCHIVE NAMES libz.a)
find_library(OXL_ZSTD_ARCHIVE NAMES libzstd.a)
function(oxl_own_runtime target)
  if(NOT OXL_SANITIZE AND OXL_ZLIB_ARCHIVE AND OXL_ZSTD_ARCHIVE)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
    set_property(TARGET ${target} PROPERTY OXL_OWN_RUNTIME ON)
  endif()
endfunction()
