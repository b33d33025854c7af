#pragma once

#include "book/address_book.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <cmath>
#include <optional>

// Reading the members of the server's book and history replies.
namespace corvane::json_read {

[[noreturn]] inline void malformed(const QString& member) {
    throw MalformedReplyError(QStringLiteral("Risposta del server non valida (%1)").arg(member));
}

// JSON numbers are doubles; an integer is one without a fractional part that fits into 64 bits.
inline std::optional<qint64> integerOf(const QJsonValue& value) {
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    if (number != std::floor(number) || number < -9.0e18 || number > 9.0e18)
        return std::nullopt;
    return static_cast<qint64>(number);
}

inline qint64 requiredInteger(const QJsonObject& json, const QString& key) {
    const auto value = integerOf(json.value(key));
    if (!value)
        malformed(key);
    return *value;
}

inline QString requiredString(const QJsonObject& json, const QString& key) {
    const QJsonValue value = json.value(key);
    if (!value.isString())
        malformed(key);
    return value.toString();
}

// Absent and null both mean none; any other non-text is malformed.
inline std::optional<QString> optionalString(const QJsonObject& json, const QString& key) {
    const QJsonValue value = json.value(key);
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    if (!value.isString())
        malformed(key);
    return value.toString();
}

} // namespace corvane::json_read
