#pragma once

namespace corvane {

class MethodMessenger;

// Owns every long-lived service of the application for the life of the process.
class Services {
public:
    explicit Services(MethodMessenger* messenger);
    ~Services();
    Services(const Services&) = delete;
    Services& operator=(const Services&) = delete;

    // Starts the services in their fixed order; see services.cpp.
    void start();

    MethodMessenger* messenger() const { return m_messenger; }

private:
    MethodMessenger* m_messenger;
};

} // namespace corvane
