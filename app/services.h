#pragma once

#include <QFuture>

#include <memory>

namespace corvane {

class AddressBook;
class AppUpdater;
class HostService;
class MethodMessenger;
class Signaling;
class UnattendedAccess;

// Owns every long-lived service of the application for the life of the process.
class Services {
public:
    explicit Services(MethodMessenger* messenger);
    ~Services();
    Services(const Services&) = delete;
    Services& operator=(const Services&) = delete;

    // Starts the services in their fixed order, each after the previous one has finished; see
    // services.cpp. Nobody has to wait for it: the screens follow the services' state.
    QFuture<void> start();

    MethodMessenger* messenger() const { return m_messenger; }
    Signaling& signaling() const { return *m_signaling; }
    UnattendedAccess& access() const { return *m_access; }
    // Created on first use, at most once; later uses return the same object.
    HostService& host();
    // Created on first use, after the host service (created first if it does not exist yet).
    AppUpdater& updater();
    // The account's address book, created on first use from the signaling client.
    AddressBook& book();

private:
    MethodMessenger* m_messenger;
    std::unique_ptr<Signaling> m_signaling;
    std::unique_ptr<UnattendedAccess> m_access;
    std::unique_ptr<HostService> m_host;
    std::unique_ptr<AppUpdater> m_updater;
    std::unique_ptr<AddressBook> m_book;
};

} // namespace corvane
