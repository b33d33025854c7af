#include "services.h"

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
    QFuture<void> started = m_access->load()
                                .then(m_signaling.get(), [this] { return m_signaling->start(); })
                                .unwrap();
    // The updater starts after the signaling client: chain it onto `started` here.
    return started;
}

} // namespace corvane
