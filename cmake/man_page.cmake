cmake_policy(VERSION 3.25)
# Writes vorn(1) from the help vorn prints: the overview of `vorn --help`
# and each command's `vorn help COMMAND`, as they are, so that the page
# holds every command and option the program knows.
execute_process(COMMAND ${VORN} --help OUTPUT_VARIABLE overview COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${VORN} --version OUTPUT_VARIABLE version COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCH "^vorn [^\n]*" version "${version}")

# Text as roff: a backslash doubled, a leading dot or quote guarded.
function(roff text out)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

roff("${overview}" overview)
set(page ".TH VORN 1 \"\" \"${version}\" \"User Commands\"\n")
string(APPEND page ".SH NAME\nvorn \\- make, list and apply self-extracting directory patches\n")
string(APPEND page ".SH SYNOPSIS\n.nf\n${overview}.fi\n")
string(REGEX MATCHALL "\n  [a-z]+ " names "${overview}")
foreach(name ${names})
  string(STRIP "${name}" name)
  execute_process(COMMAND ${VORN} help ${name} OUTPUT_VARIABLE help COMMAND_ERROR_IS_FATAL ANY)
  roff("${help}" help)
  string(TOUPPER "${name}" title)
  string(APPEND page ".SH VORN ${title}\n.nf\n${help}.fi\n")
endforeach()
string(APPEND page ".SH FILES\n.TP\n"
  ".I ../lib/vorn/vornpatch, ../lib/vorn/vornpatch.exe, ../lib/vorn/vornpatch-win.exe\n"
  "The native, the DOS and the Windows stub, looked for beside the vorn program first, then in "
  "../lib/vorn/ from it; \\fBvorn \\-\\-version\\fR says which it found.\n")
string(APPEND page ".SH EXIT STATUS\nEach command's section states its own; 2 is a usage error.\n")
file(WRITE ${OUT} "${page}")
