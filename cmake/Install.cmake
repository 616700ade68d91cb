# Install rules and the package config, so that another project can use the
# installed library:
#   find_package(brevanta_protocol CONFIG REQUIRED)
#   target_link_libraries(my_runner PRIVATE brevanta_protocol::brevanta_protocol)
# Installed: the four static libraries (the runner library and the layers it
# stands on), every header of src/ and the generated API headers under
# include/, and the CMake package files under lib/cmake/brevanta_protocol/.
include(CMakePackageConfigHelpers)

set(BREVANTA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/brevanta_protocol)

install(TARGETS brevanta_protocol brevanta brevanta_grpc brevanta_runtime
  EXPORT brevanta_protocolTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")
install(DIRECTORY ${BREVANTA_GEN_DIR}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.pb.h")
install(EXPORT brevanta_protocolTargets NAMESPACE brevanta_protocol::
  DESTINATION ${BREVANTA_CMAKE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/brevanta_protocolConfig.cmake.in
  ${PROJECT_BINARY_DIR}/brevanta_protocolConfig.cmake
  INSTALL_DESTINATION ${BREVANTA_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/brevanta_protocolConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/brevanta_protocolConfig.cmake
  ${PROJECT_BINARY_DIR}/brevanta_protocolConfigVersion.cmake
  DESTINATION ${BREVANTA_CMAKE_DIR})
