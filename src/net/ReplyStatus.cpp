/*
 * A transfer error is checked first, so a download that got a 200 and then failed reports its
 * failure, not success.
 */
#include "net/ReplyStatus.h"

namespace vendaro {

std::optional<Error> replyStatusFailure(const HttpReply& reply) {
    if (reply.transferError)
        return *reply.transferError;
    if (reply.status == 0)
        return AppError::invalidReply();
    if (reply.status == 429)
        return AppError::rateLimited();
    if (reply.status != 200)
        return AppError::http(reply.status);
    return std::nullopt;
}

} // namespace vendaro
