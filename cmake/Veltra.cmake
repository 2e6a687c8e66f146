# Build rules shared by the core's subsystems, their tests and their benchmarks.

add_library(veltra_options INTERFACE)
target_compile_options(veltra_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # g++ 12 reports impossible overlaps in inlined std::string concatenation at -O2 (a known
  # false positive of that release).
  target_compile_options(veltra_options INTERFACE -Wno-restrict)
endif()
if(VELTRA_WERROR)
  target_compile_options(veltra_options INTERFACE -Werror)
endif()
if(VELTRA_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # In a batch every source is an included file, and g++ then takes a test fixture in an
  # anonymous namespace for one declared in a header.
  target_compile_options(veltra_options INTERFACE -Wno-subobject-linkage)
endif()
# Position-independent code (the core goes into libVeltraCore) lets another library interpose any
# function with default visibility, so the compiler neither inlines nor calls directly one of the
# core's functions from another in the same file. Nothing can interpose them: the library exports
# the C interface alone (core/vcoreapi.map). Saying so gives the filter step back the cost it has
# without -fPIC.
target_compile_options(veltra_options INTERFACE -fno-semantic-interposition)
if(VELTRA_SANITIZE)
  target_compile_options(veltra_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(veltra_options INTERFACE -fsanitize=address,undefined)
endif()
if(VELTRA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR VELTRA_SANITIZE OR VELTRA_TSAN)
    message(FATAL_ERROR "VELTRA_FUZZ needs clang and brings its own sanitizers")
  endif()
  # Coverage for the fuzzer in every object; the fuzz targets link libFuzzer's main.
  target_compile_options(veltra_options INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)
  target_link_options(veltra_options INTERFACE -fsanitize=address,undefined)
endif()
if(VELTRA_TSAN)
  if(VELTRA_SANITIZE)
    message(FATAL_ERROR "VELTRA_TSAN and VELTRA_SANITIZE exclude each other")
  endif()
  # -Wno-tsan: Boost.Asio's atomic fences draw a warning that ThreadSanitizer does not model
  # them; the library's own synchronisation is what it checks.
  target_compile_options(veltra_options INTERFACE
    -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  target_link_options(veltra_options INTERFACE -fsanitize=thread)
endif()
target_include_directories(veltra_options INTERFACE ${PROJECT_SOURCE_DIR}/core)

# Globs the sources of one folder and its concern folders, less those the developer's
# VELTRA_EXCLUDE names.
function(veltra_glob out dir pattern)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/${pattern})
  if(VELTRA_EXCLUDE)
    list(FILTER found EXCLUDE REGEX "${VELTRA_EXCLUDE}")
  endif()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# veltra_subsystem(name [DEPENDS subsystem...] [LIBS target...])
# One object library per core folder; the static core library is made of all of them. Tests and
# benchmarks of a subsystem link the objects of that subsystem and of everything below it, so a
# lower layer builds and tests alone.
function(veltra_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPENDS;LIBS" ${ARGN})
  veltra_glob(srcs ${CMAKE_CURRENT_SOURCE_DIR}/${name} "*.cpp")
  veltra_glob(csrcs ${CMAKE_CURRENT_SOURCE_DIR}/${name} "*.c")
  list(APPEND srcs ${csrcs})
  if(NOT srcs)
    return()
  endif()
  add_library(veltra_${name} OBJECT ${srcs})
  target_link_libraries(veltra_${name} PUBLIC veltra_options ${ARG_LIBS})
  set(closure veltra_${name})
  foreach(dep IN LISTS ARG_DEPENDS)
    if(TARGET veltra_${dep})
      target_link_libraries(veltra_${name} PUBLIC veltra_${dep})
      get_property(dep_closure GLOBAL PROPERTY VELTRA_CLOSURE_${dep})
      list(APPEND closure ${dep_closure})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES closure)
  set_property(GLOBAL PROPERTY VELTRA_CLOSURE_${name} ${closure})
  set_property(GLOBAL APPEND PROPERTY VELTRA_SUBSYSTEMS ${name})
endfunction()

# Links the objects of a subsystem and of the layers it stands on into a test or benchmark.
function(veltra_link_subsystem target name)
  get_property(closure GLOBAL PROPERTY VELTRA_CLOSURE_${name})
  foreach(lib IN LISTS closure)
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:${lib}>)
    target_link_libraries(${target} PRIVATE ${lib})
  endforeach()
endfunction()
