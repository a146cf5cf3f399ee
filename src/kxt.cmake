# Client command layer: the command table and action wrapper (kxt), flags
# (kxt/flag), printers (kxt/printer), console prompts (kxt/interaction),
# access-method selection (localkx/uam_misc), browser opening (browser), the
# tracer (utils/tracing) and the native-application hook (xclient/app).
kx_library(kx_kxt
  SOURCES
    utils/tracing/tracing.cc
    xclient/app/app.cc
    browser/browser.cc
    kxt/flag/flag.cc
    kxt/printer/printer.cc
    kxt/interaction/interaction.cc
    localkx/uam_misc/uam_misc.cc
    kxt/cli.cc
    kxt/kxtui.cc
    kxt/commands.cc
    kxt/teams.cc
    kxt/enroll.cc
    kxt/local.cc
    kxt/secrets.cc
    kxt/servers.cc
  DEPS kx_base kx_log kx_labels kx_shellwords kx_columns kx_cachedhttp kx_apiclient kx_clientbinding kx_clientstores kx_enroll
       kx_agentcore kx_device kx_diag kx_sshutils kx_jose
  PRIVATE_DEPS CLI11::CLI11 nlohmann_json::nlohmann_json fmt::fmt PkgConfig::RE2 kx_lazycurl)

kx_test(kxt_test
  SOURCES
    utils/tracing/tracing_test.cc
    browser/browser_test.cc
    kxt/flag/flag_test.cc
    kxt/printer/printer_test.cc
    kxt/cli_test.cc
    kxt/kxtui_test.cc
    kxt/enroll_test.cc
    kxt/secrets_test.cc
    kxt/interaction/interaction_test.cc
  DEPS kx_kxt kx_winsim kx_jose nlohmann_json::nlohmann_json)

# The access-method selection as a program, for the tmux-driven end-to-end test.
add_executable(kxt-uamselect ${PROJECT_SOURCE_DIR}/tests/kxt/uamselect.cc)
target_link_libraries(kxt-uamselect PRIVATE kx_kxt)
