# SPDX-License-Identifier: MIT
# GObject introspection: a .gir and a .typelib for the library
# (ConfigurationEvent-1.0) and for the local event service
# (LocalEventService-1.0), so that PyGObject and other bindings can use them.
#
# g-ir-scanner builds and runs a small program against each built library to
# read its error domains, which a cross build cannot run: off by default there.
find_program(G_IR_SCANNER g-ir-scanner)
find_program(G_IR_COMPILER g-ir-compiler)
if(G_IR_SCANNER AND G_IR_COMPILER AND NOT CMAKE_CROSSCOMPILING)
  set(configuration_event_introspection_default ON)
else()
  set(configuration_event_introspection_default OFF)
endif()
option(CONFIGURATION_EVENT_INTROSPECTION "Generate and install GObject introspection data"
  ${configuration_event_introspection_default})
if(NOT CONFIGURATION_EVENT_INTROSPECTION)
  return()
endif()
if(NOT G_IR_SCANNER OR NOT G_IR_COMPILER)
  message(FATAL_ERROR "CONFIGURATION_EVENT_INTROSPECTION needs g-ir-scanner and g-ir-compiler "
    "(Debian: gobject-introspection, libgirepository1.0-dev)")
endif()

set(CONFIGURATION_EVENT_GIR_DIR ${PROJECT_BINARY_DIR}/girepository)
file(MAKE_DIRECTORY ${CONFIGURATION_EVENT_GIR_DIR})

# The scanner compiles its introspection program with the build's own
# compiler and flags, so that it links against a sanitized library too; the
# program's own leaks at exit are not ours.
string(TOUPPER "${CMAKE_BUILD_TYPE}" configuration_event_gir_config)
set(configuration_event_gir_env
  "CC=${CMAKE_C_COMPILER}"
  "CFLAGS=${CMAKE_C_FLAGS} ${CMAKE_C_FLAGS_${configuration_event_gir_config}}"
  "LDFLAGS=${CMAKE_EXE_LINKER_FLAGS}"
  "ASAN_OPTIONS=detect_leaks=0")

# configuration_event_gir(NAMESPACE <ns> TARGET <library> HEADER <file>
#   [INCLUDE_DIRS <dir>...] [SCANNER_ARGS <arg>...])
# Scans HEADER against the built TARGET into <ns>-1.0.gir, compiles it to
# <ns>-1.0.typelib, and installs both.
function(configuration_event_gir)
  cmake_parse_arguments(gir "" "NAMESPACE;TARGET;HEADER" "INCLUDE_DIRS;SCANNER_ARGS" ${ARGN})
  set(name ${gir_NAMESPACE}-1.0)
  set(gir ${CONFIGURATION_EVENT_GIR_DIR}/${name}.gir)
  set(typelib ${CONFIGURATION_EVENT_GIR_DIR}/${name}.typelib)
  set(includes "")
  foreach(dir IN LISTS gir_INCLUDE_DIRS)
    list(APPEND includes -I${dir})
  endforeach()
  get_filename_component(header_name ${gir_HEADER} NAME)
  add_custom_command(OUTPUT ${gir}
    COMMAND ${CMAKE_COMMAND} -E env ${configuration_event_gir_env}
      ${G_IR_SCANNER} --quiet --warn-all --warn-error --no-libtool
        --namespace=${gir_NAMESPACE} --nsversion=1.0
        --include=GLib-2.0 --pkg=glib-2.0
        --library=$<TARGET_FILE_BASE_NAME:${gir_TARGET}>
        --library-path=$<TARGET_FILE_DIR:${gir_TARGET}>
        --c-include=${header_name}
        ${gir_SCANNER_ARGS} ${includes}
        --output=${gir} ${gir_HEADER}
    DEPENDS ${gir_TARGET} ${gir_HEADER}
    WORKING_DIRECTORY ${CONFIGURATION_EVENT_GIR_DIR}
    COMMENT "Scanning ${header_name} into ${name}.gir"
    VERBATIM)
  add_custom_command(OUTPUT ${typelib}
    COMMAND ${G_IR_COMPILER} --output=${typelib} ${gir}
    DEPENDS ${gir}
    COMMENT "Compiling ${name}.typelib"
    VERBATIM)
  add_custom_target(${gir_TARGET}_gir ALL DEPENDS ${gir} ${typelib})
  install(FILES ${gir} DESTINATION ${CMAKE_INSTALL_DATADIR}/gir-1.0)
  install(FILES ${typelib} DESTINATION ${CMAKE_INSTALL_LIBDIR}/girepository-1.0)
endfunction()

# The error quark is exported as Configuration_event_error_quark, which the
# scanner would not match to the lower-case symbol prefix: the symbol filter
# matches it as configuration_event_error_quark (error_quark in the
# namespace) while the .gir keeps the exported name. The handle's type is
# named like the namespace; the identifier filter names it Handle there.
configuration_event_gir(
  NAMESPACE ConfigurationEvent
  TARGET configuration_event
  HEADER ${PROJECT_SOURCE_DIR}/include/configuration_event.h
  INCLUDE_DIRS ${PROJECT_SOURCE_DIR}/include ${PROJECT_BINARY_DIR}/include
  SCANNER_ARGS
    --identifier-prefix=ConfigurationEvent --symbol-prefix=configuration_event
    --pkg-export=configuration_event
    "--symbol-filter-cmd=sed -e s/^Configuration_event_/configuration_event_/"
    "--identifier-filter-cmd=sed -E 's/^(_?)ConfigurationEvent$/\\1ConfigurationEventHandle/'")

# The service's producer, declaration and event types keep their C names
# (AsyncProducer, EventDeclaration, Event); the rest drop "LocalEvent".
configuration_event_gir(
  NAMESPACE LocalEventService
  TARGET local_event_service
  HEADER ${PROJECT_SOURCE_DIR}/event_service/include/local_event_service.h
  INCLUDE_DIRS ${PROJECT_SOURCE_DIR}/event_service/include
  SCANNER_ARGS
    --identifier-prefix=LocalEvent --symbol-prefix=local_event --accept-unprefixed)
