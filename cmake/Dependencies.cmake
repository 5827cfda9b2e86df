# Third-party libraries: ONNX Runtime from the deps folder, the rest from Debian.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

set(ORT_ROOT "${TALMIRA_DEPS}/onnxruntime")
if(NOT EXISTS "${ORT_ROOT}/lib/libonnxruntime.so.1")
  message(FATAL_ERROR "ONNX Runtime not found in ${ORT_ROOT}: run tools/setup.sh first")
endif()
add_library(onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime PROPERTIES
  IMPORTED_LOCATION "${ORT_ROOT}/lib/libonnxruntime.so.1"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_INCLUDE_DIRECTORIES "${ORT_ROOT}/include")
# The engine asks for this C API version; the headers are newer, so the table is fetched by hand.
target_compile_definitions(onnxruntime INTERFACE ORT_API_MANUAL_INIT TALMIRA_ORT_API_VERSION=19)
set(TALMIRA_ORT_LIBRARY "${ORT_ROOT}/lib/libonnxruntime.so.1")
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
file(COPY "${TALMIRA_ORT_LIBRARY}" DESTINATION "${CMAKE_BINARY_DIR}/bin")

pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
pkg_check_modules(SAMPLERATE REQUIRED IMPORTED_TARGET samplerate)

find_program(TALMIRA_PYTHON /usr/bin/python3 NO_CACHE)
if(NOT TALMIRA_PYTHON)
  set(TALMIRA_PYTHON /usr/bin/python3)
endif()

# talmira_add_library(NAME DIR): a static library of every .cpp in DIR (an interface library while empty).
function(talmira_add_library name dir)
  file(GLOB sources CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.c")
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  if(sources)
    add_library(${name} STATIC ${sources})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${name} ${scope} "${CMAKE_SOURCE_DIR}")
  set_property(TARGET ${name} PROPERTY TALMIRA_SCOPE ${scope})
endfunction()

# Adds every sub-folder of the current folder that has a CMakeLists.txt.
function(talmira_add_subfolders)
  file(GLOB entries LIST_DIRECTORIES true "${CMAKE_CURRENT_SOURCE_DIR}/*")
  foreach(dir ${entries})
    get_filename_component(entry "${dir}" NAME)
    if(IS_DIRECTORY "${dir}" AND EXISTS "${dir}/CMakeLists.txt" AND NOT entry STREQUAL "fuzz")
      add_subdirectory(${entry})
    endif()
  endforeach()
endfunction()
