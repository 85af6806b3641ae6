# Compares the long options a program's --help names with those the OPTIONS section of its man
# page names, both ways, and fails naming every option found in one but not the other.
#
# Expects: PROGRAM (the built program), PAGE (its generated man page).

# The long options named in TEXT, sorted, each once.
function(long_options var text)
  string(REGEX MATCHALL "--[A-Za-z][A-Za-z0-9-]*" found "${text}")
  set(options "")
  foreach(option IN LISTS found)
    string(REGEX REPLACE "-+$" "" option "${option}")
    list(APPEND options "${option}")
  endforeach()
  list(REMOVE_DUPLICATES options)
  list(SORT options)
  set(${var} "${options}" PARENT_SCOPE)
endfunction()

execute_process(COMMAND ${PROGRAM} --help
  RESULT_VARIABLE rc OUTPUT_VARIABLE help ERROR_VARIABLE err TIMEOUT 20)
if(NOT rc EQUAL 0 OR help STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} --help: status ${rc}, output '${help}', error '${err}'")
endif()
long_options(help_options "${help}")

if(NOT EXISTS "${PAGE}")
  message(FATAL_ERROR "no man page ${PAGE}")
endif()
file(READ "${PAGE}" page)
# The OPTIONS section: from its .SH line to the next .SH line.
string(FIND "${page}" "\n.SH OPTIONS\n" start)
if(start EQUAL -1)
  message(FATAL_ERROR "${PAGE} has no OPTIONS section")
endif()
string(SUBSTRING "${page}" ${start} -1 section)
string(SUBSTRING "${section}" 1 -1 rest)
string(FIND "${rest}" "\n.SH " end)
if(NOT end EQUAL -1)
  string(SUBSTRING "${rest}" 0 ${end} section)
endif()
# Plain text: roff's escaped hyphens and font changes undone.
string(REPLACE "\\-" "-" section "${section}")
string(REGEX REPLACE "\\\\f(\\[[A-Za-z]*\\]|[A-Za-z])" "" section "${section}")
long_options(page_options "${section}")

if(NOT help_options)
  message(FATAL_ERROR "${PROGRAM} --help names no long option:\n${help}")
endif()
set(only_help "${help_options}")
if(page_options)
  list(REMOVE_ITEM only_help ${page_options})
endif()
set(only_page "${page_options}")
list(REMOVE_ITEM only_page ${help_options})

set(problems "")
foreach(option IN LISTS only_help)
  string(APPEND problems "\n  ${option}: in --help, not in the man page's OPTIONS")
endforeach()
foreach(option IN LISTS only_page)
  string(APPEND problems "\n  ${option}: in the man page's OPTIONS, not in --help")
endforeach()
if(problems)
  message(FATAL_ERROR "${PROGRAM} and ${PAGE} disagree:${problems}")
endif()
string(REPLACE ";" " " shown "${help_options}")
message(STATUS "both name: ${shown}")
