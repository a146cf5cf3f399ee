include_guard(GLOBAL)

# kx_link_static_grpc(<target>): a shipped program takes gRPC, protobuf,
# abseil, upb, re2 and c-ares from their static archives: only the parts it
# calls are linked in, about fifty fewer libraries are mapped and relocated at
# start, unused sections and libraries are dropped, and start-up code sits
# together instead of touching pages all over the program. Tests keep the
# shared libraries (faster links). lld picks archive members wherever the
# archives stand on the command line, so those given first win over the
# shared copies that the targets bring in later. Nothing from an archive is
# exported: the shared copies still on the command line would otherwise have
# the program export every symbol they name (16,000), and the loader search
# that table on every symbol lookup of every library.
function(kx_link_static_grpc target)
  if(NOT KX_LLD OR KX_SANITIZE OR KX_FUZZ)
    return()
  endif()
  set(_libs)
  foreach(_lib grpc++ grpc gpr upb address_sorting cares re2 protobuf)
    find_library(KX_STATIC_${_lib} NAMES lib${_lib}.a)
    if(NOT KX_STATIC_${_lib})
      message(STATUS "${target}: static gRPC archives not found, linking the shared libraries")
      return()
    endif()
    list(APPEND _libs ${KX_STATIC_${_lib}})
  endforeach()
  get_filename_component(_libdir ${KX_STATIC_grpc} DIRECTORY)
  file(GLOB _absl ${_libdir}/libabsl_*.a)
  target_link_options(${target} PRIVATE LINKER:--as-needed,--gc-sections,-z,keep-text-section-prefix,--exclude-libs,ALL
                      ${_libs} ${_absl})
  # Relative relocations packed into a bitmap: the loader reads a few KiB
  # instead of a 0.8 MB table at every start.
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/relr_need.c)
  target_link_options(${target} PRIVATE LINKER:--pack-dyn-relocs=relr,--undefined=kx_relr_need)
  # The loader searches the libraries in the order they are needed, for every
  # symbol, including each library's references to itself: the libraries with
  # the most bindings at start (OpenSSL binds 4,000 of its own, the C++
  # runtime 1,800) go first so their searches end early. Only those the
  # program uses are recorded (--as-needed).
  target_link_options(${target} PRIVATE $<TARGET_FILE:OpenSSL::Crypto> $<TARGET_FILE:OpenSSL::SSL> -lstdc++)
endfunction()
