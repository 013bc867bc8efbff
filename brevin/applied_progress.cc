#include "brevin/applied_progress.h"

namespace velkor::brevin {

double applied_progress(std::size_t applied, std::size_t count) {
  // Compared before dividing: the last step is 100 exactly, not 100 give
  // or take a rounding.
  if (count == 0 || applied >= count) return 100;
  return 85 + 15 * (static_cast<double>(applied) / static_cast<double>(count));
}

}  // namespace velkor::brevin
