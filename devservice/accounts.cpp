/*
 * Keeps organizations, accounts, password hashes, sign-in tokens and one-time codes in memory
 * behind a single mutex. Public methods take the lock themselves, while the helpers that read or
 * change the maps without locking expect the caller to hold it. A code is issued for a phone and a
 * purpose, then used up by sign-in, registration or password reset. Every successful route ends in
 * signInLocked, whose token accountForToken later turns back into an account. Refusals are thrown
 * as HttpError with the status to answer.
 */
#include "accounts.h"

#include "crypto.h"

#include <algorithm>
#include <cctype>

namespace ondrel::dev {

namespace {

// Wrong guesses that one issued code survives is one fewer than this; the fifth removes it.
constexpr int maxCodeFailures = 5;

// Used to compare organization names. The cast to unsigned char matters because tolower is
// undefined for negative values, which UTF-8 bytes can be when char is signed.
std::string lowerAscii(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Accepts 1 to 20 characters, each a digit or '+'; anything else is answered with 422.
void checkPhone(const std::string &phone)
{
    const bool digits = !phone.empty() && phone.size() <= 20 && std::all_of(phone.begin(), phone.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) || c == '+';
    });
    if (!digits) throw HttpError(422, "手机号格式不正确");
}

// One random byte gives one digit. The result stays a string, so leading zeros survive: "004217"
// keeps its six characters.
std::string randomDigits(std::size_t count)
{
    const std::string bytes = randomBytes(count);
    std::string out;
    for (const unsigned char b : bytes)
        out.push_back(static_cast<char>('0' + b % 10));
    return out;
}

} // namespace

AccountStore::AccountStore(Settings s) : settings(s) {}

// Empties every map and restarts ids at 1, but leaves the settings as they are.
void AccountStore::clear()
{
    const std::lock_guard lock(mutex);
    organizations.clear();
    accountsById.clear();
    credentials.clear();
    tokens.clear();
    codes.clear();
    nextOrganizationId = 1;
    nextAccountId = 1;
}

std::int64_t AccountStore::addOrganization(const std::string &name, bool openForRegistration, std::int64_t id)
{
    const std::lock_guard lock(mutex);
    // Zero or a negative id asks for the next free one. After an explicit id 10 the counter stands
    // at 11, and a later explicit 5 leaves it there, so automatic ids do not collide with given
    // ones. An id already present is overwritten.
    if (id <= 0) id = nextOrganizationId;
    nextOrganizationId = std::max(nextOrganizationId, id + 1);
    organizations[id] = Organization{id, name, openForRegistration};
    return id;
}

std::int64_t AccountStore::addAccount(Account account, const std::string &password)
{
    // The deliberately slow hash runs before the lock is taken, so other requests are not held up
    // by it.
    Credential credential = hashPassword(password);
    const std::lock_guard lock(mutex);
    if (account.id <= 0) account.id = nextAccountId;
    nextAccountId = std::max(nextAccountId, account.id + 1);
    // Copied out because `account` is moved from on the next line.
    const std::int64_t id = account.id;
    accountsById[id] = std::move(account);
    credentials[id] = std::move(credential);
    return id;
}

// Each call draws a fresh salt, so equal passwords get different hashes. The iteration count is
// stored beside the hash, so a credential can be checked with the count it was made with.
AccountStore::Credential AccountStore::hashPassword(const std::string &password) const
{
    Credential c;
    c.salt = randomBytes(16);
    c.iterations = settings.passwordIterations;
    c.hash = pbkdf2Sha256(password, c.salt, c.iterations, 32);
    return c;
}

// The caller holds the mutex. Hashes the given password with the stored salt and count and
// compares the results; an account without a credential never matches.
bool AccountStore::passwordMatches(std::int64_t accountId, const std::string &password) const
{
    const auto it = credentials.find(accountId);
    if (it == credentials.end()) return false;
    return equalSecrets(pbkdf2Sha256(password, it->second.salt, it->second.iterations, 32), it->second.hash);
}

// The caller holds the mutex and must keep it while using the pointer, which leads into the map.
// An empty phone finds nothing, so accounts without one cannot be matched by accident.
const Account *AccountStore::byPhoneLocked(const std::string &phone) const
{
    for (const auto &[id, account] : accountsById)
        if (!phone.empty() && account.phone == phone) return &account;
    return nullptr;
}

SignIn AccountStore::loginPassword(const std::string &name, const std::string &password)
{
    const std::lock_guard lock(mutex);
    const Account *found = nullptr;
    for (const auto &[id, account] : accountsById) {
        // The name may be a username or a phone number. The empty-phone test stops an empty name
        // from matching an account that has no phone.
        if (account.username == name || (!account.phone.empty() && account.phone == name)) {
            found = &account;
            break;
        }
    }
    // The hash is computed for unknown accounts too, so both refusals take the same time.
    const bool ok = found ? passwordMatches(found->id, password)
                          : (pbkdf2Sha256(password, "unknown-account", settings.passwordIterations, 32), false);
    // One answer for an unknown name and a wrong password. Past this line `found` is not null,
    // because `ok` can only be true with an account.
    if (!ok) throw HttpError(401, "账号或密码错误");
    return signInLocked(found->id);
}

// Returns the code to the caller and does not look at whether the phone is registered. A repeated
// request replaces the earlier code for the same phone and purpose, with a new lifetime and no
// failures counted.
std::string AccountStore::issueCode(const std::string &phone, const std::string &purpose)
{
    checkPhone(phone);
    if (purpose != "login" && purpose != "register" && purpose != "reset") throw HttpError(422, "验证码用途无效");
    const std::lock_guard lock(mutex);
    CodeEntry entry{randomDigits(6), Clock::now() + settings.codeLifetime, 0};
    codes[{phone, purpose}] = entry;
    return entry.code;
}

// The caller holds the mutex. Returning normally means the code was right and is now gone; a
// missing, expired or wrong code gives the same 400.
void AccountStore::consumeCode(const std::string &phone, const std::string &purpose, const std::string &code)
{
    const auto it = codes.find({phone, purpose});
    if (it == codes.end() || it->second.expires <= Clock::now()) throw HttpError(400, "验证码错误或已过期");
    if (!equalSecrets(it->second.code, code)) {
        // Counts before comparing: four wrong guesses leave the entry in place, the fifth erases
        // it, and after that even the right code is refused.
        if (++it->second.failures >= maxCodeFailures) codes.erase(it);
        throw HttpError(400, "验证码错误或已过期");
    }
    codes.erase(it);
}

SignIn AccountStore::loginCode(const std::string &phone, const std::string &code)
{
    const std::lock_guard lock(mutex);
    // Comes before the account lookup, so only someone with a valid code learns that a number is
    // unregistered. The code is spent either way.
    consumeCode(phone, "login", code);
    const Account *account = byPhoneLocked(phone);
    if (!account) throw HttpError(404, "手机号未注册");
    return signInLocked(account->id);
}

SignIn AccountStore::registerAccount(const std::string &phone, const std::string &code, const std::string &displayName,
                                     const std::string &password, std::optional<std::int64_t> organizationId,
                                     std::optional<std::string> organizationName)
{
    checkPhone(phone);
    if (displayName.empty() || password.empty() || code.empty())
        throw HttpError(422, "请填写显示名、手机号、验证码和密码");
    if (utf16Length(displayName) > 64) throw HttpError(422, "显示名最多 64 个字符");
    if (utf16Length(password) < 6 || utf16Length(password) > 72) throw HttpError(422, "密码须为 6–72 位");
    // Equal has_value() results mean that both or neither were given, so exactly one of an
    // existing id and a new name gets through.
    if (organizationId.has_value() == organizationName.has_value() || (organizationId && *organizationId < 1) ||
        (organizationName && (organizationName->empty() || utf16Length(*organizationName) > 80)))
        throw HttpError(422, "请选择所在组织，或填写新组织名称（1～80字符）");

    Credential credential = hashPassword(password);
    const std::lock_guard lock(mutex);
    if (organizationId) {
        const auto org = organizations.find(*organizationId);
        // A closed organization gets the same answer as one that does not exist.
        if (org == organizations.end() || !org->second.openForRegistration) throw HttpError(400, "所属组织不存在");
    } else {
        // Names that differ only in ASCII case count as the same: with "Acme" present, "ACME" is
        // refused. Closed organizations are compared too.
        const std::string wanted = lowerAscii(*organizationName);
        for (const auto &[id, org] : organizations)
            if (lowerAscii(org.name) == wanted) throw HttpError(409, "组织名称已存在，请从列表选择");
    }
    for (const auto &[id, account] : accountsById)
        if (account.phone == phone || account.username == phone)
            throw HttpError(409, "手机号或组织名称已存在，请刷新后重试");
    // Placed after the other checks, so a refusal over the organization or a taken number leaves
    // the code usable, and before the first change, so a bad code creates nothing.
    consumeCode(phone, "register", code);

    std::int64_t orgId = organizationId.value_or(0);
    if (!organizationId) {
        orgId = nextOrganizationId++;
        organizations[orgId] = Organization{orgId, *organizationName, true};
    }
    // The phone number doubles as the username, which is why the duplicate check above compares it
    // with both fields.
    Account account{nextAccountId++, phone, phone, displayName, "collector", orgId};
    const std::int64_t id = account.id;
    accountsById[id] = std::move(account);
    credentials[id] = std::move(credential);
    return signInLocked(id);
}

SignIn AccountStore::resetPassword(const std::string &phone, const std::string &code, const std::string &password)
{
    if (utf16Length(password) < 6) throw HttpError(422, "密码至少 6 位");
    // This limit counts bytes, whereas the minimum above counts characters through utf16Length.
    if (password.size() > 1024) throw HttpError(422, "密码过长");
    Credential credential = hashPassword(password);
    const std::lock_guard lock(mutex);
    consumeCode(phone, "reset", code);
    const Account *account = byPhoneLocked(phone);
    if (!account) throw HttpError(404, "手机号未注册");
    const std::int64_t id = account->id;
    credentials[id] = std::move(credential);
    // A new password ends every session that the old one opened.
    std::erase_if(tokens, [id](const auto &entry) { return entry.second.accountId == id; });
    // Must follow the erase above, which would otherwise remove the new token along with the old
    // ones.
    return signInLocked(id);
}

// The caller holds the mutex, and the account must exist because at() throws otherwise. The map is
// keyed by the token's SHA-256, so the plain token exists only in the returned result.
SignIn AccountStore::signInLocked(std::int64_t accountId)
{
    SignIn result;
    result.token = randomToken(32);
    tokens[sha256Hex(result.token)] = TokenEntry{accountId, Clock::now() + settings.tokenLifetime};
    result.user = userJsonLocked(accountsById.at(accountId));
    return result;
}

Json AccountStore::organizationsOpenForRegistration() const
{
    const std::lock_guard lock(mutex);
    Json list = Json::array();
    for (const auto &[id, org] : organizations)
        if (org.openForRegistration) list.push_back(Json{{"id", id}, {"name", org.name}});
    return list;
}

// Hashes the token to find its entry. Empty, unknown and expired tokens, and those whose account
// is gone, all give nothing; the exact moment of expiry already counts as expired. The account is
// returned as a copy, usable after the lock is released.
std::optional<Account> AccountStore::accountForToken(const std::string &token) const
{
    if (token.empty()) return std::nullopt;
    const std::lock_guard lock(mutex);
    const auto it = tokens.find(sha256Hex(token));
    if (it == tokens.end() || it->second.expires <= Clock::now()) return std::nullopt;
    const auto account = accountsById.find(it->second.accountId);
    if (account == accountsById.end()) return std::nullopt;
    return account->second;
}

Json AccountStore::updateDisplayName(std::int64_t accountId, const std::string &displayName)
{
    if (displayName.empty() || utf16Length(displayName) > 64) throw HttpError(422, "姓名须为 1～64 字符");
    const std::lock_guard lock(mutex);
    // at() throws for an unknown id, so callers pass one they got from a known account.
    Account &account = accountsById.at(accountId);
    account.displayName = displayName;
    return userJsonLocked(account);
}

Json AccountStore::userJson(std::int64_t accountId) const
{
    const std::lock_guard lock(mutex);
    return userJsonLocked(accountsById.at(accountId));
}

// The caller holds the mutex. Both organization keys are present in every result: both null
// without an organization, and only the name null when the id matches none.
Json AccountStore::userJsonLocked(const Account &account) const
{
    Json user{{"id", account.id},
              {"username", account.username},
              {"phone", account.phone},
              {"display_name", account.displayName},
              {"role", account.role}};
    if (account.organizationId) {
        user["organization_id"] = *account.organizationId;
        const auto org = organizations.find(*account.organizationId);
        user["organization_name"] = org == organizations.end() ? Json(nullptr) : Json(org->second.name);
    } else {
        user["organization_id"] = nullptr;
        user["organization_name"] = nullptr;
    }
    return user;
}

std::optional<Account> AccountStore::findByUsername(const std::string &username) const
{
    const std::lock_guard lock(mutex);
    for (const auto &[id, account] : accountsById)
        if (account.username == username) return account;
    return std::nullopt;
}

std::optional<Account> AccountStore::findById(std::int64_t id) const
{
    const std::lock_guard lock(mutex);
    const auto it = accountsById.find(id);
    if (it == accountsById.end()) return std::nullopt;
    return it->second;
}

// Returns copies, a snapshot that later changes to the store do not touch.
std::vector<Account> AccountStore::accounts() const
{
    const std::lock_guard lock(mutex);
    std::vector<Account> out;
    for (const auto &[id, account] : accountsById)
        out.push_back(account);
    return out;
}

// Applies to tokens issued from now on; existing ones keep the expiry stored when they were made.
void AccountStore::setTokenLifetime(std::chrono::seconds lifetime)
{
    const std::lock_guard lock(mutex);
    settings.tokenLifetime = lifetime;
}

std::chrono::seconds AccountStore::tokenLifetime() const
{
    const std::lock_guard lock(mutex);
    return settings.tokenLifetime;
}

void AccountStore::expireAllTokens()
{
    const std::lock_guard lock(mutex);
    // Dated one second back, so every current token fails the expiry test at once. The entries
    // stay in the map, and new sign-ins work as usual.
    const auto past = Clock::now() - std::chrono::seconds(1);
    for (auto &[hash, entry] : tokens)
        entry.expires = past;
}

} // namespace ondrel::dev
