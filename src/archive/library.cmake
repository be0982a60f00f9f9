# The library embedders get: the C API of <kardo/kardo.h> over the codec and
# the archive layer, as libkardo.so.0 (only kardo_* exported) and libkardo.a.
set(KARDO_C_API_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/c_api_block.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/c_api_buffer.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/c_api_file.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/c_api_index.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/c_api_stream.cpp
)
set(KARDO_PUBLIC_C_HEADER ${CMAKE_CURRENT_SOURCE_DIR}/include/kardo/kardo.h)

# Code that goes into the shared library must be position independent.
set_target_properties(kardo_archive kardo_codec kardo_platform PROPERTIES POSITION_INDEPENDENT_CODE ON)

add_library(kardo_shared SHARED ${KARDO_C_API_SOURCES})
target_link_libraries(kardo_shared PRIVATE kardo_archive)
target_compile_definitions(kardo_shared PRIVATE KARDO_BUILDING_LIBRARY)
if(WIN32)
  # kardo.dll exports what KARDO_API marks (dllexport) and nothing else; the
  # import library is libkardo.dll.a, the static one libkardo.a.
  target_compile_definitions(kardo_shared PRIVATE KARDO_BUILDING_DLL INTERFACE KARDO_DLL)
  set_target_properties(kardo_shared PROPERTIES OUTPUT_NAME kardo PREFIX "" EXPORT_NAME kardo)
else()
  target_link_options(kardo_shared PRIVATE
    "-Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/kardo.map" "-Wl,--no-undefined")
  set_target_properties(kardo_shared PROPERTIES
    OUTPUT_NAME kardo EXPORT_NAME kardo
    VERSION ${PROJECT_VERSION}.0 SOVERSION 0
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/kardo.map)
endif()
target_include_directories(kardo_shared PUBLIC
  $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

# The static library holds every object it needs, so a C program links it
# alone (plus the C++ runtime, which pkg-config's Libs.private names).
add_library(kardo_static STATIC ${KARDO_C_API_SOURCES}
  $<TARGET_OBJECTS:kardo_archive> $<TARGET_OBJECTS:kardo_codec> $<TARGET_OBJECTS:kardo_platform>)
target_compile_definitions(kardo_static PRIVATE KARDO_BUILDING_LIBRARY)
target_include_directories(kardo_static
  PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
         $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
  PRIVATE ${PROJECT_SOURCE_DIR}/src $<TARGET_PROPERTY:kardo_codec,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(kardo_static PUBLIC Threads::Threads ${KARDO_XXHASH_LIBRARY})
set_target_properties(kardo_static PROPERTIES OUTPUT_NAME kardo EXPORT_NAME kardo_static)

target_sources(kardo_shared PUBLIC FILE_SET HEADERS
  BASE_DIRS ${CMAKE_CURRENT_SOURCE_DIR}/include FILES ${KARDO_PUBLIC_C_HEADER})
install(TARGETS kardo_shared kardo_static EXPORT kardoTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# pkg-config: Libs.private lists what a static link of libkardo.a needs.
# The file finds the prefix from its own place, so an installed tree can be
# moved (or installed with --prefix) and still be right.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(KARDO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(KARDO_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(KARDO_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH KARDO_PC_UP "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  set(KARDO_PC_PREFIX "\${pcfiledir}/${KARDO_PC_UP}")
  string(REGEX REPLACE "/$" "" KARDO_PC_PREFIX "${KARDO_PC_PREFIX}")
  set(KARDO_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(KARDO_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
set(KARDO_PC_LIBS_PRIVATE "-lstdc++ -lm -pthread")
if(KARDO_XXHASH_LIBRARY)
  string(PREPEND KARDO_PC_LIBS_PRIVATE "-lxxhash ")
endif()
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/kardo.pc.in ${PROJECT_BINARY_DIR}/kardo.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kardo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
