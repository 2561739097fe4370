/*
 * Holds the rule that a service client is closed whenever the session lets go of it.
 */
#include "core/account_session.h"

#include "api/ondrel_api.h"

namespace ondrel {

AccountSession::~AccountSession()
{
    if (api) api->close();
}

void AccountSession::replaceClient(std::shared_ptr<OndrelApi> next)
{
    std::shared_ptr<OndrelApi> previous = std::exchange(api, std::move(next));
    // Passing the client already held must not close it, since it stays in use.
    if (previous && previous != api) previous->close();
}

void AccountSession::dropAccount()
{
    token.clear();
    username.clear();
    displayName.clear();
    phone.clear();
    role.clear();
    organizationName.clear();
    signedIn = false;
    replaceClient(nullptr);
}

} // namespace ondrel
