# cmake -DBUILD_DIR=<build> -DTREE=<dir> -P InstallTree.cmake
#
# Installs the agent component of BUILD_DIR into TREE (as DESTDIR), beside
# it first and then renamed into place, so a reader never sees half a tree.
# Writes TREE.stamp last.
foreach(var BUILD_DIR TREE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "InstallTree.cmake needs -D${var}=...")
  endif()
endforeach()
set(new "${TREE}.new")
set(old "${TREE}.old")
file(REMOVE_RECURSE "${new}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${new} ${CMAKE_COMMAND} --install ${BUILD_DIR}
    --component agent
  RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  file(REMOVE_RECURSE "${new}")
  message(FATAL_ERROR "installing the agent into ${new} failed (${status})")
endif()
file(REMOVE_RECURSE "${old}")
if(EXISTS "${TREE}")
  file(RENAME "${TREE}" "${old}")
endif()
file(RENAME "${new}" "${TREE}")
file(REMOVE_RECURSE "${old}")
file(TOUCH "${TREE}.stamp")
