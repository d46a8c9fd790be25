# Writes a text file for the Windows ZIP with CR LF line ends: a manual page rendered as plain text
# for Windows (MANUAL_PAGE set), or any other text file as it is.
# cmake -DINPUT=... -DOUTPUT=... [-DMANUAL_PAGE=ON] -P windows-text.cmake
if(MANUAL_PAGE)
  # Plain ASCII without overstrikes or escape sequences, 78 columns, for Notepad; the page's Windows
  # sections in place of its Linux ones; no word hyphenated at a line's end (HY=0), so that a path or
  # a command stays whole to copy.
  execute_process(COMMAND groff -man -Tascii -P-cbou -rLL=78n -rHY=0 -rwindows=1 ${INPUT}
                  OUTPUT_VARIABLE text RESULT_VARIABLE failed ENCODING UTF-8)
  if(failed)
    message(FATAL_ERROR "groff could not render ${INPUT}")
  endif()
else()
  file(READ ${INPUT} text)
endif()
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUTPUT} "${text}")
