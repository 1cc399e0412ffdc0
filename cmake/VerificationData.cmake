# The verification data the agent embeds at ":/": its digest lists, the
# maker's package-signing keys with their table, and the default package
# names. Never committed: the product build names the maker's directory,
# the test build generates a set of its own.
#
#   KIV_VERIFICATION_DATA_DIR   a directory of the maker's data; checked at
#                               configure, a malformed file fails it
#   KIV_TEST_VERIFICATION_DATA  generate the test set into <build>/testset/
#                               with sim/fixtures/make-verification-data
#
# Without either the agent embeds nothing and every verification fails.
# kiv_verification_data(<target>) defines the object library that holds
# the resources; the agent and the tests that need the data link it.

include(${CMAKE_CURRENT_LIST_DIR}/CheckVerificationData.cmake)

set(KIV_VERIFICATION_DATA_DIR "" CACHE PATH "Directory of the verification data to embed")
option(KIV_TEST_VERIFICATION_DATA "Generate and embed the test verification data" OFF)

if(KIV_VERIFICATION_DATA_DIR AND KIV_TEST_VERIFICATION_DATA)
  message(FATAL_ERROR "KIV_VERIFICATION_DATA_DIR and KIV_TEST_VERIFICATION_DATA exclude each other")
endif()

find_program(KIV_GPG gpg)

function(kiv_verification_data target)
  set(qrc ${CMAKE_BINARY_DIR}/verificationdata/verificationdata.qrc)
  set(cpp ${CMAKE_BINARY_DIR}/verificationdata/qrc_verificationdata.cpp)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/verificationdata)

  if(KIV_VERIFICATION_DATA_DIR)
    get_filename_component(dir "${KIV_VERIFICATION_DATA_DIR}" ABSOLUTE)
    if(NOT IS_DIRECTORY "${dir}")
      message(FATAL_ERROR "verification data: ${dir} is not a directory")
    endif()
    if(NOT KIV_GPG)
      message(FATAL_ERROR "verification data: gpg is needed to check the keys (Debian package gpg)")
    endif()
    kiv_check_verification_data("${dir}" "${KIV_GPG}" present missing)
    if(missing)
      string(REPLACE ";" ", " text "${missing}")
      message(WARNING "verification data: ${dir} lacks ${text}; their checks fail closed")
    endif()
    # Lists of other engine versions are never embedded.
    file(GLOB extra RELATIVE "${dir}" "${dir}/rux*.sha512")
    list(REMOVE_ITEM extra ${KIV_VERIFICATION_LISTS})
    if(extra)
      string(REPLACE ";" ", " text "${extra}")
      message(WARNING "verification data: ${text} not embedded (no such engine version)")
    endif()
    kiv_write_verification_qrc(${qrc} "${dir}" "${present}")
    set(depends "")
    foreach(name IN LISTS present)
      list(APPEND depends "${dir}/${name}")
    endforeach()
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${depends})
  elseif(KIV_TEST_VERIFICATION_DATA)
    set(testset ${CMAKE_BINARY_DIR}/testset)
    set(stamp ${testset}/.complete)
    add_custom_command(OUTPUT ${stamp} ${qrc}
      COMMAND ${PROJECT_SOURCE_DIR}/sim/fixtures/make-verification-data
              --fake $<TARGET_FILE:kiv-fakerux> --droptable $<TARGET_FILE:vrrux_drop_table_x64>
              ${testset}
      COMMAND ${CMAKE_COMMAND} -DKIV_CHECK_DIR=${testset}/data -DKIV_CHECK_QRC=${qrc}
              -DKIV_CHECK_QUIET=ON -P ${PROJECT_SOURCE_DIR}/cmake/CheckVerificationData.cmake
      COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
      DEPENDS kiv-fakerux vrrux_drop_table_x64
              ${PROJECT_SOURCE_DIR}/sim/fixtures/make-verification-data
              ${PROJECT_SOURCE_DIR}/sim/fixtures/make-packages
              ${PROJECT_SOURCE_DIR}/sim/engine/make-engine-dir.sh
              ${PROJECT_SOURCE_DIR}/cmake/CheckVerificationData.cmake
      COMMENT "Generating the test verification data set"
      VERBATIM)
    set(depends ${stamp})
  else()
    message(WARNING "verification data: neither KIV_VERIFICATION_DATA_DIR nor "
                    "KIV_TEST_VERIFICATION_DATA is set; the agent embeds no digest lists or "
                    "keys, and every package and engine verification fails")
    kiv_write_verification_qrc(${qrc} "" "")
    set(depends "")
  endif()

  add_custom_command(OUTPUT ${cpp}
    COMMAND Qt5::rcc --name verificationdata -o ${cpp} ${qrc}
    DEPENDS ${qrc} ${depends}
    VERBATIM)
  add_library(${target} OBJECT ${cpp})
  set_target_properties(${target} PROPERTIES AUTOMOC OFF AUTORCC OFF)
  target_link_libraries(${target} PUBLIC Qt5::Core)
endfunction()
