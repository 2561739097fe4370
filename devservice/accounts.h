#pragma once

#include "http_types.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ondrel::dev {

struct Organization
{
    std::int64_t id = 0;
    std::string name;
    bool openForRegistration = true;
};

struct Account
{
    std::int64_t id = 0;
    std::string username;
    std::string phone;
    std::string displayName;
    std::string role; // "collector", "org_admin", "admin", "system_admin"
    std::optional<std::int64_t> organizationId;
};

struct SignIn
{
    std::string token;
    Json user;
};

// Organizations, accounts with salted PBKDF2 password hashes, expiring bearer tokens and one-time codes.
// Thread-safe: every method takes the store's lock.
class AccountStore final
{
public:
    using Clock = std::chrono::steady_clock;

    struct Settings
    {
        int passwordIterations = 100000;
        std::chrono::seconds tokenLifetime{12 * 3600};
        std::chrono::seconds codeLifetime{300};
    };

    explicit AccountStore(Settings settings);

    void clear();
    std::int64_t addOrganization(const std::string &name, bool openForRegistration, std::int64_t id = 0);
    std::int64_t addAccount(Account account, const std::string &password);

    SignIn loginPassword(const std::string &account, const std::string &password);
    SignIn loginCode(const std::string &phone, const std::string &code);
    std::string issueCode(const std::string &phone, const std::string &purpose);
    SignIn registerAccount(const std::string &phone, const std::string &code, const std::string &displayName,
                           const std::string &password, std::optional<std::int64_t> organizationId,
                           std::optional<std::string> organizationName);
    SignIn resetPassword(const std::string &phone, const std::string &code, const std::string &password);

    Json organizationsOpenForRegistration() const;
    // The account a bearer token belongs to; none when unknown or expired.
    std::optional<Account> accountForToken(const std::string &token) const;
    Json updateDisplayName(std::int64_t accountId, const std::string &displayName);
    Json userJson(std::int64_t accountId) const;

    std::optional<Account> findByUsername(const std::string &username) const;
    std::optional<Account> findById(std::int64_t id) const;
    std::vector<Account> accounts() const;
    // Tokens issued from now on live this long; already issued ones keep their expiry.
    void setTokenLifetime(std::chrono::seconds lifetime);
    std::chrono::seconds tokenLifetime() const;
    // Makes every issued token expired at once (so tests need no clock).
    void expireAllTokens();

private:
    struct Credential
    {
        std::string salt;
        std::string hash;
        int iterations = 0;
    };
    struct TokenEntry
    {
        std::int64_t accountId = 0;
        Clock::time_point expires;
    };
    struct CodeEntry
    {
        std::string code;
        Clock::time_point expires;
        int failures = 0;
    };

    Credential hashPassword(const std::string &password) const;
    bool passwordMatches(std::int64_t accountId, const std::string &password) const;
    void consumeCode(const std::string &phone, const std::string &purpose, const std::string &code);
    SignIn signInLocked(std::int64_t accountId);
    Json userJsonLocked(const Account &account) const;
    const Account *byPhoneLocked(const std::string &phone) const;

    mutable std::mutex mutex;
    Settings settings;
    std::map<std::int64_t, Organization> organizations;
    std::map<std::int64_t, Account> accountsById;
    std::map<std::int64_t, Credential> credentials;
    std::map<std::string, TokenEntry> tokens; // keyed by the token's SHA-256, never the token itself
    std::map<std::pair<std::string, std::string>, CodeEntry> codes;
    std::int64_t nextOrganizationId = 1;
    std::int64_t nextAccountId = 1;
};

} // namespace ondrel::dev
