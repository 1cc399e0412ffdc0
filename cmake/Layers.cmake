# The layers of the BMC access library and of the agent, lowest first. A
# layer builds on the layers before it in its list and never on one after
# it; the agent's whole stack sits on the library's and on the common
# library. Each layer's files are listed by kiv_layer() in vrsrv/; each
# agent layer kivagent_<name> is the folder src/<name>/, whose
# CMakeLists.txt lists its files in its one kiv_layer() call.
# scripts/check-includes reads these lists (one layer a line, its name and
# a comment) and those kiv_layer() calls, and takes a file of src/ to be of
# its folder's layer, so they are the one table of which file lies in which
# layer.

set(KIV_LAYER_STACKS vrsrv kivagent)

set(KIV_LAYERS_vrsrv
  vrsrv_core      # return codes, strings, arrays, header lists, HTTP response, memory, Base64, text, JSON allocator, debug log, clock, settings
  vrsrv_smbios    # SMBIOS reader and the tagged TPM log line
  vrsrv_crypto    # digests, HMAC, AES, ECDH, keys and certificates, random bytes; the credentials record, whose conversion needs them
  vrsrv_channel   # channel device layer, packet exchange and channel security (the exchange encrypts through the security, which sends on the channel)
  vrsrv_blob      # management commands, blob store, repository download, BMC status
  vrsrv_http      # URLs, HTTP requests, TLS sockets with peer trust, the HTTP client
  vrsrv_tpm       # app-token NV record and the TPM app-token store
  vrsrv_redfish   # Redfish client and transports, virtual-NIC discovery and app accounts (the "vnic:" road and the accounts use each other)
  vrsrv_bmc       # BMC detection and the health-log client
)

set(KIV_LAYERS_kivagent
  kivagent_core     # audit log with its health-log client, session-key cipher
  kivagent_command  # command record and SET option checks (the namespace records check settings with them)
  kivagent_state    # local documents, namespace records, typed state interface
  kivagent_rest     # BMC REST namespace layer
  kivagent_engines  # command executor base, update engines
  kivagent_app      # command executors, executor factory, command-line parser, service manager, application object
  kivagent_main     # the program kiv itself: main, platform set-up, record registration
)

# kiv_layer(<layer> [<file>...]): the layer's files as an object library
# that builds on the layer below it. Adding a file is one line in the call.
# A layer without files yet is an interface library, so the stack stays
# whole. In a test build every layer with files also links on its own with
# the layers below it (layercheck_<layer>), so a call from a lower layer up
# into a higher one is an undefined reference at build time.
function(kiv_layer layer)
  set(stack "")
  foreach(candidate IN LISTS KIV_LAYER_STACKS)
    list(FIND KIV_LAYERS_${candidate} ${layer} index)
    if(index GREATER -1)
      set(stack ${candidate})
      break()
    endif()
  endforeach()
  if(stack STREQUAL "")
    message(FATAL_ERROR "kiv_layer: ${layer} is not a layer of cmake/Layers.cmake")
  endif()
  set(below "")
  if(index GREATER 0)
    math(EXPR below_index "${index} - 1")
    list(GET KIV_LAYERS_${stack} ${below_index} below)
    if(NOT TARGET ${below})
      message(FATAL_ERROR "kiv_layer: declare ${below} before ${layer}")
    endif()
  endif()

  if(ARGN)
    add_library(${layer} OBJECT ${ARGN})
    kiv_warnings(${layer})
    set(scope PUBLIC)
  else()
    add_library(${layer} INTERFACE)
    set(scope INTERFACE)
  endif()
  if(below)
    target_link_libraries(${layer} ${scope} ${below})
  endif()
  set_property(GLOBAL APPEND PROPERTY KIV_LAYERS_DECLARED ${layer})
endfunction()

# The layers of <stack> from the lowest up to and including <top>.
function(kiv_layers_up_to out stack top)
  set(result "")
  foreach(layer IN LISTS KIV_LAYERS_${stack})
    list(APPEND result ${layer})
    if(layer STREQUAL top)
      break()
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# kiv_layer_sum(<target> <stack> <top>): a static library holding the
# objects of every layer of <stack> up to <top>, with their usage
# requirements, so code that links <target> sees the layers as one library.
function(kiv_layer_sum target stack top)
  kiv_layers_up_to(layers ${stack} ${top})
  add_library(${target} STATIC)
  set_target_properties(${target} PROPERTIES LINKER_LANGUAGE CXX)
  foreach(layer IN LISTS layers)
    if(NOT TARGET ${layer})
      message(FATAL_ERROR "kiv_layer_sum: ${layer} is not declared")
    endif()
    # Linked directly, an object library's objects go into the archive.
    target_link_libraries(${target} PUBLIC ${layer})
  endforeach()
endfunction()

# kiv_layer_checks(<stack> <top>): one link check for each layer with files
# up to <top>: the layer and those below it, linked whole into a program
# that does nothing.
function(kiv_layer_checks stack top)
  if(NOT KIV_TESTS)
    return()
  endif()
  kiv_layers_up_to(candidates ${stack} ${top})
  set(layers "")
  foreach(layer IN LISTS candidates)
    list(APPEND layers ${layer})
    if(NOT TARGET ${layer})
      message(FATAL_ERROR "kiv_layer_checks: ${layer} is not declared")
    endif()
    get_target_property(type ${layer} TYPE)
    if(type STREQUAL "OBJECT_LIBRARY")
      add_executable(layercheck_${layer} ${PROJECT_SOURCE_DIR}/cmake/layercheck.cpp)
      set_target_properties(layercheck_${layer} PROPERTIES AUTOMOC OFF
        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/layercheck)
      target_link_libraries(layercheck_${layer} PRIVATE ${layers})
    endif()
  endforeach()
endfunction()
