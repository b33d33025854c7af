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

    // Strand only.
    void handle(const std::shared_ptr<Connection>& connection, const nlohmann::json& message);

private:
    // One request on its way through a handler.
    struct Call {
        const std::shared_ptr<Connection>& connection;
        const nlohmann::json& message;
        ConnectionState& state;
        Replier& replier;
    };
    using Handler = void (RequestService::*)(Call&);
    using AccountWork = std::function<void(Replier&, const Account&)>;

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

    // Resolves the connection's account on the storage worker, then runs `work` there.
    void withAccount(Call& call, const char* what, AccountWork work);

    ServerContext& m_context;
};

// Sends the one reply of a request.
class Replier {
public:
    Replier(std::shared_ptr<Connection> connection, nlohmann::json rid)
        : m_connection(std::move(connection)), m_rid(std::move(rid)) {}
    void ok(nlohmann::json members = nlohmann::json::object()) const;
    void fail(const std::string& text) const;
    const std::shared_ptr<Connection>& connection() const { return m_connection; }

private:
    std::shared_ptr<Connection> m_connection;
    nlohmann::json m_rid;
};

} // namespace corvane::server
