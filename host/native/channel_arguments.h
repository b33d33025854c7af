#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>

namespace corvane::native {

// The native channels read their arguments leniently: a missing key, or a value of another type
// than the one expected, takes the default. No call fails because of its arguments.

inline double doubleArgument(const QVariantMap& arguments, const QString& key, double fallback = 0) {
    const QVariant value = arguments.value(key);
    const int type = value.typeId();
    return type == QMetaType::Double || type == QMetaType::Float ? value.toDouble() : fallback;
}

inline qint64 integerArgument(const QVariantMap& arguments, const QString& key, qint64 fallback = 0) {
    const QVariant value = arguments.value(key);
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        return value.toLongLong();
    default:
        return fallback;
    }
}

inline bool boolArgument(const QVariantMap& arguments, const QString& key, bool fallback = false) {
    const QVariant value = arguments.value(key);
    return value.typeId() == QMetaType::Bool ? value.toBool() : fallback;
}

inline QString stringArgument(const QVariantMap& arguments, const QString& key) {
    const QVariant value = arguments.value(key);
    return value.typeId() == QMetaType::QString ? value.toString() : QString();
}

} // namespace corvane::native
