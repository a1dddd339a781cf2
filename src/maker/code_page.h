// Code page 437, the character set of the DOS machines the archives were
// made for: the DOS patcher and the Windows one (platform/windows.cpp) read
// every name of the archive in it.
#pragma once

#include <string>
#include <string_view>

namespace vorn::maker {

// bytes read as text of code page 437, written in UTF-8: what a name of
// the archive is to the DOS and Windows patchers.  ASCII stays itself.
std::string code_page_437_text(std::string_view bytes);

}  // namespace vorn::maker
