# Writes the page file IN as the C++ constant qel::desktop::kPage into OUT.
file(READ ${IN} content)
string(FIND "${content}" ")QELPAGE\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the raw-string terminator")
endif()
file(WRITE ${OUT} "// Generated from page.html at build time.\n#include \"services/desktop/desktop_page.h\"\n\nnamespace qel::desktop {\n\nconst std::string_view kPage = R\"QELPAGE(${content})QELPAGE\";\n\n}  // namespace qel::desktop\n")
