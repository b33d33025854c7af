#include "services.h"

namespace corvane {

Services::Services(MethodMessenger* messenger) : m_messenger(messenger) {}

Services::~Services() = default;

void Services::start() {}

} // namespace corvane
