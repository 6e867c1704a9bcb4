# cmake -DPROGRAM=<executable> -DNAME=<its name> -DREADME=<README.md> -DDEFAULT_SERVER=<host:port>
#       -DOUT=<folder> -P help_matches_readme.cmake
#
# Runs PROGRAM --help and compares what it writes on its error stream with the fenced block of
# the README that follows the line "<!-- NAME --help -->". A build with another default server
# (-DKALONDRA_DEFAULT_SERVER) prints that one where the README names the usual one.
execute_process(COMMAND ${PROGRAM} --help OUTPUT_VARIABLE ignored ERROR_VARIABLE help
                RESULT_VARIABLE status)
if(NOT status EQUAL 2)
  message(FATAL_ERROR "${NAME} --help ended with ${status}, not 2")
endif()
set(stock_server "encuentro.kalondra.es:21200")
if(DEFAULT_SERVER AND NOT DEFAULT_SERVER STREQUAL stock_server)
  string(REPLACE "${DEFAULT_SERVER}" "${stock_server}" help "${help}")
endif()

file(READ ${README} readme)
set(opening "<!-- ${NAME} --help -->\n```text\n")
string(FIND "${readme}" "${opening}" start)
if(start EQUAL -1)
  message(FATAL_ERROR "README.md has no line \"<!-- ${NAME} --help -->\" followed by a ```text block")
endif()
string(LENGTH "${opening}" opening_length)
math(EXPR start "${start} + ${opening_length}")
string(SUBSTRING "${readme}" ${start} -1 rest)
string(FIND "${rest}" "```\n" end)
string(SUBSTRING "${rest}" 0 ${end} block)

if(NOT block STREQUAL help)
  file(WRITE ${OUT}/${NAME}-help.txt "${help}")
  file(WRITE ${OUT}/${NAME}-readme.txt "${block}")
  execute_process(COMMAND diff -u ${OUT}/${NAME}-readme.txt ${OUT}/${NAME}-help.txt)
  message(FATAL_ERROR "the README block of ${NAME} differs from its --help (above, - README, "
                      "+ --help): paste ${OUT}/${NAME}-help.txt into README.md")
endif()
message(STATUS "${NAME} --help matches README.md")
