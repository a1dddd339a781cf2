cmake_policy(VERSION 3.25)
# Writes IN as OUT, a text with CR LF line ends for Windows' editors: a
# manual page (MAN set) as groff lays it out for a terminal, plain ASCII
# without emphasis, since neither Windows nor its editors read roff; any
# other file as it is.
if(MAN)
  execute_process(COMMAND groff -mandoc -Tascii -P-cbou -rLL=78n ${IN}
                  OUTPUT_VARIABLE text COMMAND_ERROR_IS_FATAL ANY)
else()
  file(READ ${IN} text)
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUT} "${text}")
