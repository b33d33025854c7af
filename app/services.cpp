#include "services.h"

#include "book/address_book.h"
#include "desktop/updater.h"
#include "hosting/host_service.h"
#include "hosting/unattended.h"
#include "signaling/signaling.h"

namespace corvane {

Services::Services(MethodMessenger* messenger)
    : m_messenger(messenger), m_signaling(std::make_unique<Signaling>()),
      m_access(std::make_unique<UnattendedAccess>()) {}

Services::~Services() = default;

QFuture<void> Services::start() {
    // The host answers challenges from the stored key, so it is loaded before the server can send
    // the first request.
    QFuture<void> started =
        m_access->load().then(m_signaling.get(), [this] { return m_signaling->start(); }).unwrap();
    // The updater handles its own failures; it only has to come after the signaling client.
    return started.then(m_signaling.get(), [this] { return updater().start(); }).unwrap();
}

HostService& Services::host() {
    if (!m_host)
        m_host = std::make_unique<HostService>(*m_signaling, *m_access, m_messenger);
    return *m_host;
}

AppUpdater& Services::updater() {
    if (!m_updater) {
        host();
        m_updater = std::make_unique<AppUpdater>();
    }
    return *m_updater;
}

AddressBook& Services::book() {
    if (!m_book)
        m_book = std::make_unique<AddressBook>(*m_signaling);
    return *m_book;
}

} // namespace corvane
