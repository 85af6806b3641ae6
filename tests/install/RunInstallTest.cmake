# Installs a build tree into a scratch prefix, runs the installed programs from
# there, then builds and runs the consumer programs against that prefix twice:
# through find_package(Tolv) and through pkg-config's tolv-info module. Nothing
# is given a run path or LD_LIBRARY_PATH: the installed tree must carry its own.
#
# Expects: BUILD_DIR, PREFIX, WORK_DIR, CONSUMER_DIR, LIBDIR, GENERATOR,
# CXX_COMPILER, SPANK (whether tolv-spank.so was built), MAN_PAGES (the file names of the man
# pages the build made, comma-separated, empty without pandoc), and optionally EXTRA_FLAGS
# (e.g. sanitizer flags the libraries were built with; the consumer needs them to link).

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${command}\n${out}\n${err}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${PREFIX} ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})
foreach(header info/TolvException info/ResultSet info/MsgCat propertyutil/Properties)
  if(NOT EXISTS ${PREFIX}/include/tolv/${header})
    message(FATAL_ERROR "not installed: include/tolv/${header}")
  endif()
endforeach()

unset(ENV{LD_LIBRARY_PATH})

message(STATUS "installed programs")
run(${PREFIX}/bin/tolv-job --version)
if(NOT output MATCHES "^tolv-job [0-9]")
  message(FATAL_ERROR "tolv-job --version printed: ${output}")
endif()
if(EXISTS ${PREFIX}/bin/tolv-servlet)
  run(${PREFIX}/bin/tolv-servlet --help)
endif()
run(${PREFIX}/bin/tolv --version)
if(NOT output MATCHES "^tolv [0-9]")
  message(FATAL_ERROR "tolv --version printed: ${output}")
endif()
run(${PREFIX}/bin/tolv-note --version)
if(NOT output MATCHES "^tolv-note [0-9]")
  message(FATAL_ERROR "tolv-note --version printed: ${output}")
endif()
# The SLURM site integration: the launcher and the epilog, programs, and the plugin where
# <slurm/spank.h> was found.
set(slurm_files tolv-slurm-task tolv-slurm-epilog)
if(SPANK)
  list(APPEND slurm_files tolv-spank.so)
endif()
foreach(file IN LISTS slurm_files)
  if(NOT EXISTS ${PREFIX}/${LIBDIR}/tolv/slurm/${file})
    message(FATAL_ERROR "not installed: ${LIBDIR}/tolv/slurm/${file}")
  endif()
endforeach()
run(sh -n ${PREFIX}/${LIBDIR}/tolv/slurm/tolv-slurm-epilog)
run(sh -n ${PREFIX}/${LIBDIR}/tolv/slurm/tolv-slurm-task)
# The man pages the build made: each one is installed and renders.
string(REPLACE "," ";" man_pages "${MAN_PAGES}")
find_program(MAN man)
foreach(page IN LISTS man_pages)
  if(NOT EXISTS ${PREFIX}/share/man/man1/${page})
    message(FATAL_ERROR "not installed: share/man/man1/${page}")
  endif()
  if(MAN)
    run(${MAN} -l ${PREFIX}/share/man/man1/${page})
    if(NOT output MATCHES "NAME")
      message(FATAL_ERROR "man -l ${page} printed: ${output}")
    endif()
  endif()
endforeach()
foreach(file share/bash-completion/completions/tolv share/zsh/vendor-completions/_tolv)
  if(NOT EXISTS ${PREFIX}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

# The info-only consumer reads no configuration: without HEAD_PATH and HOME it
# takes the converter's documented refusal.
function(run_info_only program)
  set(home "$ENV{HOME}")
  unset(ENV{HEAD_PATH})
  unset(ENV{HOME})
  run(${program})
  set(ENV{HOME} "${home}")
  message(STATUS "${output}")
endfunction()

message(STATUS "consumer through find_package(Tolv)")
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/cmake -G ${GENERATOR}
  -DCMAKE_PREFIX_PATH=${PREFIX}
  -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
  "-DCMAKE_CXX_FLAGS=${EXTRA_FLAGS}"
  "-DCMAKE_EXE_LINKER_FLAGS=${EXTRA_FLAGS}"
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
  -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON)
file(STRINGS ${WORK_DIR}/cmake/CMakeCache.txt found REGEX "^Tolv_DIR:")
if(NOT found MATCHES "^Tolv_DIR:[A-Z]+=${PREFIX}/")
  message(FATAL_ERROR "find_package(Tolv) did not use the installed prefix: ${found}")
endif()
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake)
run(${WORK_DIR}/cmake/tolv-consumer)
message(STATUS "${output}")
run_info_only(${WORK_DIR}/cmake/tolv-info-consumer)

message(STATUS "consumer through pkg-config tolv-info")
set(ENV{PKG_CONFIG_PATH} ${PREFIX}/${LIBDIR}/pkgconfig)
run(pkg-config --cflags --libs tolv-info)
string(STRIP "${output}" pkgflags)
separate_arguments(pkgflags UNIX_COMMAND "${pkgflags}")
separate_arguments(extra UNIX_COMMAND "${EXTRA_FLAGS}")
run(${CXX_COMPILER} -std=c++17 -Wall -Wextra ${extra} ${CONSUMER_DIR}/main.cpp ${pkgflags}
  -o ${WORK_DIR}/pkg-consumer)
run(${WORK_DIR}/pkg-consumer)
message(STATUS "${output}")
run(${CXX_COMPILER} -std=c++17 -Wall -Wextra ${extra} -Wl,--as-needed ${CONSUMER_DIR}/info_only.cpp ${pkgflags}
  -o ${WORK_DIR}/pkg-info-consumer)
run_info_only(${WORK_DIR}/pkg-info-consumer)

message(STATUS "installed tolv-run loads its monitoring module")
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=HEAD_PATH --unset=HOME --unset=TOLV_SERVLET
                  ${PREFIX}/bin/tolv-run --servlet http://127.0.0.1:1/tolv --tail 1 --
                  ${CMAKE_COMMAND} -E echo wrapped
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
# With a servlet that does not answer the producers cannot register: the module loaded, found the
# schema installed beside it and tried; a module that is missing or cannot load its libraries, or
# a schema it cannot find, says so instead.
if(NOT rc EQUAL 0 OR NOT out STREQUAL "wrapped\n" OR NOT err MATCHES "monitoring unavailable: error in registerproducer")
  message(FATAL_ERROR "installed tolv-run: status ${rc}, output '${out}', error '${err}'")
endif()
