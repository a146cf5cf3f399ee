# Windows system layer: bindings to the Windows services, on the simulated host.
kx_library(kx_winlayer
  SOURCES
    xsys/xwin/syscall.cc
    xsys/xwin/users.cc
    xsys/xwin/sessions.cc
    xsys/xwin/processes.cc
    xsys/xwin/registry.cc
    xsys/xwin/security.cc
    xsys/xwin/hostfacts.cc
    xsys/xwin/credman.cc
    xsys/xwin/eventlog.cc
    xsys/xwin/services.cc
    xsys/xwin/folders.cc
    xsys/xwin/dll.cc
    xsys/sandbox/sandbox.cc
    localkx/winreg/winreg.cc
    utils/logins/win_sessions/win_sessions.cc
  DEPS kx_base kx_log kx_winsim
  PRIVATE_DEPS OpenSSL::Crypto fmt::fmt)

kx_test(winlayer_test
  SOURCES
    xsys/xwin/users_test.cc
    xsys/xwin/sessions_test.cc
    xsys/xwin/processes_test.cc
    xsys/xwin/registry_test.cc
    xsys/xwin/security_test.cc
    xsys/xwin/hostfacts_test.cc
    xsys/sandbox/sandbox_test.cc
    localkx/winreg/winreg_test.cc
  DEPS kx_winlayer kx_winsim kx_log)
