#include "session/file_names.h"

#include <QFileInfo>

namespace corvane {

QString safeName(const QString& name) {
    const qsizetype cut = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    QString result = name.mid(cut + 1);
    static const QString reserved = QStringLiteral("<>:\"|?*");
    for (qsizetype i = 0; i < result.size(); ++i) {
        const QChar c = result.at(i);
        // Half of a surrogate pair has no form on disk (it would be written as U+FFFD).
        const bool pairStart =
            c.isHighSurrogate() && i + 1 < result.size() && result.at(i + 1).isLowSurrogate();
        if (pairStart)
            ++i;
        else if (c.unicode() < 0x20 || reserved.contains(c) || c.isSurrogate())
            result[i] = QLatin1Char('_');
    }
    result = result.trimmed();
    if (result.isEmpty() || result == QLatin1String(".") || result == QLatin1String(".."))
        return QStringLiteral("file");
    return result;
}

QString uniqueFile(const QString& folder, const QString& name) {
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString base = dot > 0 ? name.left(dot) : name;
    const QString extension = dot > 0 ? name.mid(dot) : QString();
    // A dangling link is taken too: creating the file through it would write elsewhere.
    auto taken = [](const QString& path) { return QFileInfo::exists(path) || QFileInfo(path).isSymLink(); };
    QString candidate = folder + QLatin1Char('/') + name;
    for (int k = 1; taken(candidate); ++k)
        candidate = folder + QLatin1Char('/') + base + QStringLiteral(" (%1)").arg(k) + extension;
    return candidate;
}

} // namespace corvane
