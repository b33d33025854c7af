#pragma once

#include "connection.h"
#include "server_context.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string_view>

namespace corvane::server {

class Replier;

// The request/reply calls (messages with "rid"): accounts, address book, groups, session history.
// Each request gets exactly one "reply". Checks run on the connection's strand; storage and
// password work run on the workers, and the reply is sent from there.
class RequestService {
public:
    explicit RequestService(ServerContext& context) : m_context(context) {}

    // Strand only. `replier` answers with the request's rid.
    void handle(const std::shared_ptr<Connection>& connection, const nlohmann::json& message,
                const Replier& replier);

private:
    // One request on its way through a handler.
    struct Call {
        const std::shared_ptr<Connection>& connection;
        const nlohmann::json& message;
        ConnectionState& state;
        const Replier& replier;
    };
    using Handler = void (RequestService::*)(Call&);
    using AccountWork = std::function<void(const Replier&, const Account&)>;

    static Handler handlerFor(std::string_view type);

    void accountRegister(Call& call);
    void accountLogin(Call& call);
    void authenticate(Call& call, bool registering);
    void accountLogout(Call& call);
    void bookList(Call& call);
    void bookUpdate(Call& call);
    void bookRemove(Call& call);
    void groupCreate(Call& call);
    void groupRename(Call& call);
    void groupDelete(Call& call);
    void sessionsList(Call& call);

    // Resolves the connection's account on the storage worker, then runs `work` there. Refused at
    // once when the account has too much in flight or the storage queue is full.
    void withAccount(Call& call, const char* what, AccountWork work);
    // The connection's account is gone (logout elsewhere, expiry): it is logged out here too.
    static void loseAccount(ServerContext& context, const std::shared_ptr<Connection>& connection,
                            const Bytes& tokenHash);

    ServerContext& m_context;
};

// Sends the one reply of a request. The "rid" goes back as the JSON text it came in, so that a
// number no integer type holds exactly (past 2^64, or with a fraction) still matches.
class Replier {
public:
    Replier(std::shared_ptr<Connection> connection, std::string ridJson)
        : m_connection(std::move(connection)), m_rid(std::move(ridJson)) {}
    // The rid of a parsed request: its exact text from `frame` when the parsed value may differ.
    static std::string ridText(const nlohmann::json& rid, std::string_view frame);
    void ok(nlohmann::json members = nlohmann::json::object()) const;
    void fail(const std::string& text) const;
    const std::shared_ptr<Connection>& connection() const { return m_connection; }

private:
    void send(nlohmann::json members) const;
    std::shared_ptr<Connection> m_connection;
    std::string m_rid;
};

} // namespace corvane::server
