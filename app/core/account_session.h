#pragma once

#include <QString>

#include <memory>
#include <optional>

namespace ondrel {

class OndrelApi;

// The signed-in account: who it is, its token, and the service client that speaks for it. Every sign-in attempt,
// sign-out and service change moves the generation on, so an answer that arrives afterwards is dropped.
class AccountSession final
{
public:
    AccountSession() = default;
    ~AccountSession();
    AccountSession(const AccountSession &) = delete;
    AccountSession &operator=(const AccountSession &) = delete;

    bool signedIn = false;
    QString username;
    QString displayName;
    QString phone;
    QString role;
    QString organizationName;
    QString token;
    std::optional<QString> notice;

    int generation() const { return sessionGeneration; }
    void advanceGeneration() { ++sessionGeneration; }

    const std::shared_ptr<OndrelApi> &client() const { return api; }
    // Replaces the client; the previous one is closed so that its calls in flight end now.
    void replaceClient(std::shared_ptr<OndrelApi> next);
    // Forgets the account and its token and closes its client.
    void dropAccount();

private:
    int sessionGeneration = 0;
    std::shared_ptr<OndrelApi> api;
};

} // namespace ondrel
