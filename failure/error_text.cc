#include "failure/error_text.h"

#include <string.h>

namespace velkor {

std::string error_text(int code) {
  char buffer[256];
  // The GNU strerror_r: returns the text, in `buffer` or a static string.
  return strerror_r(code, buffer, sizeof buffer);
}

}  // namespace velkor
