// A request the server turns down, with the HTTP status that says why and a
// message for the client's user. Any other error is the server's own
// failure: the client sees a fixed text and the operator's log the cause.
#pragma once

#include <string>
#include <utility>

#include "internal/base/error.h"

namespace velto::rendezvous {

struct Refusal {
  int status = 400;
};

inline base::Error Refuse(int status, std::string message) {
  return base::Error::WithDetail(std::move(message), Refusal{status});
}

// The refusal's status; 0 when err is not a refusal.
inline int RefusalStatus(const base::Error& err) {
  const Refusal* refusal = err.Find<Refusal>();
  return refusal ? refusal->status : 0;
}

}  // namespace velto::rendezvous
