/*
 * Writes a request state to a stream as its enumerator's name.
 */
#include "net/request_state.h"

namespace velkor::net {

std::ostream& operator<<(std::ostream& out, RequestState state) {
  switch (state) {
    case RequestState::NotStarted:
      return out << "NotStarted";
    case RequestState::InProgress:
      return out << "InProgress";
    case RequestState::Done:
      return out << "Done";
    case RequestState::Aborted:
      return out << "Aborted";
    case RequestState::Failed:
      return out << "Failed";
  }
  // Reached only by a value that matches no enumerator; 7, for example, prints as RequestState(7).
  return out << "RequestState(" << static_cast<std::int32_t>(state) << ")";
}

}  // namespace velkor::net
