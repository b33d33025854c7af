/*
 * Answers the JSON requests a client makes over its connection: login and registration, the
 * address book, groups and the session history. A request is looked up by its "type", checked on
 * the connection's strand and then posted as a closure to one of two worker queues; the closure
 * owns a copy of the Replier and answers from the worker. Login state lives in ConnectionState and
 * is mirrored in the hub, and workers change it only by dispatching back to the strand. Book,
 * group and session requests share one path, withAccount, which resolves the token in the store
 * again before the work runs. When a queue refuses the closure, the strand sends the refusal
 * itself.
 */
#include "request_service.h"

#include "log.h"
#include "validation.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <unordered_map>

namespace corvane::server {

using nlohmann::json;

namespace texts {
// These go to the client as the "error" text of a failed reply, in Italian, while log lines stay
// in English. The password texts spell out their limits (8 and 256), so they change together with
// the checks in authenticate.
const char* const notRegistered = "Dispositivo non registrato";
const char* const notLoggedIn = "Accesso non effettuato";
const char* const internalError = "Errore interno del server";
const char* const invalidRequest = "Richiesta non valida";
const char* const unsupported = "Richiesta non supportata";
const char* const badEmail = "Indirizzo e-mail non valido";
const char* const shortPassword = "La password deve avere almeno 8 caratteri";
const char* const emailTaken = "Esiste già un account con questa e-mail";
// One text for a malformed login, an unknown address and a wrong password, so that the reply does
// not tell which of them it was.
const char* const badCredentials = "Credenziali non valide";
const char* const tooManyLogins = "Troppi tentativi di accesso, riprova tra un minuto";
const char* const badDeviceId = "ID dispositivo non valido";
const char* const badAlias = "Nome non valido";
const char* const badGroup = "Gruppo non valido";
const char* const groupNotFound = "Gruppo non trovato";
const char* const badGroupName = "Nome del gruppo non valido";
const char* const badCredential = "Credenziale non valida";
const char* const notInBook = "Dispositivo non presente nella rubrica";
const char* const badFilter = "Filtro non valido";
const char* const tooManyRequests = "Troppe richieste, riprova tra poco";
const char* const longPassword = "La password può avere al massimo 256 caratteri";
const char* const tooManyAdds = "Troppi tentativi di connessione, riprova tra un minuto";
} // namespace texts

// Only a float is looked up again in the raw frame: the JSON parser turns 18446744073709551616
// (2^64) into a double, and printing that would not give the same digits back. Strings and
// integers that fit survive parsing, so they are written from the parsed value, which is also the
// fallback when no literal is found.
std::string Replier::ridText(const json& rid, std::string_view frame) {
    if (rid.is_number_float())
        if (auto literal = ridLiteral(frame))
            return *literal;
    return serialize(rid);
}

// Builds the reply by joining text: the object is serialized, substr(1) cuts off its opening
// brace, and the raw rid goes in front. With rid 7 and {"ok":true} the result is
// {"rid":7,"ok":true,"type":"reply"}. The comma after the rid needs a member behind it, which
// "type" guarantees even for empty members.
void Replier::send(json members) const {
    members["type"] = "reply";
    // The rid is written by hand below; one left among the members would give the object the same
    // key twice.
    members.erase("rid");
    std::string body = serialize(members);
    m_connection->send("{\"rid\":" + m_rid + "," + body.substr(1));
}

// Takes the members by value because it adds to them; called without an argument it sends a bare
// success.
void Replier::ok(json members) const {
    members["ok"] = true;
    send(std::move(members));
}

void Replier::fail(const std::string& text) const {
    send(json{{"ok", false}, {"error", text}});
}

namespace {

// Logins accept what registration accepted in earlier versions; new passwords are at most 256
// characters.
constexpr std::size_t maxPasswordBytes = 1024;
// Counted in characters, unlike the byte cap above. 256 characters of four bytes each make exactly
// 1024 bytes, so a password within this limit also fits the login cap.
constexpr std::size_t maxPasswordLength = 256;
constexpr std::size_t maxNameLength = 100;
constexpr std::size_t maxPlatformLength = 32;
// Bytes allowed for "salt" and for "key", each on its own.
constexpr std::size_t maxCredentialPart = 128;

// Runs `work` on a worker; a storage failure becomes the internal-error reply, logged once.
template <class Work> auto guarded(Replier replier, const char* what, Work work) {
    // The closure owns its Replier, which holds the connection, so both live until the work has
    // run. An exception after the work has replied would cause a second reply, so each work here
    // replies as its last step. `what` is kept as a bare pointer and must outlive the queue; the
    // callers pass string literals.
    return [replier = std::move(replier), what, work = std::move(work)]() mutable {
        try {
            work(replier);
        } catch (const std::exception& e) {
            logLine(std::string(what) + " failed: " + e.what());
            replier.fail(texts::internalError);
        }
    };
}

// Accepts the standard alphabet (+ and /) as well as the URL-safe one (- and _). It looks at
// characters only, not at length or padding, and an empty string passes.
bool isBase64(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
               c == '/' || c == '=' || c == '-' || c == '_';
    });
}

// A missing member and a null both mean "not given" and leave `valid` alone; only a value of the
// wrong type clears it. The flag is never set to true here, so a caller can make several reads and
// test it once at the end, as sessionsList does.
std::optional<std::string> optionalString(const json& message, const char* name, bool& valid) {
    const auto it = message.find(name);
    if (it == message.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string()) {
        valid = false;
        return std::nullopt;
    }
    return it->get<std::string>();
}

// Same contract as optionalString. A number written with a fraction, such as 5.0, is parsed as a
// float and so counts as the wrong type.
std::optional<std::int64_t> optionalInteger(const json& message, const char* name, bool& valid) {
    const auto it = message.find(name);
    if (it == message.end() || it->is_null())
        return std::nullopt;
    if (!it->is_number_integer()) {
        valid = false;
        return std::nullopt;
    }
    return it->get<std::int64_t>();
}

// Meant for the result of groupNameOf, where a missing or non-string name has become the empty
// string and is refused here.
bool validName(const std::string& name) {
    return !name.empty() && utf8Length(name) <= maxNameLength;
}

// What the device itself says (name, platform, online, last seen) is shown only once the account
// has had a session with it: otherwise any account could look up any ID.
json deviceJson(const BookEntry& entry, bool online, const SecretBox& box) {
    // Until there has been a session, "online" is reported as false even if the hub knows the
    // device as online. Alias, group and credential are the account's own data and do not depend
    // on this.
    const bool contacted = entry.lastConnected.has_value();
    json device{{"id", entry.deviceId}, {"online", contacted && online}};
    if (entry.alias)
        device["alias"] = cleanDisplayText(*entry.alias, maxNameLength);
    if (contacted && !entry.name.empty())
        device["name"] = cleanDisplayText(entry.name, maxNameLength);
    if (contacted && !entry.platform.empty())
        device["platform"] = cleanDisplayText(entry.platform, maxPlatformLength);
    // Sent as null for an entry without a group, whereas the other optional members are left out
    // when there is nothing to show.
    device["groupId"] = entry.groupId ? json(*entry.groupId) : json(nullptr);
    if (entry.lastConnected)
        device["lastConnected"] = *entry.lastConnected;
    if (contacted && entry.lastSeen)
        device["lastSeen"] = *entry.lastSeen;
    if (entry.sealedCredential) {
        // A credential that cannot be opened or is not a JSON object is left out, so one bad entry
        // does not fail the whole list. The parse runs without exceptions: bad text gives a
        // discarded value, which is not an object.
        if (const auto plain = box.open(*entry.sealedCredential)) {
            const json credential = json::parse(*plain, nullptr, false);
            if (credential.is_object())
                device["credential"] = credential;
        }
    }
    return device;
}

// Times are in milliseconds and the duration in whole seconds: a start of 1000 and an end of 4500
// give 3. A running session has a null "endedAt" and is measured up to `now`. If the end lies
// before the start, as after a clock change, the duration is 0 and not negative.
json sessionJson(const SessionEntry& entry, std::int64_t now) {
    const std::int64_t end = entry.endedAt.value_or(now);
    json session{{"deviceId", entry.deviceId},
                 {"access", entry.access},
                 {"startedAt", entry.startedAt},
                 {"endedAt", entry.endedAt ? json(*entry.endedAt) : json(nullptr)},
                 {"durationSec", std::max<std::int64_t>(0, (end - entry.startedAt) / 1000)}};
    if (!entry.deviceName.empty())
        session["deviceName"] = cleanDisplayText(entry.deviceName, maxNameLength);
    return session;
}

} // namespace

// Returns nullptr for an unknown type. The table is built on first use and then shared; its keys
// are views of string literals, so they stay valid for the whole run. A new request type needs an
// entry here to be reachable.
RequestService::Handler RequestService::handlerFor(std::string_view type) {
    static const std::unordered_map<std::string_view, Handler> handlers = {
        {"account.register", &RequestService::accountRegister},
        {"account.login", &RequestService::accountLogin},
        {"account.logout", &RequestService::accountLogout},
        {"book.list", &RequestService::bookList},
        {"book.update", &RequestService::bookUpdate},
        {"book.remove", &RequestService::bookRemove},
        {"group.create", &RequestService::groupCreate},
        {"group.rename", &RequestService::groupRename},
        {"group.delete", &RequestService::groupDelete},
        {"sessions.list", &RequestService::sessionsList},
    };
    const auto it = handlers.find(type);
    return it == handlers.end() ? nullptr : it->second;
}

// The order of the checks decides the error: a connection that has not registered its device is
// told so even when the type is unknown as well.
void RequestService::handle(const std::shared_ptr<Connection>& connection, const json& message,
                            const Replier& replier) {
    const auto typeIt = message.find("type");
    if (typeIt == message.end() || !typeIt->is_string()) {
        replier.fail(texts::invalidRequest);
        return;
    }
    ConnectionState& state = connection->state();
    if (state.phase != ConnectionState::Phase::registered) {
        replier.fail(texts::notRegistered);
        return;
    }
    const Handler handler = handlerFor(typeIt->get_ref<const std::string&>());
    if (!handler) {
        replier.fail(texts::unsupported);
        return;
    }
    // Call holds references only and is valid until the handler returns. Whatever a worker needs
    // later must be copied into its closure.
    Call call{connection, message, state, replier};
    (this->*handler)(call);
}

void RequestService::accountRegister(Call& call) {
    authenticate(call, true);
}

void RequestService::accountLogin(Call& call) {
    authenticate(call, false);
}

// Serves both requests in three stages: checks on the strand, hashing and storage on authQueue,
// then a dispatch back to the strand that logs the connection in and sends the token. Registration
// names what is wrong with the input, while a login gets badCredentials for it.
void RequestService::authenticate(Call& call, bool registering) {
    const json& message = call.message;
    const Replier& replier = call.replier;
    const auto emailIt = message.find("email");
    const auto passwordIt = message.find("password");
    if (emailIt == message.end() || !emailIt->is_string() || passwordIt == message.end() ||
        !passwordIt->is_string()) {
        replier.fail(registering ? texts::invalidRequest : texts::badCredentials);
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    // The connection's own counter comes first, and || stops there, so an attempt it refuses is
    // not counted against the address that other connections share. Both run before the e-mail and
    // the password are examined, so badly formed values use up attempts too.
    if (!call.state.logins.take(now) || !m_context.loginLimiter.take(call.connection->address(), now)) {
        logLine("login attempts limited for " + call.connection->address());
        replier.fail(texts::tooManyLogins);
        return;
    }
    const auto email = normalizedEmail(emailIt->get<std::string>());
    std::string password = passwordIt->get<std::string>();
    if (registering && !email) {
        replier.fail(texts::badEmail);
        return;
    }
    // The byte size is tested first, so characters are counted only in a text of bounded size.
    if (registering && (password.size() > maxPasswordBytes || utf8Length(password) > maxPasswordLength)) {
        replier.fail(texts::longPassword);
        return;
    }
    // Only logins can fail here, since registration has already refused both cases. A password of
    // 300 characters is still let through to verification if it fits the byte cap.
    if (!email || password.size() > maxPasswordBytes) {
        replier.fail(texts::badCredentials);
        return;
    }
    // The minimum holds for new passwords only and counts characters, so eight accented letters
    // are enough. At login a shorter one is simply verified like any other.
    if (registering && utf8Length(password) < 8) {
        replier.fail(texts::shortPassword);
        return;
    }
    ServerContext& ctx = m_context;
    Storage& storage = *ctx.storage;
    // Copied because the state belongs to the strand and must not be read from the worker. The
    // context is captured by reference and has to outlive the queued work.
    const std::string deviceId = call.state.deviceId;
    // Password hashing is slow, so it has a queue of its own and does not occupy the workers that
    // serve book and session requests.
    const bool queued = ctx.authQueue.tryPost(guarded(
        replier, registering ? "registration" : "login",
        [&ctx, &storage, registering, email = *email, password = std::move(password),
         deviceId](Replier& replier) {
            std::optional<Account> account;
            if (registering) {
                const auto hash = hashPassword(password);
                // Thrown so that guarded logs it and sends the internal-error reply.
                if (!hash)
                    throw std::runtime_error("password hashing ran out of memory");
                // The insert itself decides whether the address is free: no ID back means it is
                // taken. A separate lookup beforehand would leave a gap between two registrations
                // of the same address.
                const auto id = storage.createAccount(email, *hash, nowMs());
                if (!id) {
                    replier.fail(texts::emailTaken);
                    return;
                }
                account = Account{*id, email, *hash};
            } else {
                account = storage.accountByEmail(email);
                // Same work whether or not the address exists, so timing tells nothing.
                static const std::string decoy = hashPassword("corvane-decoy-password").value_or("");
                // For an unknown address the password is compared with the decoy's hash. The test
                // of `account` below is still needed: someone typing the decoy password would pass
                // the verification without having an account.
                const bool verified = verifyPassword(account ? account->passwordHash : decoy, password);
                if (!account || !verified) {
                    logLine("login refused on device " + deviceId);
                    replier.fail(texts::badCredentials);
                    return;
                }
            }
            // The store and the connection state get only the SHA-256 of the token. The token
            // itself goes out in the reply, and later lookups work by the hash.
            const std::string token = randomToken();
            const Bytes hash = sha256(token);
            storage.addToken(account->id, hash, nowMs());
            logLine(std::string(registering ? "account created and logged in" : "account logged in") +
                    " on device " + deviceId);
            auto connection = replier.connection();
            // ConnectionState may be changed on the strand only, so the worker hands the last
            // stage over. The reply is sent after the state and the hub are set: a client that
            // sends its next request on receiving it is already logged in.
            connection->dispatch([&ctx, connection, replier, hash, token, account = *account] {
                ConnectionState& state = connection->state();
                state.tokenHash = hash;
                state.accountId = account.id;
                state.email = account.email;
                ctx.hub.setAccount(state.deviceId, connection->serial(), account.id, account.email, hash);
                replier.ok({{"token", token}, {"email", account.email}});
            });
        }));
    // The refused closure will not run, so the reply has to come from here.
    if (!queued) {
        logLimited("busy:" + call.connection->address(), "password work queue full; refusing a login");
        replier.fail(texts::tooManyRequests);
    }
}

// Logs a connection out on its own strand, provided it still holds this token. A second call for
// the same token does nothing, because an emptied tokenHash no longer equals the given one;
// accountLogout relies on that.
void RequestService::loseAccount(ServerContext& context, const std::shared_ptr<Connection>& connection,
                                 const Bytes& tokenHash) {
    connection->dispatch([&context, connection, tokenHash] {
        ConnectionState& state = connection->state();
        if (state.tokenHash != tokenHash)
            return; // logged in again meanwhile, with another token
        state.tokenHash.reset();
        state.accountId.reset();
        state.email.clear();
        context.hub.setAccount(state.deviceId, connection->serial(), std::nullopt, {}, std::nullopt);
    });
}

// Does not go through withAccount: the token hash is enough, so a token whose lifetime has passed
// can still be logged out, and no in-flight place is needed.
void RequestService::accountLogout(Call& call) {
    const auto tokenHash = call.state.tokenHash;
    if (!tokenHash) {
        call.replier.fail(texts::notLoggedIn);
        return;
    }
    ServerContext& ctx = m_context;
    const std::string deviceId = call.state.deviceId;
    const bool queued = ctx.storageQueue.tryPost(
        guarded(call.replier, "logout", [&ctx, tokenHash, deviceId](Replier& replier) {
            // The store comes first, so no later lookup finds the token while the connections are
            // being cleared. If this throws, none of them is logged out and the client gets the
            // internal-error reply.
            ctx.storage->removeToken(*tokenHash);
            // Every connection that logged in with this token loses its account, this one included;
            // their strands clear their state before this reply goes out.
            for (const auto& connection : ctx.hub.dropToken(*tokenHash))
                loseAccount(ctx, connection, *tokenHash);
            // Done for this connection whether or not the hub listed it above.
            loseAccount(ctx, replier.connection(), *tokenHash);
            logLine("account logged out on device " + deviceId);
            replier.ok();
        }));
    if (!queued)
        call.replier.fail(texts::tooManyRequests);
}

// The common path of the requests that need a login: check the state, take an in-flight place,
// queue, resolve the token, run `work`. Handlers check their input before calling it, so a
// malformed request takes neither a place nor a queue slot. `work` runs on a storage worker and
// must not touch the Call.
void RequestService::withAccount(Call& call, const char* what, AccountWork work) {
    const auto tokenHash = call.state.tokenHash;
    if (!tokenHash || !call.state.accountId) {
        call.replier.fail(texts::notLoggedIn);
        return;
    }
    ServerContext& ctx = m_context;
    bool wasIdle = false;
    // The closure below keeps a copy of the place, so it stays taken beyond the end of this
    // method. `wasIdle` is filled in here and decides the reserve.
    auto place = ctx.requestsInFlight.acquire(*call.state.accountId, wasIdle);
    if (!place) {
        call.replier.fail(texts::tooManyRequests);
        return;
    }
    // An account with nothing in flight may use a small reserve beyond the queue's bound, so a
    // technician waiting on one request is not starved by accounts that keep the queue full.
    const std::size_t reserve = wasIdle ? std::max<std::size_t>(1, ctx.config.limits.storageQueue / 8) : 0;
    // Milliseconds per day times days, computed as a double and cut to whole milliseconds. 30 days
    // give 2592000000, more than a signed 32-bit integer holds.
    const std::int64_t lifetimeMs =
        static_cast<std::int64_t>(ctx.config.limits.tokenLifetimeDays * 86400000.0);
    // With a bound of 256 an idle account may go 32 requests beyond it; with a bound of 4 the
    // division gives 0 and the reserve is raised to 1. An account that already has a request in
    // flight gets none.
    const bool queued = ctx.storageQueue.tryPost(
        guarded(call.replier, what,
                [&ctx, tokenHash, lifetimeMs, place, work = std::move(work)](Replier& replier) {
                    // Checked against the store on every call, so that a token ended elsewhere or
                    // expired stops working at once.
                    const auto account = ctx.storage->accountForToken(*tokenHash, nowMs(), lifetimeMs);
                    // Clearing the connection's state as well lets its next requests fail on the
                    // strand, without using the queue.
                    if (!account) {
                        loseAccount(ctx, replier.connection(), *tokenHash);
                        replier.fail(texts::notLoggedIn);
                        return;
                    }
                    work(replier, *account);
                }),
        reserve);
    if (!queued) {
        logLimited("busy:" + call.connection->address(),
                   "storage queue full; refusing a " + std::string(what));
        call.replier.fail(texts::tooManyRequests);
    }
}

void RequestService::bookList(Call& call) {
    ServerContext& ctx = m_context;
    withAccount(call, "book.list", [&ctx](const Replier& replier, const Account& account) {
        const Limits& limits = ctx.config.limits;
        auto entries = ctx.storage->bookEntries(account.id);
        auto groups = ctx.storage->groups(account.id);
        // Bounded whatever an older version stored, so the reply always fits the queue.
        entries.resize(std::min(entries.size(), limits.maxBookEntries));
        // Taking the minimum means resize can only shorten a list, never pad it with empty
        // entries.
        groups.resize(std::min(groups.size(), limits.maxGroups));
        json devices = json::array();
        for (const auto& entry : entries)
            devices.push_back(deviceJson(entry, ctx.hub.isOnline(entry.deviceId), ctx.box));
        json groupList = json::array();
        for (const auto& group : groups)
            groupList.push_back({{"id", group.id}, {"name", cleanDisplayText(group.name, maxNameLength)}});
        replier.ok({{"devices", std::move(devices)}, {"groups", std::move(groupList)}});
    });
}

namespace {

// "deviceId" of a book request: nine digits, else nullopt.
std::optional<std::string> bookDeviceId(const json& message) {
    const auto it = message.find("deviceId");
    if (it == message.end() || !it->is_string() || !isDeviceId(it->get<std::string>()))
        return std::nullopt;
    return it->get<std::string>();
}

// The changes a "book.update" asks for; on a bad member sets `error` and returns nullopt.
std::optional<BookChange> bookChange(const json& message, const SecretBox& box, const char*& error) {
    // Each member of the change is an optional inside an optional. Outer empty: the request did
    // not mention it. Outer set, inner empty: null was sent, so clear it. Both set: the new value.
    // {"alias":null} thus clears the alias and says nothing about group or credential.
    BookChange change;
    if (const auto alias = message.find("alias"); alias != message.end()) {
        if (alias->is_null()) {
            // The inner type is spelled out on purpose: assigning std::nullopt would empty the
            // outer optional and mean "not mentioned".
            change.alias = std::optional<std::string>();
        } else if (alias->is_string() && utf8Length(alias->get<std::string>()) <= maxNameLength) {
            change.alias =
                std::optional<std::string>(cleanDisplayText(alias->get<std::string>(), maxNameLength));
        } else {
            error = texts::badAlias;
            return std::nullopt;
        }
    }
    if (const auto group = message.find("groupId"); group != message.end()) {
        if (group->is_null()) {
            change.groupId = std::optional<std::int64_t>();
        } else if (group->is_number_integer()) {
            // Only the type is checked here. Whether the account has such a group is a question
            // for the store, asked by bookUpdate on the worker.
            change.groupId = std::optional<std::int64_t>(group->get<std::int64_t>());
        } else {
            error = texts::badGroup;
            return std::nullopt;
        }
    }
    if (const auto credential = message.find("credential"); credential != message.end()) {
        if (credential->is_null()) {
            change.sealedCredential = std::optional<Bytes>();
        } else {
            // For anything but an object both iterators are end(). The order of the condition
            // below matters: it establishes that the members exist and are strings before reading
            // them, since get<std::string>() throws on other types, and it checks the size before
            // scanning the characters.
            const auto salt = credential->is_object() ? credential->find("salt") : credential->end();
            const auto key = credential->is_object() ? credential->find("key") : credential->end();
            if (!credential->is_object() || salt == credential->end() || key == credential->end() ||
                !salt->is_string() || !key->is_string() ||
                salt->get<std::string>().size() > maxCredentialPart ||
                key->get<std::string>().size() > maxCredentialPart || !isBase64(salt->get<std::string>()) ||
                !isBase64(key->get<std::string>())) {
                error = texts::badCredential;
                return std::nullopt;
            }
            // Only the two known members are kept; the secret is sealed before it reaches storage.
            const json plain{{"salt", *salt}, {"key", *key}};
            change.sealedCredential = std::optional<Bytes>(box.seal(plain.dump()));
        }
    }
    return change;
}

// "id" of a group request.
std::optional<std::int64_t> groupIdOf(const json& message) {
    const auto it = message.find("id");
    if (it == message.end() || !it->is_number_integer())
        return std::nullopt;
    return it->get<std::int64_t>();
}

// Gives a name ready for validName, empty when it is missing or not a string. 150 letters come out
// as 101 and are refused; cut at 100 they would pass and be stored shortened.
std::string groupNameOf(const json& message) {
    const auto it = message.find("name");
    // One character more than allowed survives the cleaning, so that an overlong name is refused.
    return it != message.end() && it->is_string()
               ? trimmed(cleanDisplayText(it->get<std::string>(), maxNameLength + 1))
               : std::string();
}

} // namespace

// Adds a device or changes an existing entry, by the same request. What the message alone can show
// is checked on the strand; group, book size and add limits need the account and are checked in
// the work.
void RequestService::bookUpdate(Call& call) {
    const auto deviceId = bookDeviceId(call.message);
    if (!deviceId) {
        call.replier.fail(texts::badDeviceId);
        return;
    }
    // bookChange sets this on each path that returns nullopt, so it is not null when passed to
    // fail, which builds a std::string from it.
    const char* error = nullptr;
    const auto change = bookChange(call.message, m_context.box, error);
    if (!change) {
        call.replier.fail(error);
        return;
    }
    ServerContext& ctx = m_context;
    withAccount(call, "book.update",
                [&ctx, deviceId = *deviceId, change = *change,
                 address = call.connection->address()](const Replier& replier, const Account& account) {
                    Storage& storage = *ctx.storage;
                    // The first test asks whether the group was mentioned, the second whether it
                    // is other than null; clearing the group needs no lookup. Coming before the
                    // limiters, an unknown group uses up no add attempt.
                    if (change.groupId && *change.groupId &&
                        !storage.groupExists(account.id, **change.groupId)) {
                        replier.fail(texts::groupNotFound);
                        return;
                    }
                    // Only a new entry meets the cap and the limiters, so an account with a full
                    // book can still edit what it has.
                    if (!storage.bookEntryExists(account.id, deviceId)) {
                        const std::size_t cap = ctx.config.limits.maxBookEntries;
                        if (storage.bookSize(account.id) >= cap) {
                            replier.fail("La rubrica può contenere al massimo " + std::to_string(cap) +
                                         " dispositivi");
                            return;
                        }
                        // Adding an ID is a way of asking about a device: it counts as a "connect".
                        const auto now = std::chrono::steady_clock::now();
                        // Asked after the cap, so an add refused by a full book is not counted.
                        // The address comes first, and a refusal there leaves the account's own
                        // counter alone. The account ID serves as the text key of the second
                        // limiter.
                        if (!ctx.connectLimiter.take(address, now) ||
                            !ctx.accountAddLimiter.take(std::to_string(account.id), now)) {
                            replier.fail(texts::tooManyAdds);
                            return;
                        }
                    }
                    storage.updateBookEntry(account.id, deviceId, change, nowMs());
                    replier.ok();
                });
}

void RequestService::bookRemove(Call& call) {
    const auto deviceId = bookDeviceId(call.message);
    if (!deviceId) {
        call.replier.fail(texts::badDeviceId);
        return;
    }
    Storage& storage = *m_context.storage;
    withAccount(call, "book.remove",
                [&storage, deviceId = *deviceId](const Replier& replier, const Account& account) {
                    // The result of the removal is the check itself; there is no lookup beforehand
                    // that could be out of date.
                    if (storage.removeBookEntry(account.id, deviceId))
                        replier.ok();
                    else
                        replier.fail(texts::notInBook);
                });
}

void RequestService::groupCreate(Call& call) {
    const std::string name = groupNameOf(call.message);
    if (!validName(name)) {
        call.replier.fail(texts::badGroupName);
        return;
    }
    ServerContext& ctx = m_context;
    withAccount(call, "group.create", [&ctx, name](const Replier& replier, const Account& account) {
        const std::size_t cap = ctx.config.limits.maxGroups;
        // With a cap of 50, the 50th group is created while the count is 49, and the next request
        // finds 50 and is refused.
        if (ctx.storage->groupCount(account.id) >= cap) {
            replier.fail("Puoi creare al massimo " + std::to_string(cap) + " gruppi");
            return;
        }
        // The new ID goes back so that the client can use it as "groupId" in a book.update.
        replier.ok({{"id", ctx.storage->createGroup(account.id, name)}});
    });
}

void RequestService::groupRename(Call& call) {
    const auto groupId = groupIdOf(call.message);
    if (!groupId) {
        call.replier.fail(texts::badGroup);
        return;
    }
    const std::string name = groupNameOf(call.message);
    if (!validName(name)) {
        call.replier.fail(texts::badGroupName);
        return;
    }
    Storage& storage = *m_context.storage;
    withAccount(call, "group.rename",
                [&storage, name, groupId = *groupId](const Replier& replier, const Account& account) {
                    // As with removing a book entry, the return value tells whether there was a
                    // group to change.
                    if (storage.renameGroup(account.id, groupId, name))
                        replier.ok();
                    else
                        replier.fail(texts::groupNotFound);
                });
}

void RequestService::groupDelete(Call& call) {
    const auto groupId = groupIdOf(call.message);
    if (!groupId) {
        call.replier.fail(texts::badGroup);
        return;
    }
    Storage& storage = *m_context.storage;
    withAccount(call, "group.delete",
                [&storage, groupId = *groupId](const Replier& replier, const Account& account) {
                    if (storage.deleteGroup(account.id, groupId))
                        replier.ok();
                    else
                        replier.fail(texts::groupNotFound);
                });
}

void RequestService::sessionsList(Call& call) {
    // One flag for all three reads: a single filter of the wrong type refuses the request, where
    // ignoring it would return a wider list than was asked for.
    bool valid = true;
    SessionFilter filter;
    filter.deviceId = optionalString(call.message, "deviceId", valid);
    filter.from = optionalInteger(call.message, "from", valid);
    filter.to = optionalInteger(call.message, "to", valid);
    if (!valid || (filter.deviceId && filter.deviceId->size() > 32)) {
        call.replier.fail(texts::badFilter);
        return;
    }
    Storage& storage = *m_context.storage;
    const std::size_t cap = m_context.config.limits.maxSessionsListed;
    withAccount(call, "sessions.list",
                [&storage, filter, cap](const Replier& replier, const Account& account) {
                    // Taken once, so all running sessions in the reply are measured up to the same
                    // moment.
                    const std::int64_t now = nowMs();
                    json sessions = json::array();
                    for (const auto& entry : storage.sessions(account.id, filter, cap))
                        sessions.push_back(sessionJson(entry, now));
                    replier.ok({{"sessions", std::move(sessions)}});
                });
}

} // namespace corvane::server
