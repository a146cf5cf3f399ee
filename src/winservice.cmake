# Service wrapper: the Windows service program's handler and its agent child
# supervisor (the program itself is src/cmd/kxtd-service).
kx_library(kx_winservice
  SOURCES
    localkx/winservice/log.cc
    localkx/winservice/cpsvc.cc
    localkx/winservice/winservice.cc
  DEPS kx_base kx_winlayer
  PRIVATE_DEPS fmt::fmt)

kx_test(winservice_test
  SOURCES
    localkx/winservice/lines_test.cc
    localkx/winservice/cpsvc_test.cc
    localkx/winservice/winservice_test.cc
  DEPS kx_winservice kx_winsim kx_testsupport)

kx_fuzzer(winservice_lines_fuzz SOURCES localkx/winservice/fuzz/lines_fuzz.cc DEPS kx_winservice
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/localkx/winservice/fuzz/corpus)
