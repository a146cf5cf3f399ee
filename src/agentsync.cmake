# Task interface, object sync, the event buffer and its upload task.
kx_library(kx_agentsync
  SOURCES
    status/status.cc
  DEPS kx_base kx_snappyframe)
