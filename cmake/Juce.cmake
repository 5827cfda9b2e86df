# JUCE compiled module by module: the packaged juceaide needs a newer glibc, so JUCE's own CMake
# functions are not used. Three static libraries:
#   talmira_juce_base    the GUI and audio modules that do not depend on what is being built
#   talmira_juce_plugin  juce_audio_processors and juce_audio_utils configured as the KESTA plug-in
#   talmira_juce_host    juce_audio_processors with VST3 hosting, for the test host
set(TALMIRA_JUCE_MODULES "${TALMIRA_DEPS}/juce/modules")
if(NOT EXISTS "${TALMIRA_JUCE_MODULES}/juce_core/juce_core.h")
  message(FATAL_ERROR "JUCE modules not found in ${TALMIRA_JUCE_MODULES}: run tools/setup.sh first")
endif()
set(TALMIRA_VST3_SDK "${TALMIRA_JUCE_MODULES}/juce_audio_processors/format_types/VST3_SDK")

# Debian's JUCE leaves out its bundled codecs and image libraries, so the system ones are linked.
pkg_check_modules(JUCE_SYSTEM_LIBS REQUIRED IMPORTED_TARGET
  zlib libpng libjpeg flac vorbis vorbisenc vorbisfile ogg freetype2 fontconfig alsa libcurl)
# JUCE opens the X11 libraries at run time; only their headers are needed here.
pkg_check_modules(JUCE_X11 REQUIRED IMPORTED_TARGET x11 xrandr xinerama xcursor xext)

set(TALMIRA_JUCE_GENERATED "${CMAKE_BINARY_DIR}/juce_generated")

# Settings shared by every JUCE compilation, so that all of them see the same class layouts.
set(TALMIRA_JUCE_DEFINES
  JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
  JUCE_REPORT_APP_USAGE=0
  JUCE_WEB_BROWSER=0
  JUCE_USE_CURL=1
  JUCE_LOAD_CURL_SYMBOLS_LAZILY=0
  JUCE_INCLUDE_ZLIB_CODE=0
  JUCE_INCLUDE_PNGLIB_CODE=0
  JUCE_INCLUDE_JPEGLIB_CODE=0
  JUCE_INCLUDE_FLAC_CODE=0
  JUCE_INCLUDE_OGGVORBIS_CODE=0
  JUCE_USE_FLAC=1
  JUCE_USE_OGGVORBIS=1
  JUCE_USE_MP3AUDIOFORMAT=0
  JUCE_ALSA=1
  JUCE_JACK=0
  JUCE_USE_XSHM=1
  JUCE_STRICT_REFCOUNTEDPOINTER=1)

set(TALMIRA_JUCE_BASE_MODULES
  juce_core juce_events juce_data_structures juce_graphics juce_gui_basics juce_gui_extra
  juce_audio_basics juce_audio_formats juce_audio_devices)

# talmira_juce_library(NAME MODULES... [SOURCES...] [DEFINES...] [LIBS...]): one static library
# from the modules' unity files, with a JuceHeader.h that includes them.
function(talmira_juce_library name)
  cmake_parse_arguments(ARG "" "" "MODULES;SOURCES;DEFINES;LIBS;HEADER_MODULES" ${ARGN})
  set(sources ${ARG_SOURCES})
  foreach(module ${ARG_MODULES})
    list(APPEND sources "${TALMIRA_JUCE_MODULES}/${module}/${module}.cpp")
  endforeach()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} SYSTEM PUBLIC "${TALMIRA_JUCE_MODULES}")
  target_compile_definitions(${name} PUBLIC ${ARG_DEFINES})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  # JUCE's own warnings are not ours to fix. Only the project's warning flags are taken off: the
  # sanitizer flags stay, since JUCE must be built with the same ones as our code.
  get_property(options TARGET ${name} PROPERTY COMPILE_OPTIONS)
  list(REMOVE_ITEM options ${TALMIRA_WARNINGS})
  set_property(TARGET ${name} PROPERTY COMPILE_OPTIONS ${options})
  target_compile_options(${name} PRIVATE -w)
  set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)

  set(header "#pragma once\n")
  foreach(module ${ARG_HEADER_MODULES})
    string(APPEND header "#include <${module}/${module}.h>\n")
  endforeach()
  string(APPEND header "\n#if ! JUCE_DONT_DECLARE_PROJECTINFO\nnamespace ProjectInfo\n{\n"
    "const char* const projectName = \"KESTA\";\n"
    "const char* const companyName = \"Quellmark\";\n"
    "const char* const versionString = \"${PROJECT_VERSION}\";\n"
    "const int versionNumber = ${TALMIRA_VERSION_CODE};\n}\n#endif\n")
  file(CONFIGURE OUTPUT "${TALMIRA_JUCE_GENERATED}/${name}/JuceHeader.h" CONTENT "${header}")
  target_include_directories(${name} PUBLIC "${TALMIRA_JUCE_GENERATED}/${name}")
endfunction()

math(EXPR TALMIRA_VERSION_CODE
  "(${PROJECT_VERSION_MAJOR} << 16) + (${PROJECT_VERSION_MINOR} << 8) + ${PROJECT_VERSION_PATCH}"
  OUTPUT_FORMAT HEXADECIMAL)

set(base_available)
foreach(module ${TALMIRA_JUCE_BASE_MODULES} juce_audio_processors)
  list(APPEND base_available JUCE_MODULE_AVAILABLE_${module}=1)
endforeach()

talmira_juce_library(talmira_juce_base
  MODULES ${TALMIRA_JUCE_BASE_MODULES}
  SOURCES
    "${TALMIRA_JUCE_MODULES}/juce_core/juce_core_CompilationTime.cpp"
    "${TALMIRA_JUCE_MODULES}/juce_graphics/juce_graphics_Harfbuzz.cpp"
    "${TALMIRA_JUCE_MODULES}/juce_graphics/juce_graphics_Sheenbidi.c"
  DEFINES ${TALMIRA_JUCE_DEFINES} ${base_available}
  LIBS PkgConfig::JUCE_SYSTEM_LIBS Threads::Threads ${CMAKE_DL_LIBS} rt
  HEADER_MODULES ${TALMIRA_JUCE_BASE_MODULES})
target_include_directories(talmira_juce_base SYSTEM PUBLIC ${JUCE_X11_INCLUDE_DIRS})

# The plug-in's identity as the VST3 wrapper reads it; a host keys saved projects on these values.
set(TALMIRA_PLUGIN_DEFINES
  JucePlugin_Build_VST3=1
  JucePlugin_Build_VST=0
  JucePlugin_Build_AU=0
  JucePlugin_Build_AUv3=0
  JucePlugin_Build_AAX=0
  JucePlugin_Build_Standalone=0
  JucePlugin_Build_Unity=0
  JucePlugin_Build_LV2=0
  JucePlugin_Enable_ARA=0
  JucePlugin_Name="KESTA"
  JucePlugin_Desc="KESTA"
  JucePlugin_Manufacturer="Quellmark"
  JucePlugin_ManufacturerWebsite=""
  JucePlugin_ManufacturerEmail=""
  JucePlugin_ManufacturerCode=0x516c6d6b
  JucePlugin_PluginCode=0x4b737431
  JucePlugin_VSTUniqueID=JucePlugin_PluginCode
  JucePlugin_IsSynth=0
  JucePlugin_WantsMidiInput=0
  JucePlugin_ProducesMidiOutput=0
  JucePlugin_IsMidiEffect=0
  JucePlugin_EditorRequiresKeyboardFocus=0
  JucePlugin_Version=${PROJECT_VERSION}
  JucePlugin_VersionCode=${TALMIRA_VERSION_CODE}
  JucePlugin_VersionString="${PROJECT_VERSION}"
  JucePlugin_Vst3Category="Fx"
  JucePlugin_Vst3ComponentFlags=0
  JUCE_VST3_CAN_REPLACE_VST2=0
  JUCE_STANDALONE_APPLICATION=0
  JUCE_PLUGINHOST_VST3=0
  JUCE_PLUGINHOST_VST=0
  JUCE_PLUGINHOST_LADSPA=0
  JUCE_PLUGINHOST_LV2=0
  JUCE_MODULE_AVAILABLE_juce_audio_utils=1
  JUCE_MODULE_AVAILABLE_juce_audio_plugin_client=1)

talmira_juce_library(talmira_juce_plugin
  MODULES juce_audio_processors juce_audio_utils
  DEFINES ${TALMIRA_PLUGIN_DEFINES}
  LIBS talmira_juce_base
  HEADER_MODULES ${TALMIRA_JUCE_BASE_MODULES} juce_audio_processors juce_audio_utils
    juce_audio_plugin_client)
target_include_directories(talmira_juce_plugin SYSTEM PRIVATE "${TALMIRA_VST3_SDK}")

talmira_juce_library(talmira_juce_host
  MODULES juce_audio_processors
  DEFINES
    JUCE_STANDALONE_APPLICATION=1
    JUCE_PLUGINHOST_VST3=1
    JUCE_PLUGINHOST_VST=0
    JUCE_PLUGINHOST_LADSPA=0
    JUCE_PLUGINHOST_LV2=0
  LIBS talmira_juce_base
  HEADER_MODULES ${TALMIRA_JUCE_BASE_MODULES} juce_audio_processors)
target_include_directories(talmira_juce_host SYSTEM PRIVATE "${TALMIRA_VST3_SDK}")
