#pragma once

#include "errors/Error.h"
#include "net/HttpSession.h"

#include <optional>

namespace vendaro {

// The failure a reply stands for before its body is looked at, in the order every request
// of the program checks it: a transfer error as it is, no HTTP reply at all as invalidReply,
// 429 as rateLimited, any other status but 200 as http(status). None for a 200 reply.
std::optional<Error> replyStatusFailure(const HttpReply& reply);

} // namespace vendaro
