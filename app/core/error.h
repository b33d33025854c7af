#pragma once

#include <QByteArray>
#include <QException>
#include <QString>

namespace corvane {

// The one base of every failure the application raises. `message()` is the text the failure
// carries: Italian and ready to show for failures of an operation the user started (a request,
// a screen capture), English for the log otherwise. `what()` returns the same text, so a failure
// logged through std::exception is never anonymous. Catch `const corvane::Error&` and read
// `message()`; derived classes exist only where a caller must tell failures apart.
class Error : public QException {
public:
    explicit Error(QString message) : m_message(std::move(message)), m_what(m_message.toUtf8()) {}
    const QString& message() const { return m_message; }
    const char* what() const noexcept override { return m_what.constData(); }
    void raise() const override { throw *this; }
    Error* clone() const override { return new Error(*this); }

private:
    QString m_message;
    QByteArray m_what;
};

// Declares a class derived from Error with the same constructor; raise and clone keep the type.
#define CORVANE_ERROR_CLASS(Name)                                                                            \
    class Name : public ::corvane::Error {                                                                   \
    public:                                                                                                  \
        using ::corvane::Error::Error;                                                                       \
        void raise() const override { throw *this; }                                                         \
        Name* clone() const override { return new Name(*this); }                                             \
    }

} // namespace corvane
