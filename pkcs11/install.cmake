# Installing the module like any PKCS#11 module of the system: the library in the multiarch
# library folder and a p11-kit module file where p11-kit reads it without configuration (the
# package folder for the /usr prefix, the system folder /etc/pkcs11/modules otherwise).
set(HALVESTA_PKCS11_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE STRING
  "Folder under the prefix for libhalvesta_pkcs11.so")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(halvesta_module_dir_default "/usr/share/p11-kit/modules")
else()
  set(halvesta_module_dir_default "/etc/pkcs11/modules")
endif()
set(HALVESTA_P11KIT_MODULE_DIR "${halvesta_module_dir_default}" CACHE PATH
  "Folder of the p11-kit module file (absolute)")

install(TARGETS halvesta_pkcs11 LIBRARY DESTINATION "${HALVESTA_PKCS11_LIBDIR}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/halvesta.module.in
  ${CMAKE_BINARY_DIR}/halvesta.module @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/halvesta.module DESTINATION "${HALVESTA_P11KIT_MODULE_DIR}")
