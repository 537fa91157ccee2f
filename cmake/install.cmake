# Installation: the library, its public headers, the vexa tool, a CMake package
# (find_package(vexa) → vexa::vexa) and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The public headers: everything an application includes, and nothing of the
# storage core but its error type. <prefix>/include/vexa/vexa.h includes the others,
# which keep their place in the tree under <prefix>/include/vexa so that they
# include each other as they do in the source tree. Applications write
# #include <vexa/vexa.h>.
set(VEXA_PUBLIC_HEADERS
    DB/core/util/error.h
    DB/db.h
    DB/describe.h
    DB/model.h
    DB/query_spec.h
    DB/table.h)
set(VEXA_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/vexa)
target_include_directories(vexa PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
                                       $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
                                       $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
                                       $<INSTALL_INTERFACE:${VEXA_INSTALL_INCLUDEDIR}>)

install(TARGETS vexa EXPORT vexaTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/vexa/vexa.h DESTINATION ${VEXA_INSTALL_INCLUDEDIR})
foreach(header ${VEXA_PUBLIC_HEADERS})
  get_filename_component(header_dir ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${header} DESTINATION ${VEXA_INSTALL_INCLUDEDIR}/${header_dir})
endforeach()
if(TARGET vexa_tool)
  install(TARGETS vexa_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(EXPORT vexaTargets NAMESPACE vexa:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vexa)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vexaConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vexaConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vexa)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vexaConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vexaConfig.cmake ${PROJECT_BINARY_DIR}/vexaConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vexa)
# The pkg-config file finds the prefix from its own place, so that it stays right
# for an installation into another prefix (cmake --install --prefix).
file(RELATIVE_PATH VEXA_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" VEXA_PC_TO_PREFIX "${VEXA_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/vexa.pc.in ${PROJECT_BINARY_DIR}/vexa.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vexa.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
