# Local account management (osedit and its packages): the OS model, the
# decision matrices, the password generator and the on-demand expiry manager.
# Later packages of the area (scan, actions, hooks, goals, the OS sync and
# account tasks) join this library and its one test binary.
kx_library(kx_accounts
  SOURCES
    osedit/models/models.cc
    osedit/ospass/ospass.cc
  DEPS kx_base kx_apiclient
  PRIVATE_DEPS fmt::fmt nlohmann_json::nlohmann_json)

kx_test(accounts_test
  SOURCES
    osedit/models/models_test.cc
    osedit/ospass/ospass_test.cc
  DEPS kx_accounts)
