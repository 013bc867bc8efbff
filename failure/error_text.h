#pragma once

#include <string>

namespace velkor {

// The system's text for an errno value ("No such file or directory"), safe
// to call from any thread, unlike strerror.
std::string error_text(int code);

}  // namespace velkor
